// `kelbri-cli program`: the command line over the production runner (src/production). It fills
// a production::JobRequest with the command's options, opens the record store and the log,
// starts one worker per port, and draws the workers' events on the terminal.
//
// Offers: ProgramCommand (the command table's entry); Display, the run's terminal display, and
// ResultLine, so that tests can reach them.
// Called by: the command table (app.cpp), the tests.
// Threads: ProgramCommand's run starts the workers and draws on the thread that called it;
// Display::Post is called from the workers' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "production/production.h"

namespace cli::production {

using ::production::BoardReport;
using ::production::BoardResult;
using ::production::Job;
using ::production::WorkerEvent;

// ---- The display ------------------------------------------------------------------------------
// "PASS ttyUSB0 uid=4B454C102030405060708090 3.8 s"
std::string ResultLine(const BoardReport& report);

// Draws the workers' events: on a terminal one status line per port redrawn in place with the
// result lines above; otherwise just the result lines (or JSON objects with --json).
class Display final : public ::production::RunEvents {
public:
    // `tty` takes the status lines when `terminal`; `resultsOnTerminal`: the result lines go to
    // the same terminal, so the status lines make room for each.
    Display(const Job& job, Output& out, std::FILE* tty, std::vector<std::string> ports,
            bool terminal, bool resultsOnTerminal);
    ~Display() override;

    // From any thread.
    void Post(WorkerEvent event) override;
    // On the drawing thread: draws until every worker has posted Finished, calling `tick` at
    // least ten times a second.
    void Run(const std::function<void()>& tick);
    // A note of the run's own, from the drawing thread.
    void Say(const std::string& line);

    struct Totals {
        int passed = 0, failed = 0, skipped = 0;
        int untouched = 0;       // boards left as they came: the store was lost
        int portsOpened = 0;     // workers that had their port open at least once
        int portProblems = 0;    // ports that were missing or would not open
        bool records = false;    // the log or the serial numbers failed
        bool store = false;      // the record store was lost
    };
    Totals GetTotals() const { return totals_; }

private:
    struct PortLine {
        std::string port;
        std::string state = "starting";
        std::optional<device::Progress> progress;
        std::chrono::steady_clock::time_point lastEvent{};
        int passed = 0, failed = 0, skipped = 0;
        bool opened = false;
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

// ---- The command ------------------------------------------------------------------------------
Command ProgramCommand();

}  // namespace cli::production
