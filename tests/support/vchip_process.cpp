#include "support/vchip_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

VchipProcess::VchipProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& runtimeDir)
{
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<std::string> strings = {exe};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtimeDir};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
            environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        execve(argv[0], argv.data(), envp.data());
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
