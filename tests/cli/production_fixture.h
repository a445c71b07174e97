// The production runner's tests: kelbri-cli and kelbri-vchip as programs, their output read line by
// line with bounded waits, and a scratch folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace production_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TempFolder {
    TempFolder()
    {
        char pattern[] = "/tmp/kelbri-production-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<std::uint8_t>(i * 37 + seed);
    return b;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A program as a child: standard output and error on one pipe, read line by line.
class Child {
public:
    // With `terminal`, standard output and error are a pseudo-terminal instead of a pipe.
    Child(const std::string& exe, const std::vector<std::string>& args,
          const std::string& runtimeDir = {}, bool terminal = false)
    {
        int out[2];
        if (terminal) {
            out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0)
                return;
            out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            if (!runtimeDir.empty())
                setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            std::vector<std::string> copy = args;
            std::string name = exe;
            std::vector<char*> argv{name.data()};
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        output = out[0];
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    ~Child()
    {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {output, pidfd})
            if (fd >= 0)
                close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line; empty at EOF or when `within` passed. Every line read is kept in `seen`.
    std::string Line(std::chrono::milliseconds within = 20s)
    {
        auto deadline = Clock::now() + within;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                seen += line + "\n";
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{output, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[1024];
            ssize_t n = read(output, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Lines until one starts with `prefix` (returned), or empty when none came within `within`.
    std::string LineStarting(const std::string& prefix, std::chrono::milliseconds within = 20s)
    {
        auto deadline = Clock::now() + within;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {};
            std::string line = Line(left);
            if (line.empty() && Clock::now() >= deadline)
                return {};
            if (line.rfind(prefix, 0) == 0)
                return line;
            if (line.empty() && !Alive())
                return {};
        }
    }

    // Everything up to EOF, or what came within `within`.
    std::string Rest(std::chrono::milliseconds within = 20s)
    {
        auto deadline = Clock::now() + within;
        std::string all;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return all;
            std::string line = Line(left);
            if (line.empty() && (Clock::now() >= deadline || !Alive()) && buffer_.empty())
                return all;
            all += line + "\n";
        }
    }

    bool Alive()
    {
        pollfd p{pidfd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    // The exit status (128 + signal for a signal), or -1 when it has not ended within `within`.
    int Wait(std::chrono::milliseconds within = 20s)
    {
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(within.count())) != 1)
            return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Signal(int signo) { kill(pid, signo); }

    pid_t pid = -1;
    int output = -1;
    int pidfd = -1;
    bool exited = false;
    std::string seen;

private:
    std::string buffer_;
};

inline std::string Cli()
{
    return KELBRI_CLI_EXE;
}

inline std::string Vchip()
{
    return KELBRI_VCHIP_EXE;
}

}  // namespace production_test
