/*
 * Starts an executable with chosen streams and environment and follows it to its end. The
 * constructor prepares strings and descriptors, forks, and keeps the parent's ends. Pump is the
 * one place that reads output: it appends to `out` and `err` and sets a descriptor to -1 when its
 * stream ends. Line, Rest and Wait loop over it, and Line and Rest share the position `lineAt_`.
 * Once Wait has reaped the child, `exited_` keeps the other methods from using its pid.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

// A data folder of this test process's own, removed at its exit: a child that keeps its default
// store there never meets the user's store, nor another run's.
const std::string& ScratchDataHome()
{
    static std::once_flag once;
    static std::string folder;
    // If the lambda throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        char name[] = "/tmp/kelbri-test-data-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        folder = name;
        // Registered after `folder` was constructed, so at exit this handler runs before the
        // string is destroyed. The error_code overload matters because an exception leaving an
        // exit handler ends the process.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    });
    return folder;
}

// One end for the child (`child`) and one read here (`parent`, -1 when nothing is read).
struct Ends {
    int child = -1;
    int parent = -1;
};

// Inherit and ToOutput leave both ends at -1; the constructor then skips the dup2 or, for
// ToOutput, uses the output's end.
Ends OpenStream(ChildProcess::Stream stream)
{
    Ends ends;
    switch (stream) {
    case ChildProcess::Stream::Pipe: {
        int p[2];
        // Without close-on-exec, another child started meanwhile would keep a copy of the write
        // end, and end of file would not come when this child exits.
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        ends = {p[1], p[0]};
        break;
    }
    case ChildProcess::Stream::Terminal: {
        // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The slave
        // can be opened only after grantpt and unlockpt.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        ends = {open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC), master};
        break;
    }
    case ChildProcess::Stream::Null:
        ends.child = open("/dev/null", O_RDWR | O_CLOEXEC);
        break;
    case ChildProcess::Stream::Inherit:
    case ChildProcess::Stream::ToOutput:
        break;
    }
    return ends;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const Options& options)
{
    std::vector<std::string> strings = {exe};
    strings.insert(strings.end(), args.begin(), args.end());
    // Pointers are taken once `strings` is complete, since a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> argv;
    for (std::string& a : strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::pair<std::string, std::string>> settings = options.environment;
    // A caller's own XDG_DATA_HOME wins over the scratch folder.
    bool dataHomeSet = false;
    for (const auto& set : settings)
        dataHomeSet |= set.first == "XDG_DATA_HOME";
    if (!dataHomeSet)
        settings.emplace_back("XDG_DATA_HOME", ScratchDataHome());
    std::vector<std::string> environment;
    for (const auto& [name, value] : settings)
        environment.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        // The '=' test demands the whole name: a setting for PATH replaces "PATH=/bin" but not
        // "PATHS=/bin", where an 'S' stands at index 4.
        for (const auto& set : settings)
            replaced |= std::strncmp(*e, set.first.c_str(), set.first.size()) == 0 &&
                        (*e)[set.first.size()] == '=';
        if (!replaced)
            environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Ends in;
    if (options.inputPipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        in = {p[0], p[1]};
    } else {
        in = OpenStream(Stream::Null);
    }
    Ends outEnds = OpenStream(options.output);
    Ends errEnds = OpenStream(options.error);
    const int outChild = outEnds.child;
    // With ToOutput both streams share one descriptor, and errEnds.child stays -1, so the loop
    // after the fork closes it once.
    const int errChild = options.error == Stream::ToOutput ? outEnds.child : errEnds.child;

    pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies; the originals close at exec.
        if (in.child >= 0)
            dup2(in.child, 0);
        if (outChild >= 0)
            dup2(outChild, 1);
        if (errChild >= 0)
            dup2(errChild, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the inherited exit handlers, which would
        // otherwise delete the parent's scratch folder.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or a pipe would not report end of file
    // after the child exits.
    for (int fd : {in.child, outEnds.child, errEnds.child})
        if (fd >= 0)
            close(fd);
    input_ = in.parent;
    outFd_ = outEnds.parent;
    errFd_ = errEnds.parent;
    if (pid < 0)
        throw std::runtime_error("fork");
    // A pidfd becomes readable when the process ends, so poll can wait for that with a timeout,
    // which waitpid cannot.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess()
{
    // A reaped pid may already belong to another process, hence the `exited_` test. The waitpid
    // after the kill leaves no zombie behind.
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {input_, outFd_, errFd_, pidFd_})
        if (fd >= 0)
            close(fd);
}

bool ChildProcess::Pump(Clock::time_point deadline)
{
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    // The cast cuts off fractions, so less than a whole millisecond left counts as the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    // poll skips negative descriptors and reports no events for them, so an ended stream needs no
    // special case.
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
        return false;
    int* fdOf[2] = {&outFd_, &errFd_};
    std::string* text[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        ssize_t n = read(*fdOf[i], buffer, sizeof buffer);
        if (n > 0) {
            text[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
            // EOF, or EIO from a terminal whose other side has closed.
            close(*fdOf[i]);
            *fdOf[i] = -1;
        }
    }
    // True also when a stream has just ended and no text came, so callers test their own condition
    // again.
    return true;
}

// An unfinished last line is not returned: for "a\nbc" and end of file, Line gives "a", then an
// empty string, and Rest gives "bc".
std::string ChildProcess::Line(std::chrono::milliseconds within)
{
    auto deadline = Clock::now() + within;
    for (;;) {
        if (auto end = out.find('\n', lineAt_); end != std::string::npos) {
            std::string line = out.substr(lineAt_, end - lineAt_);
            lineAt_ = end + 1;
            seen += line + "\n";
            return line;
        }
        // Checking `outFd_` stops the wait once standard output has ended, even if standard error
        // is still open.
        if (outFd_ < 0 || !Pump(deadline))
            return {};
    }
}

std::string ChildProcess::Rest(std::chrono::milliseconds within)
{
    auto deadline = Clock::now() + within;
    while (outFd_ >= 0 && Pump(deadline)) {
    }
    std::string rest = out.substr(lineAt_);
    lineAt_ = out.size();
    return rest;
}

bool ChildProcess::Input(const std::string& text)
{
    return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
}

bool ChildProcess::Alive()
{
    if (exited_ || pidFd_ < 0)
        return false;
    struct pollfd p {
        pidFd_, POLLIN, 0
    };
    // A zero timeout only asks: 0 means not readable yet, so the child is still running. Nothing
    // is reaped here.
    return poll(&p, 1, 0) == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds within)
{
    if (pid <= 0 || exited_)
        return -1;
    auto deadline = Clock::now() + within;
    // Output is drained first, because a child blocked on a full pipe would not end.
    while (Pump(deadline)) {
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p {
        pidFd_, POLLIN, 0
    };
    // The clamp to 0 matters: a negative timeout would make poll wait without limit.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    exited_ = true;
    // A child killed by SIGKILL, signal 9, gives 137. A second Wait returns -1, as the status has
    // been collected.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Signal(int signo)
{
    if (pid > 0 && !exited_)
        kill(pid, signo);
}

// A child that outlasts `within` gives -1 and keeps running until the destructor kills it.
int ChildProcess::Terminate(std::chrono::milliseconds within)
{
    Signal(SIGTERM);
    return Wait(within);
}

long DeadPid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    // Until it is reaped, an ended child remains a zombie and its pid still counts as existing.
    waitpid(child, &status, 0);
    return child;
}
