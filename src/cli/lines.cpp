#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "serial/serial.h"

namespace cli {

namespace {

struct RunSequence {
    int resetMode;  // the mode with the same reset line and level and no boot line
    int release;    // the boot line's change away from its boot level; 0: no boot line
};

// Mode k's boot line goes to the level opposite the one that enters the boot loader.
constexpr std::array<RunSequence, 13> kRun = {{
    {0, 0},
    {1, 0},
    {1, SETRTS},
    {1, CLRRTS},
    {4, 0},
    {4, SETRTS},
    {4, CLRRTS},
    {7, 0},
    {7, SETDTR},
    {7, CLRDTR},
    {10, 0},
    {10, SETDTR},
    {10, CLRDTR},
}};

}  // namespace

bool ResetIntoUserProgram(IspLink& link, int mode, std::optional<int>* refused)
{
    if (mode < 1 || mode >= static_cast<int>(kRun.size()))
        return false;
    const RunSequence& run = kRun[static_cast<std::size_t>(mode)];
    std::optional<int> first;
    // The boot line must be away from its boot level while reset is released, as the chip samples
    // it then.
    if (run.release != 0) {
        errno = 0;
        if (link.Line().ChangeLine(static_cast<LineCode>(run.release)))
            LineDelay();
        else
            first = errno;
    }
    link.ApplyResetMode(run.resetMode);
    if (!first)
        first = link.Line().ResetModeRefused();
    if (refused)
        *refused = first;
    return true;
}

std::string LinesRefusedLine(const std::string& port, int error)
{
    return "cannot drive DTR/RTS on " + port + ": " +
           (error != 0 ? std::string(std::strerror(error)) : "the port refused the change");
}

}  // namespace cli
