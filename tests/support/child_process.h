// A program run as a child process, for tests and benchmarks that need a real executable: its
// standard streams on pipes, on a pseudo-terminal, on /dev/null or inherited; its output read with
// deadlines (whole lines or until a condition holds); its end waited for with a deadline through a
// pidfd. Everything the child needs is built before the fork, so that between fork and exec it
// calls only async-signal-safe functions, also when the test has threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    enum class Stream {
        Pipe,      // read by this object
        Terminal,  // a pseudo-terminal whose master this object reads
        Null,      // /dev/null
        Inherit,   // this process's own
        ToOutput,  // standard error only: wherever standard output goes
    };
    struct Options {
        std::vector<std::pair<std::string, std::string>> environment;  // set or replaced
        bool inputPipe = false;  // standard input: a pipe written through Input(); else /dev/null
        Stream output = Stream::Pipe;
        Stream error = Stream::Pipe;
    };

    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const Options& options);
    ChildProcess(const std::string& exe, const std::vector<std::string>& args)
        : ChildProcess(exe, args, Options{})
    {
    }
    ~ChildProcess();  // kills a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads what came on standard output and error into `out` and `err`; false at the deadline
    // or once both have ended.
    bool Pump(Clock::time_point deadline);
    // Reads until `until(out, err)` holds; false when it still does not at the deadline or at EOF.
    template <class Condition>
    bool ReadUntil(Condition until, std::chrono::milliseconds within)
    {
        auto deadline = Clock::now() + within;
        while (!until(out, err))
            if (!Pump(deadline))
                return until(out, err);
        return true;
    }
    // The next line of standard output not yet returned (without its '\n'); empty at EOF or when
    // `within` passed. Every line returned is kept in `seen`.
    std::string Line(std::chrono::milliseconds within);
    // Standard output from the first byte Line has not returned up to EOF, or what came within
    // `within`.
    std::string Rest(std::chrono::milliseconds within);
    // Writes `text` to standard input (Options::inputPipe); false when not all of it went.
    bool Input(const std::string& text);

    bool Alive();
    // Reads both outputs to their end, then the exit status: 128 + signal when killed; -1 when it
    // had not ended by the deadline.
    int Wait(std::chrono::milliseconds within);
    void Signal(int signo);
    // SIGTERM, then Wait.
    int Terminate(std::chrono::milliseconds within);

    pid_t pid = -1;
    std::string out;   // standard output so far
    std::string err;   // standard error so far (Pipe or Terminal only)
    std::string seen;  // the lines Line returned, each with its '\n'

private:
    int input_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int pidFd_ = -1;
    bool exited_ = false;
    std::size_t lineAt_ = 0;  // where in `out` the next Line starts
};

// A process id that no process has: a child that has ended and been reaped.
long DeadPid();
