#include "support/vchip_process.h"

using namespace std::chrono_literals;

VchipProcess::VchipProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& runtimeDir)
    : child_(exe, args,
             {{{"XDG_RUNTIME_DIR", runtimeDir}},
              false,
              ChildProcess::Stream::Pipe,
              ChildProcess::Stream::Inherit}),
      pid(child_.pid)
{
    // The first line is the port; everything after it is the chip's own business.
    port = child_.Line(5s);
}
