// The production run's display: one thread draws what the workers post.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/production.h"

namespace cli::production {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Status lines are redrawn at most this often, as the command's progress bars are.
constexpr auto kRedraw = 100ms;

// Draw asks before each frame, so a resized window counts from the next one on. A failed ioctl or
// a width of 10 columns or fewer gives 80, which also keeps Draw's `width - 1` well above zero.
std::size_t TerminalWidth(std::FILE* tty)
{
    winsize size{};
    if (ioctl(fileno(tty), TIOCGWINSZ, &size) == 0 && size.ws_col > 10)
        return size.ws_col;
    return 80;
}

std::string PhaseLabel(device::Phase phase)
{
    // A verified write reports both phases block by block; one label keeps the line still.
    if (phase == device::Phase::Verify)
        return "write";
    return device::PhaseName(phase);
}

}  // namespace

// A pass reads like `PASS /dev/ttyUSB0 uid=3A5F serial=17 4.2 s`, without the serial part when the
// report has none. Fail leaves the switch by `break`, and its line is put together at the end,
// with the serial before the failure text.
std::string ResultLine(const BoardReport& r)
{
    std::string uid = "uid=" + (r.uid.empty() ? std::string("unknown") : r.uid);
    switch (r.outcome) {
    case BoardResult::Pass: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
        std::string serial = r.serial ? " serial=" + std::to_string(*r.serial) : std::string();
        return "PASS " + r.port + " " + uid + serial + " " + seconds;
    }
    case BoardResult::Skip:
        return "SKIP " + r.port + " " + uid + " already programmed";
    case BoardResult::Untouched:
        return "LEFT " + r.port + " " + uid + " not programmed: " + r.failure;
    case BoardResult::Fail:
        break;
    }
    // The number the board was to carry, void now: the one to look for in the records.
    std::string serial = r.serial ? "serial=" + std::to_string(*r.serial) + " " : std::string();
    return "FAIL " + r.port + " " + uid + " " + serial + r.failure;
}

// The order of `ports` matters: an event's `worker` is an index into lines_, and Run waits for as
// many Finished events as there are lines.
Display::Display(const Job& job, Output& out, std::FILE* tty, std::vector<std::string> ports,
                 bool terminal, bool resultsOnTerminal)
    : job_(job), out_(out), tty_(tty), terminal_(terminal), resultsOnTerminal_(resultsOnTerminal)
{
    for (std::string& port : ports) {
        PortLine line;
        line.port = std::move(port);
        lines_.push_back(std::move(line));
    }
}

Display::~Display() = default;

// Workers call this from their own threads. The mutex covers queue_ alone; the lines, totals and
// drawing state are used without it by the thread in Run. The notify comes after the guard is
// gone, so the woken thread need not wait for the lock.
void Display::Post(WorkerEvent event)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(event));
    }
    posted_.notify_one();
}

// Print moves the status lines without taking mutex_, so a call belongs on the thread that runs
// Run, for instance from its `tick`.
void Display::Say(const std::string& line)
{
    Print([&] { out_.Note(line); });
}

// Returns once Finished has come as often as there are ports; a worker that ended without posting
// it would keep the loop going. The wait ends after 100 ms at the latest, so `tick` is called even
// while no worker posts.
void Display::Run(const std::function<void()>& tick)
{
    std::size_t running = lines_.size();
    while (running > 0) {
        std::deque<WorkerEvent> events;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            posted_.wait_for(lock, kRedraw, [this] { return !queue_.empty(); });
            // Taking the whole queue in one swap frees the mutex before any handling or drawing,
            // so a slow terminal does not hold up the workers.
            events.swap(queue_);
        }
        tick();
        for (const WorkerEvent& e : events) {
            Handle(e);
            if (e.kind == WorkerEvent::Finished)
                --running;
        }
        // A change that comes too soon after a frame stays dirty_ and is drawn in a later round.
        // The Draw after the loop ignores the interval, so the final state is shown.
        if (terminal_ && dirty_ && Clock::now() - lastDraw_ >= kRedraw)
            Draw();
    }
    if (terminal_)
        Draw();
}

namespace {

std::string StateText(const WorkerEvent& e)
{
    using ::production::WorkerState;
    switch (e.state) {
    case WorkerState::WaitingForPort:
        return "waiting for the port";
    case WorkerState::PortRefused:
    case WorkerState::PortReplaced:
        return e.text;
    case WorkerState::WaitingForBoard:
        return "waiting for a board";
    case WorkerState::Programming:
        return "programming";
    case WorkerState::ReadUnprotect:
        return "read unprotect (erases the flash)";
    case WorkerState::WriteUnprotect:
        return "write unprotect";
    case WorkerState::RemoveBoard:
        return "remove the board";
    // Whole seconds only: 3.9 s waited reads "3 s", so posts within the same second give the same
    // text and Handle drops them as no change.
    case WorkerState::WaitingForStore:
        return "waiting for the record store (" +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(e.waited).count()) +
               " s of " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(e.budget).count()) +
               ")";
    }
    return "working";
}

}  // namespace

void Display::Handle(const WorkerEvent& e)
{
    PortLine& line = lines_[e.worker];
    switch (e.kind) {
    case WorkerEvent::State: {
        using ::production::WorkerState;
        // A state beyond these three means that the port was opened. line.opened makes it count
        // once, however often the worker goes back to waiting for the port.
        if (e.state != WorkerState::WaitingForPort && e.state != WorkerState::PortRefused &&
            e.state != WorkerState::PortReplaced && !line.opened) {
            line.opened = true;
            ++totals_.portsOpened;
        }
        std::string text = StateText(e);
        // The same text is still news after progress, which hid the state on the status line and
        // has to be cleared.
        if (line.state == text && !line.progress)
            return;  // a retry that changes nothing
        line.state = text;
        line.progress.reset();
        if (out_.Json())
            out_.Event({{"event", "state"}, {"port", line.port}, {"state", text}});
        break;
    }
    case WorkerEvent::Plan:
        return;  // the status line shows one phase at a time
    case WorkerEvent::Progress: {
        line.progress = e.progress;
        if (!out_.Json())
            break;
        // Every block of every port would flood the reader; phase ends always go out.
        auto now = Clock::now();
        if (e.progress.done == e.progress.total || now - line.lastEvent >= kRedraw) {
            line.lastEvent = now;
            out_.Event({{"event", "progress"},
                        {"port", line.port},
                        {"phase", device::PhaseName(e.progress.phase)},
                        {"done", e.progress.done},
                        {"total", e.progress.total}});
        }
        break;
    }
    case WorkerEvent::Board: {
        const BoardReport& r = e.report;
        switch (r.outcome) {
        case BoardResult::Pass:
            ++line.passed;
            ++totals_.passed;
            break;
        case BoardResult::Fail:
            ++line.failed;
            ++totals_.failed;
            break;
        case BoardResult::Skip:
            ++line.skipped;
            ++totals_.skipped;
            break;
        case BoardResult::Untouched:
            ++totals_.untouched;
            break;
        }
        line.state = r.outcome == BoardResult::Pass        ? "passed"
                     : r.outcome == BoardResult::Fail      ? "failed"
                     : r.outcome == BoardResult::Untouched ? "not programmed"
                                                           : "skipped";
        line.progress.reset();
        if (out_.Json()) {
            // LogLine returns JSON text; parsing it back gives the event the log's own fields,
            // with "event" added.
            nlohmann::json o = nlohmann::json::parse(::production::LogLine(r, job_));
            o["event"] = "board";
            out_.Event(o);
        } else if (out_.Quiet() && r.outcome != BoardResult::Pass &&
                   r.outcome != BoardResult::Skip) {
            Print([&] { out_.Error(ResultLine(r)); });  // --quiet keeps the errors
        } else {
            Print([&] { out_.Text(ResultLine(r)); });
        }
        break;
    }
    // Records and Store problems set a flag, however many workers report them, while the other
    // problems are counted one by one. The text "stopped" is also a marker: Finished looks for it,
    // so as not to replace it with "done".
    case WorkerEvent::Problem:
        if (e.problem == WorkerEvent::ProblemKind::Records)
            totals_.records = true;
        else if (e.problem == WorkerEvent::ProblemKind::Store)
            totals_.store = true;
        else
            ++totals_.portProblems;
        line.state = "stopped";
        if (out_.Json())
            out_.Event({{"event", "error"}, {"port", line.port}, {"error", e.text}});
        else
            Print([&] { out_.Error(e.text); });
        break;
    case WorkerEvent::Finished:
        line.finished = true;
        line.progress.reset();
        if (line.state != "stopped")
            line.state = "done";
        break;
    }
    dirty_ = true;
}

void Display::Print(const std::function<void()>& print)
{
    // A line for the same terminal goes above the status lines, which are drawn again under it.
    if (terminal_ && resultsOnTerminal_)
        Erase();
    print();
    if (terminal_) {
        dirty_ = true;
        Draw();
    }
}

// While progress is set, the phase takes the place of the state: 3 of 8 done shows "write" and "
// 37%", the fraction cut off. A total of 0 shows no percentage, which avoids the division. Text
// beyond the buffer is cut by snprintf.
std::string Display::StatusText(const PortLine& line) const
{
    char text[256];
    std::string state = line.state;
    std::string progress;
    if (line.progress) {
        state = PhaseLabel(line.progress->phase);
        if (line.progress->total > 0) {
            char percent[32];
            std::snprintf(percent, sizeof percent, "%3d%%",
                          static_cast<int>(100 * line.progress->done / line.progress->total));
            progress = percent;
        }
    }
    std::snprintf(text, sizeof text, "%-12s %-22s %5s  passed %d  failed %d  skipped %d",
                  Printable(line.port).c_str(), state.c_str(), progress.c_str(), line.passed,
                  line.failed, line.skipped);
    return text;
}

// drawn_ is the number of status lines right above the cursor. With three ports the first frame
// leaves the cursor under line three, and the next one starts with "\x1b[3F" to go back to line
// one. stdout is flushed first, so result lines still in its buffer do not land in the middle of
// the frame.
void Display::Draw()
{
    std::fflush(stdout);
    std::size_t width = TerminalWidth(tty_);
    std::string frame;
    if (drawn_ > 0)
        frame += "\x1b[" + std::to_string(drawn_) + "F";
    for (const PortLine& line : lines_) {
        std::string text = StatusText(line);
        // A wrapped line would throw the cursor arithmetic off.
        if (text.size() >= width)
            text.resize(width - 1);
        frame += "\x1b[2K" + text + "\n";
    }
    std::fputs(frame.c_str(), tty_);
    std::fflush(tty_);
    drawn_ = lines_.size();
    dirty_ = false;
    lastDraw_ = Clock::now();
}

void Display::Erase()
{
    // Terminals take a count of 0 in this sequence as 1, so without the check the line above,
    // which is no status line, would be erased.
    if (drawn_ == 0)
        return;
    std::fprintf(tty_, "\x1b[%zuF\x1b[J", drawn_);
    std::fflush(tty_);
    drawn_ = 0;
}

}  // namespace cli::production
