// kelbri-vchip run as a child process, the way a user starts it: for tests that need the real
// executable (its shutdown, its announcement), not the in-process chip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class VchipProcess {
public:
    // Starts `exe` with `args`, with XDG_RUNTIME_DIR set to `runtimeDir` (its announcements go
    // there), and reads the port path from its first line.
    VchipProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& runtimeDir);
    ~VchipProcess();  // kills it if it still runs
    VchipProcess(const VchipProcess&) = delete;
    VchipProcess& operator=(const VchipProcess&) = delete;

    // SIGTERM, then its exit status; -1 when it has not ended within `within`.
    int Terminate(std::chrono::milliseconds within);

    pid_t pid = -1;
    std::string port;  // empty when the first line did not come within 5 s
private:
    int output_ = -1;
    int pidfd_ = -1;
    bool exited_ = false;
};
