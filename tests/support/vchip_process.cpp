#include "support/vchip_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

VchipProcess::VchipProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& runtimeDir)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string program = exe;
        argv.push_back(program.data());
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The first line is the port; everything after it is the chip's own business.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p {
            output_, POLLIN, 0
        };
        char c;
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            read(output_, &c, 1) != 1) {
            port.clear();
            return;
        }
        if (c == '\n')
            return;
        port += c;
    }
}

VchipProcess::~VchipProcess()
{
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {output_, pidfd_})
        if (fd >= 0)
            close(fd);
}

int VchipProcess::Terminate(std::chrono::milliseconds within)
{
    if (pid <= 0 || exited_)
        return -1;
    kill(pid, SIGTERM);
    struct pollfd p {
        pidfd_, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(within.count())) != 1)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
