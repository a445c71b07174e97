// kelbri-vchip run as a child process, the way a user starts it: for tests that need the real
// executable (its shutdown, its announcement), not the in-process chip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

class VchipProcess {
public:
    // Starts `exe` with `args`, with XDG_RUNTIME_DIR set to `runtimeDir` (its announcements go
    // there), and reads the port path from its first line.
    VchipProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& runtimeDir);

    // SIGTERM, then its exit status; -1 when it has not ended within `within`.
    int Terminate(std::chrono::milliseconds within) { return child_.Terminate(within); }

private:
    ChildProcess child_;

public:
    const pid_t pid;
    std::string port;  // empty when the first line did not come within 5 s
};
