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

#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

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

// The processes that carry `mark` in their environment: whatever the program started, in its
// own session or not, and wherever it was reparented.
std::vector<pid_t> Marked(const std::string& mark)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0 || pid == self)
            continue;
        int fd = open(("/proc/" + std::string(entry->d_name) + "/environ").c_str(),
                      O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // gone, or not ours to read (then not ours either)
        std::string text;
        char chunk[8192];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(n));
        close(fd);
        for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
            if (text.compare(at, mark.size(), mark) == 0 &&
                (at + mark.size() == text.size() || text[at + mark.size()] == '\0')) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            if (text.find('\0', at) == std::string::npos)
                break;
        }
    }
    closedir(proc);
    return found;
}

// Kills what is left of a run once its group is gone: every marked process and its group, until
// none is found (a process forking as it is killed leaves a child to find on the next round).
void KillLeftovers(const std::string& mark)
{
    for (int round = 0; round < 20; ++round) {
        std::vector<pid_t> left = Marked(mark);
        if (left.empty())
            return;
        for (pid_t pid : left) {
            const pid_t pgid = getpgid(pid);
            if (pgid > 0 && pgid != getpgrp())
                kill(-pgid, SIGKILL);
            kill(pid, SIGKILL);
        }
        // A killed process keeps its environment until it is reaped; one reparented to another
        // process is reaped there, soon.
        sched_yield();
    }
}

struct Ran {
    std::string out, err;
    int status = 0;
    bool timedOut = false, tooLong = false, interrupted = false;
};

std::atomic<unsigned> runs{0};

// Runs `command` through /bin/sh -c in a group of its own with `input` on its standard input and
// `facts` in its environment, until it ends, `timeout` passes or `cancelled` says so; then
// nothing it started is left running. `answers`: it prints a JSON answer, whole once it exited.
Ran Run(const std::string& command, const std::string& input, const std::vector<std::string>& facts,
        std::chrono::milliseconds timeout, const std::function<bool()>& cancelled, bool answers)
{
    // The board's facts reach the program as data, never as part of the command text.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KELBRI_", 7) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), facts.begin(), facts.end());
    // What it starts inherits this, through a session or a double fork of its own.
    const std::string mark = "KELBRI_RUN=" + std::to_string(getpid()) + "." +
                             std::to_string(runs.fetch_add(1)) + "." +
                             std::to_string(Clock::now().time_since_epoch().count());
    env.push_back(mark);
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
        throw PerBoardError("could not start: " + std::string(std::strerror(rc)));
    in.CloseEnd(0);
    out.CloseEnd(1);
    err.CloseEnd(1);
    fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    NoSigpipe noSigpipe;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string stdoutText, stderrText;
    std::size_t written = 0;
    bool timedOut = false, tooLong = false, interrupted = false;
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
            if (!exitedWell || !answers || IsWholeAnswer(stdoutText))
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
        if (cancelled && cancelled()) {
            interrupted = true;
            break;
        }
        // Without a pidfd (an old kernel) the wait for its end polls; a stop is looked for as
        // often as an operator would notice.
        int wait = static_cast<int>(
            std::min<long long>(left.count(), pidfd < 0 ? 10 : cancelled ? 50 : 1000));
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

    KillLeftovers(mark);
    return {std::move(stdoutText), std::move(stderrText), status, timedOut, tooLong, interrupted};
}

// Why a run failed, as a FAIL line says it after "per-board program " or "after-pass program ";
// empty when it exited 0 in time.
std::string Failure(const Ran& ran, std::chrono::milliseconds timeout)
{
    if (ran.interrupted)
        return "was interrupted";
    if (ran.timedOut) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", double(timeout.count()) / 1000);
        return std::string("ran past ") + seconds + " s and was killed";
    }
    if (ran.tooLong)
        return "printed more than " + std::to_string(kMaxOutput) + " bytes";
    if (WIFSIGNALED(ran.status))
        return "was killed by signal " + std::to_string(WTERMSIG(ran.status));
    if (WEXITSTATUS(ran.status) != 0)
        return "exited with status " + std::to_string(WEXITSTATUS(ran.status));
    return {};
}

std::vector<std::string> FactsEnvironment(const BoardFacts& facts)
{
    return {"KELBRI_UID=" + facts.uid, "KELBRI_PORT=" + facts.port,
            "KELBRI_STATION=" + facts.station,
            "KELBRI_SERIAL=" + (facts.serial ? std::to_string(*facts.serial) : ""),
            "KELBRI_FIRMWARE_SHA256=" + facts.firmwareSha256};
}

// Runs one program of the board as `what` names it, throwing its failure.
Ran RunChecked(const char* what, const std::string& command, const std::string& input,
               const BoardFacts& facts, std::chrono::milliseconds timeout,
               const std::function<bool()>& cancelled, bool answers)
{
    Ran ran;
    try {
        ran = Run(command, input, FactsEnvironment(facts), timeout, cancelled, answers);
    } catch (const PerBoardError& e) {
        throw PerBoardError(std::string("the ") + what + " program " + e.what());
    }
    std::string last = Capped(LastLine(ran.err));
    std::string why = Failure(ran, timeout);
    if (!why.empty()) {
        std::string text =
            std::string(what) + " program " + why + (last.empty() ? "" : ": " + last);
        if (ran.interrupted)
            throw PerBoardInterrupted(text);
        throw PerBoardError(text);
    }
    return ran;
}

}  // namespace

void KillRunningPrograms()
{
    for (auto& slot : gRunning)
        if (pid_t pid = slot.load(); pid > 0)
            kill(-pid, SIGKILL);
}

Answer RunPerBoard(const std::string& command, const BoardFacts& facts,
                   std::chrono::milliseconds timeout, const std::function<bool()>& cancelled)
{
    Ran ran = RunChecked("per-board", command, FactsJson(facts), facts, timeout, cancelled, true);
    try {
        return ParsePerBoardAnswer(ran.out);
    } catch (const PerBoardError& e) {
        std::string last = Capped(LastLine(ran.err));
        throw PerBoardError(std::string("per-board program answered with something else: ") +
                            e.what() + (last.empty() ? "" : ": " + last));
    }
}

std::string RunAfterPass(const std::string& command, const std::string& input,
                         const BoardFacts& facts, std::chrono::milliseconds timeout,
                         const std::function<bool()>& cancelled)
{
    Ran ran = RunChecked("after-pass", command, input, facts, timeout, cancelled, false);
    return LastLine(ran.out);
}

}  // namespace production::per_board
