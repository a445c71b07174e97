// Inside the production runner: what a run programs, the workers (one per port), the events they
// post and the display that draws them. Only the runner's own files include this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/production.h"

namespace cli::production {

// What every board of a run gets, fixed before the first board.
struct Job {
    GlobalOptions global;
    Image image;
    std::string file;    // as given
    std::string sha256;  // of the file's bytes
    bool loop = false;
    bool again = false;
    bool go = false;
    std::optional<OptionsFile> options;
    struct Serial {
        std::uint32_t address = 0;
        SerialFormat format;
    };
    std::optional<Serial> serial;
};

enum class Outcome { Pass, Fail, Skip };

// One board's result, as the result line, the log and --json tell it.
struct BoardReport {
    std::string port;  // the port's name, as the lines show it
    Outcome outcome = Outcome::Fail;
    std::string uid;         // empty when it could not be read
    std::string failure;     // "verify at 0x0800070D: wrote 79, read 78"
    int exitCode = kExitOk;  // what this failure would exit with on its own
    double seconds = 0;
    std::optional<std::uint64_t> serial;
    std::chrono::system_clock::time_point finished;
};
// "PASS ttyUSB0 uid=4B454C102030405060708090 3.8 s"
std::string ResultLine(const BoardReport& report);
// The board log's object (and the "board" event of --json).
nlohmann::ordered_json ReportObject(const BoardReport& report, const Job& job);

// What a worker tells the display.
struct WorkerEvent {
    enum Kind {
        State,     // `text`: what the worker is doing or waiting for
        Progress,  // `progress` of the board under way
        Board,     // `report`: a board's result
        Problem,   // `text`: a failure line that belongs to no board (port, connection)
        Finished,  // the worker has ended
    };
    std::size_t worker = 0;
    Kind kind = State;
    std::string text;
    int code = kExitOk;  // Problem: the exit code it stands for
    device::Progress progress;
    BoardReport report;
};

class Display;

// What the workers of one run share.
class Run {
public:
    Run(const Job& job, Display& display, BoardLog* log, SerialCounter* counter);

    const Job& job;
    Display& display;
    BoardLog* log;           // null without --log
    SerialCounter* counter;  // null without --serial-at

    // The first Ctrl-C: end after the boards under way.
    void RequestStop();
    bool Stopping() const { return stop_.load(); }
    // Waits up to `d`, returning early (true) when a stop is requested.
    bool WaitStop(std::chrono::milliseconds d);

    bool AlreadyPassed(const std::string& uid) const;
    void MarkPassed(const std::string& uid);

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::set<std::string> passed_;
};

// One port's worker: board after board on its own link and session.
class Worker {
public:
    Worker(Run& run, std::size_t index, std::string path, std::string name);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Start();
    void Join();
    // The second Ctrl-C: stop the board under way between blocks.
    void CancelNow() { cancel_.Cancel(); }
    const std::string& Name() const { return name_; }

private:
    class Sink : public device::ProgressSink {
    public:
        explicit Sink(Worker& worker) : worker_(worker) {}
        void OnProgress(const device::Progress& event) override;

    private:
        Worker& worker_;
    };

    void Main();
    void Loop();
    void Post(WorkerEvent::Kind kind, std::string text = {}, int code = kExitOk);
    // Opens the port, waiting for it to appear in a loop; false when the run stops first.
    bool EnsureOpen();
    // Connection attempts until the boot loader answers; false when the run stops or the line
    // went away.
    bool WaitForArrival();
    // Until the board's boot loader stops answering or the port goes away.
    void WaitForRemoval();
    // The board's whole job; nullopt when it turned out to be the last board, still in place.
    std::optional<BoardReport> Board();
    void Finish(BoardReport& report);

    Run& run_;
    std::size_t index_;
    std::string path_;
    std::string name_;
    Sink sink_{*this};
    device::CancelToken cancel_;
    IspLink link_;
    device::Session session_{link_, &sink_, &cancel_};
    std::thread thread_;

    std::optional<std::uint64_t> heldSerial_;  // reserved for a board that has not passed yet
    std::string lastUid_;                      // the last board this worker reported
    // Whether the last board was seen to go since it was reported; until then a board that
    // answers with its unique ID (or read-protected, unreadable) is that board, still in place.
    bool removalSeen_ = true;
    bool inBootLoader_ = false;  // the last board was left in its boot loader
    bool readyForRemoval_ = false;
};

// Draws the workers' events: on a terminal one status line per port redrawn in place with the
// result lines above; otherwise just the result lines (or JSON objects with --json).
class Display {
public:
    // `tty` takes the status lines when `terminal`; `resultsOnTerminal`: the result lines go to
    // the same terminal, so the status lines make room for each.
    Display(const Job& job, Output& out, std::FILE* tty, std::vector<std::string> ports,
            bool terminal, bool resultsOnTerminal);
    ~Display();

    // From any thread.
    void Post(WorkerEvent event);
    // On the drawing thread: draws until every worker has posted Finished, calling `tick` at
    // least ten times a second.
    void Run(const std::function<void()>& tick);
    // A note of the run's own, from the drawing thread.
    void Say(const std::string& line);

    struct Totals {
        int passed = 0, failed = 0, skipped = 0;
        int worstExit = kExitOk;  // the exit code of the run
    };
    Totals GetTotals() const { return totals_; }

private:
    struct PortLine {
        std::string port;
        std::string state = "starting";
        std::optional<device::Progress> progress;
        std::chrono::steady_clock::time_point lastEvent{};
        int passed = 0, failed = 0, skipped = 0;
        bool finished = false;
    };
    void Handle(const WorkerEvent& event);
    void Print(const std::function<void()>& print);
    void Draw();
    void Erase();
    std::string StatusText(const PortLine& line) const;

    const Job& job_;
    Output& out_;
    std::FILE* tty_;
    bool terminal_;
    bool resultsOnTerminal_;
    std::vector<PortLine> lines_;
    std::size_t drawn_ = 0;  // status lines on the screen
    bool dirty_ = true;
    std::chrono::steady_clock::time_point lastDraw_{};
    Totals totals_;

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<WorkerEvent> queue_;
};

}  // namespace cli::production
