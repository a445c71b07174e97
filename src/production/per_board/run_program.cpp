// Running the per-board program: a child process through /bin/sh -c in a process group of its
// own, fed on standard input, read on standard output and standard error, killed whole when it
// runs too long. The process calls live here and nowhere else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "production/per_board/per_board.h"

extern char** environ;

namespace production::per_board {
namespace {

using Clock = std::chrono::steady_clock;

// An answer is a few writes and a note; anything this long is a program printing something else.
constexpr std::size_t kMaxOutput = 1 << 20;

std::string Errno()
{
    return std::strerror(errno);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            throw PerBoardError("cannot make a pipe: " + Errno());
    }
    ~Pipe()
    {
        CloseEnd(0);
        CloseEnd(1);
    }
    void CloseEnd(int i)
    {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

std::string LastLine(const std::string& text)
{
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

// A write to a program that has stopped reading raises SIGPIPE; this thread takes it as EPIPE.
class NoSigpipe {
public:
    NoSigpipe()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigpending(&pending_);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
    }
    ~NoSigpipe()
    {
        if (!sigismember(&pending_, SIGPIPE)) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            timespec none{};
            while (sigtimedwait(&pipeOnly, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pending_{}, old_{};
};

// Whether `pid` has ended (and whether with status 0), leaving it unreaped.
bool Exited(pid_t pid, bool* well = nullptr)
{
    siginfo_t info{};
    const bool ended =
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid;
    if (well)
        *well = ended && info.si_code == CLD_EXITED && info.si_status == 0;
    return ended;
}

bool IsWholeAnswer(const std::string& text)
{
    try {
        ParsePerBoardAnswer(text);
        return true;
    } catch (const PerBoardError&) {
        return false;
    }
}

// At most kMaxKeptLine characters, cut between characters, the cut marked.
std::string Capped(const std::string& line)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            continue;
        if (characters++ == kMaxKeptLine)
            return line.substr(0, at) + " [cut at " + std::to_string(kMaxKeptLine) + " characters]";
    }
    return line;
}

// The process groups of the programs running now (one a worker; a run has at most 64 ports
// in practice, and one past that is only left out of the last resort), for a signal handler.
std::atomic<pid_t> gRunning[256];

class Running {
public:
    explicit Running(pid_t pid)
    {
        for (auto& slot : gRunning) {
            pid_t none = 0;
            if (slot.compare_exchange_strong(none, pid)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~Running() { Release(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    void Release()
    {
        if (slot_)
            slot_->store(0);
        slot_ = nullptr;
    }

private:
    std::atomic<pid_t>* slot_ = nullptr;
};

}  // namespace

void KillRunningPrograms()
{
    for (auto& slot : gRunning)
        if (pid_t pid = slot.load(); pid > 0)
            kill(-pid, SIGKILL);
}

Answer RunPerBoard(const std::string& command, const BoardFacts& facts,
                   std::chrono::milliseconds timeout)
{
    const std::string input = FactsJson(facts);
    // The board's facts reach the program as data, never as part of the command text.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KELBRI_", 7) != 0)
            env.emplace_back(*e);
    env.push_back("KELBRI_UID=" + facts.uid);
    env.push_back("KELBRI_PORT=" + facts.port);
    env.push_back("KELBRI_STATION=" + facts.station);
    env.push_back("KELBRI_SERIAL=" + (facts.serial ? std::to_string(*facts.serial) : ""));
    env.push_back("KELBRI_FIRMWARE_SHA256=" + facts.firmwareSha256);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so that a timeout kills what the shell started too; default signal
    // dispositions and mask, whatever this thread had.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string sh = "/bin/sh", dashC = "-c", cmd = command;
    char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw PerBoardError("the per-board program could not start: " +
                            std::string(std::strerror(rc)));
    in.CloseEnd(0);
    out.CloseEnd(1);
    err.CloseEnd(1);
    fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    NoSigpipe noSigpipe;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string stdoutText, stderrText;
    std::size_t written = 0;
    bool timedOut = false, tooLong = false;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
    fcntl(err.fd[0], F_SETFL, O_NONBLOCK);
    Running running(pid);
    // Reads what one output has now; false once it has ended.
    auto readSome = [&](Pipe& p, std::string& text, bool isErr) {
        char buffer[4096];
        ssize_t r = read(p.fd[0], buffer, sizeof buffer);
        if (r > 0) {
            text.append(buffer, static_cast<std::size_t>(r));
            if (isErr && text.size() > kMaxOutput)
                text.erase(0, text.size() - kMaxOutput / 2);  // only its end matters
            return true;
        }
        if (r == 0 || errno != EAGAIN)
            p.CloseEnd(0);
        return false;
    };
    bool watchExit = true;  // until the program itself has exited
    for (;;) {
        if (in.fd[1] >= 0 && written == input.size())
            in.CloseEnd(1);
        bool exitedWell = false;
        if (watchExit && Exited(pid, &exitedWell)) {
            watchExit = false;
            // What it wrote before it exited is all there is of its own; a child it left behind
            // holding the pipes open does not make a whole answer fail.
            while (out.fd[0] >= 0 && readSome(out, stdoutText, false) &&
                   stdoutText.size() <= kMaxOutput) {
            }
            while (err.fd[0] >= 0 && readSome(err, stderrText, true)) {
            }
            if (!exitedWell || IsWholeAnswer(stdoutText))
                break;
        }
        if (out.fd[0] < 0 && err.fd[0] < 0 && !watchExit)
            break;
        pollfd fds[4];
        nfds_t n = 0;
        int slots[4] = {-1, -1, -1, -1};
        auto add = [&](int fd, short events, int slot) {
            if (fd < 0)
                return;
            fds[n] = {fd, events, 0};
            slots[n++] = slot;
        };
        add(in.fd[1], POLLOUT, 0);
        add(out.fd[0], POLLIN, 1);
        add(err.fd[0], POLLIN, 2);
        if (watchExit)
            add(pidfd, POLLIN, 3);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // Without a pidfd (an old kernel) the wait for its end polls.
        int wait = static_cast<int>(std::min<long long>(left.count(), pidfd < 0 ? 10 : 1000));
        int ready = poll(fds, n, wait);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (slots[i] == 0) {
                ssize_t w = write(in.fd[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                else if (errno != EAGAIN)
                    in.CloseEnd(1);  // it does not read its input: its business
            } else if (slots[i] == 1) {
                readSome(out, stdoutText, false);
            } else if (slots[i] == 2) {
                readSome(err, stderrText, true);
            }
        }
        if (stdoutText.size() > kMaxOutput) {
            tooLong = true;
            break;
        }
    }
    // Whatever it left running goes with it: its group is killed while its own pid is not yet
    // reaped, so that the number cannot name another group meanwhile.
    kill(-pid, SIGKILL);
    running.Release();
    int status = 0;
    waitpid(pid, &status, 0);
    if (pidfd >= 0)
        close(pidfd);

    std::string last = Capped(LastLine(stderrText));
    auto fail = [&](std::string reason) {
        throw PerBoardError("per-board program " + reason + (last.empty() ? "" : ": " + last));
    };
    if (timedOut) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", double(timeout.count()) / 1000);
        fail(std::string("ran past ") + seconds + " s and was killed");
    }
    if (tooLong)
        fail("printed more than " + std::to_string(kMaxOutput) + " bytes");
    if (WIFSIGNALED(status))
        fail("was killed by signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0)
        fail("exited with status " + std::to_string(WEXITSTATUS(status)));
    try {
        return ParsePerBoardAnswer(stdoutText);
    } catch (const PerBoardError& e) {
        fail(std::string("answered with something else: ") + e.what());
    }
    return {};
}

}  // namespace production::per_board
