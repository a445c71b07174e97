// One port's worker: it waits for a board, programs it, reports it, and in a loop waits for the
// board to go and the next to come.
#include <nlohmann/json.hpp>

#include "production/per_board/per_board.h"
#include "production/production.h"

namespace production {

using namespace std::chrono_literals;

namespace {

// How often a port that is not there is looked for, and how often a board left in its boot
// loader is asked whether it is still there: small beside an operator's swap, small enough for
// the per-board overhead.
constexpr auto kPortPoll = 50ms;
constexpr auto kPresencePoll = 50ms;

constexpr const char* kNoAnswer = "no answer from the boot loader";

// The step a failed job names, as the board's result says it: the phase, but for the option
// bytes, which the records have always named in full.
const char* StepName(device::Phase phase)
{
    return phase == device::Phase::Options ? "option bytes" : device::PhaseName(phase);
}

double Seconds(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// ---- The run ----------------------------------------------------------------------------------

Run::Run(const Job& j, RunEvents& e, BoardRecords* r, SerialNumbers* s)
    : job(j), events(e), records(r), serials(s)
{
}

void Run::RequestStop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_.store(true);
    }
    stopped_.notify_all();
}

bool Run::WaitStopUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_until(lock, until, [this] { return stop_.load(); });
}

bool Run::AlreadyPassed(const std::string& uid) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return passed_.count(uid) != 0;
}

void Run::MarkPassed(const std::string& uid)
{
    std::lock_guard<std::mutex> guard(mutex_);
    passed_.insert(uid);
}

bool SteadyClock::WaitUntil(TimePoint until, Run& run)
{
    return run.WaitStopUntil(until);
}

// ---- The worker -------------------------------------------------------------------------------

Worker::Worker(Run& run, std::size_t index, std::string name, std::unique_ptr<PortAccess> port,
               Clock* clock)
    : run_(run),
      index_(index),
      name_(std::move(name)),
      port_(std::move(port)),
      clock_(clock != nullptr ? *clock : steady_)
{
}

Worker::~Worker()
{
    Join();
}

void Worker::Start()
{
    thread_ = std::thread([this] { Main(); });
}

void Worker::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void Worker::Sink::OnProgress(const device::Progress& event)
{
    WorkerEvent e;
    e.worker = worker_.index_;
    e.kind = WorkerEvent::Progress;
    e.progress = event;
    worker_.run_.events.Post(std::move(e));
}

void Worker::Sink::OnJobEvent(const device::JobEvent& event)
{
    WorkerEvent e;
    e.worker = worker_.index_;
    if (event.kind == device::JobEvent::Kind::Plan) {
        e.kind = WorkerEvent::Plan;
        e.phases = event.plan->phases;
    } else if (event.kind == device::JobEvent::Kind::Failed) {
        return;  // the board's result tells it
    } else {
        e.kind = WorkerEvent::Progress;
        e.progress = {event.phase, event.done, event.total};
    }
    worker_.run_.events.Post(std::move(e));
}

void Worker::PostState(WorkerState state, std::string text)
{
    WorkerEvent e;
    e.worker = index_;
    e.kind = WorkerEvent::State;
    e.state = state;
    e.text = std::move(text);
    run_.events.Post(std::move(e));
}

void Worker::PostProblem(WorkerEvent::ProblemKind problem, std::string text)
{
    WorkerEvent e;
    e.worker = index_;
    e.kind = WorkerEvent::Problem;
    e.problem = problem;
    e.text = std::move(text);
    run_.events.Post(std::move(e));
}

bool Worker::Pause(std::chrono::milliseconds d)
{
    return clock_.WaitUntil(clock_.Now() + d, run_);
}

bool Worker::LineGone()
{
    return !open_ || port_->Line().LineGone();
}

void Worker::ClosePort()
{
    if (open_)
        port_->Close();
    open_ = false;
    link_.UseLine(nullptr);
}

namespace {
// The worker whose thread this is, for NoticeStoreWait.
thread_local std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> tStoreWait;
}  // namespace

void NoticeStoreWait(std::chrono::milliseconds waited, std::chrono::milliseconds budget)
{
    if (tStoreWait)
        tStoreWait(waited, budget);
}

void Worker::Main()
{
    tStoreWait = [this](std::chrono::milliseconds waited, std::chrono::milliseconds budget) {
        WorkerEvent e;
        e.worker = index_;
        e.kind = WorkerEvent::State;
        e.state = WorkerState::WaitingForStore;
        e.waited = waited;
        e.budget = budget;
        run_.events.Post(std::move(e));
    };
    try {
        Loop();
    } catch (const std::exception& e) {
        // Nothing below throws by design; a worker that would end silently must still say why.
        PostProblem(WorkerEvent::ProblemKind::Records, e.what());
        run_.RequestStop();
    }
    tStoreWait = nullptr;
    // A number still held stays reserved: a gap, never a repeat.
    ClosePort();
    WorkerEvent e;
    e.worker = index_;
    e.kind = WorkerEvent::Finished;
    run_.events.Post(std::move(e));
}

void Worker::Loop()
{
    const Job& job = run_.job;
    while (!run_.Stopping() && !cancel_.Cancelled()) {
        if (!EnsureOpen())
            break;
        const Clock::TimePoint start = clock_.Now();
        switch (WaitForArrival()) {
        case Arrival::Board:
            break;
        case Arrival::Stopped:
            return;
        case Arrival::Gone:
            if (!job.loop) {
                BoardReport report;
                report.port = name_;
                report.failure = "connect: the port went away (adapter unplugged?)";
                report.kind = device::ErrorKind::LineGone;
                report.seconds = Seconds(start, clock_.Now());
                Finish(report);
                return;
            }
            continue;
        case Arrival::NoAnswer: {
            // Only without a loop: a board in place that never answers is a board that failed.
            BoardReport report;
            report.port = name_;
            report.failure = kNoAnswer;
            report.kind = device::ErrorKind::NoAnswer;
            report.seconds = Seconds(start, clock_.Now());
            Finish(report);
            return;
        }
        }
        std::optional<BoardReport> report = Board();
        if (report) {
            Finish(*report);
            if (!job.loop)
                break;
        }
        WaitForRemoval();
    }
}

bool Worker::EnsureOpen()
{
    if (open_ && !port_->Line().LineGone())
        return true;
    ClosePort();
    const Job& job = run_.job;
    bool toldMissing = false;
    std::string toldReplaced;
    for (;;) {
        if (run_.Stopping() || cancel_.Cancelled())
            return false;
        if (!port_->Present()) {
            if (!job.loop) {
                PostProblem(WorkerEvent::ProblemKind::Port, "no such port: " + name_);
                return false;
            }
            if (!toldMissing)
                PostState(WorkerState::WaitingForPort);
            toldMissing = true;
            toldReplaced.clear();
            Pause(kPortPoll);
            continue;
        }
        if (std::string other = port_->Replaced(); !other.empty()) {
            if (!job.loop) {
                PostProblem(WorkerEvent::ProblemKind::Port, other);
                return false;
            }
            if (other != toldReplaced)
                PostState(WorkerState::PortReplaced, other);
            toldReplaced = std::move(other);
            toldMissing = false;
            Pause(kPortPoll);
            continue;
        }
        toldReplaced.clear();
        std::string refused = port_->Open(job.baud);
        if (refused.empty()) {
            open_ = true;
            link_.UseLine(&port_->Line());
            return true;
        }
        if (!job.loop) {
            PostProblem(WorkerEvent::ProblemKind::Port, refused);
            return false;
        }
        // A port that has just appeared may not be ready for a moment, and a name may still
        // point at a port that is going; one that stays busy or forbidden is shown, and tried
        // again.
        PostState(WorkerState::PortRefused, refused);
        Pause(kPortPoll);
        toldMissing = false;
    }
}

Worker::Arrival Worker::WaitForArrival()
{
    const Job& job = run_.job;
    PostState(WorkerState::WaitingForBoard);
    auto gone = [&] {
        // The adapter went with the board: the next one comes with its own.
        removalSeen_ = true;
        ClosePort();
        return Arrival::Gone;
    };
    if (!job.loop) {
        device::Result r =
            job.connectTimeout
                ? session_.ConnectUntil(job.resetMode, link_.Line().Now() + *job.connectTimeout)
                : session_.Connect(job.resetMode);
        if (r)
            return Arrival::Board;
        if (r.kind == device::ErrorKind::Cancelled)
            return Arrival::Stopped;
        if (r.kind == device::ErrorKind::LineGone || LineGone())
            return gone();
        return Arrival::NoAnswer;
    }
    for (;;) {
        if (run_.Stopping() || cancel_.Cancelled())
            return Arrival::Stopped;
        // Each attempt runs the reset mode's lines and a round of synchronisation, so that a board
        // wired for it is brought into its boot loader as soon as it is in place.
        device::Result r = session_.Connect(job.resetMode);
        if (r)
            return Arrival::Board;
        if (r.kind == device::ErrorKind::Cancelled)
            return Arrival::Stopped;
        if (r.kind == device::ErrorKind::LineGone || LineGone())
            return gone();
    }
}

void Worker::WaitForRemoval()
{
    if (!readyForRemoval_)
        return;
    readyForRemoval_ = false;
    if (!inBootLoader_)
        return;  // its program runs; the arrival decides whether the next answer is a new board
    PostState(WorkerState::RemoveBoard);
    bool answered = false;
    for (;;) {
        std::uint8_t reply[300];
        if (!link_.GetVersion(reply)) {
            if (LineGone()) {
                removalSeen_ = true;
                ClosePort();
                return;
            }
            if (link_.lastFailure.kind == LinkError::NoAnswer) {
                // A board that never answered since its result may be one that hangs: only one
                // seen answering and then silent is known to be gone.
                removalSeen_ = answered;
                return;
            }
        }
        answered = true;
        if (Pause(kPresencePoll) || cancel_.Cancelled())
            return;
    }
}

std::optional<BoardReport> Worker::Board()
{
    const Clock::TimePoint start = clock_.Now();
    start_ = start;
    BoardReport report;
    report.port = name_;
    report.started = std::chrono::system_clock::now();
    inBootLoader_ = true;
    PostState(WorkerState::Programming);
    std::optional<BoardReport> result;
    try {
        result = BoardSteps(report);
    } catch (const RunEnds& e) {
        // Nothing was written to the board, and no board after it could be done either.
        report.outcome = BoardResult::Fail;
        report.failure = e.what();
        report.step = "serial";
        report.kind = device::ErrorKind::None;
        result = report;
        run_.RequestStop();
    } catch (const StoreFailure& e) {
        // Its trace (or its number) could not be kept: the board is left alone, and so is every
        // board after it. Every store call of a board comes before its first write.
        report.outcome = BoardResult::Untouched;
        report.failure = e.what();
        report.step = "records";
        report.kind = device::ErrorKind::None;
        result = report;
        run_.RequestStop();
        PostProblem(WorkerEvent::ProblemKind::Store,
                    "the record store is lost: " + name_ + " takes no further board");
    } catch (const Error& e) {
        // The serial numbers cannot be kept: this board fails, and no board may get a number
        // after it.
        report.outcome = BoardResult::Fail;
        report.failure = e.what();
        report.kind = device::ErrorKind::None;
        result = report;
        run_.RequestStop();
        PostProblem(WorkerEvent::ProblemKind::Records, e.what());
    } catch (const std::exception& e) {
        // Whatever went wrong after the board was touched, it still gets its result and log line.
        report.outcome = BoardResult::Fail;
        report.failure = std::string("internal error: ") + e.what();
        report.kind = device::ErrorKind::None;
        result = report;
    }
    if (result)
        result->seconds = Seconds(start, clock_.Now());
    if (heldSerial_ && result) {
        // A number on a passed board is used; one whose board failed is never given again,
        // unless it is the board's own from before (its label already carries it).
        try {
            if (result->outcome == BoardResult::Pass || result->programmed)
                run_.serials->Used(heldSerial_->number);
            else if (!heldSerial_->again)
                run_.serials->Void(heldSerial_->number,
                                   result->outcome == BoardResult::Untouched
                                       ? "its board was left untouched: " + result->failure
                                       : "its board failed: " + result->failure);
        } catch (const Error& e) {
            run_.RequestStop();
            PostProblem(dynamic_cast<const StoreFailure*>(&e) ? WorkerEvent::ProblemKind::Store
                                                              : WorkerEvent::ProblemKind::Records,
                        e.what());
        }
        heldSerial_.reset();
    }
    return result;
}

device::Result Worker::ProgramChip(std::vector<device::Segment> extra, bool writeFlash)
{
    const Job& job = run_.job;
    device::JobOptions options;
    options.erase = device::EraseMode::All;
    options.verify = true;
    options.unprotect = true;
    options.writeFlash = writeFlash;
    options.extra = std::move(extra);
    if (writeFlash) {
        options.optionBytes = job.optionBytes;
        options.optionChange = job.optionChange;
    }
    if (writeFlash && job.go)
        options.go = session_.Chip().FlashBase();
    std::vector<device::Segment> image;
    if (writeFlash)
        for (const ImageSegment& s : job.segments)
            image.push_back({s.address, s.bytes});
    return device::Program(session_, std::move(image), std::move(options), &sink_);
}

std::optional<BoardReport> Worker::BoardSteps(BoardReport& report)
{
    BoardPlan plan = PlanBoard(report);
    if (plan.done)
        return plan.ended;
    return RunBoard(report, std::move(plan));
}

per_board::BoardFacts Worker::FactsOf(const BoardReport& report)
{
    per_board::BoardFacts facts;
    facts.uid = report.uid;
    facts.port = name_;
    facts.station = run_.job.station;
    facts.serial = report.serial;
    facts.firmwareFile = run_.job.file;
    facts.firmwareSha256 = run_.job.sha256;
    facts.flashAddress = session_.Chip().FlashBase();
    facts.flashSize = session_.Chip().geometry.Size();
    return facts;
}

Worker::BoardPlan Worker::PlanBoard(BoardReport& report)
{
    const Job& job = run_.job;
    BoardPlan plan;
    plan.done = true;
    auto end = [&](std::optional<BoardReport> ended) {
        plan.ended = std::move(ended);
        return std::move(plan);
    };
    auto fail = [&](std::string text, device::ErrorKind kind, std::string step = "job") {
        report.outcome = BoardResult::Fail;
        report.failure = std::move(text);
        report.kind = kind;
        report.step = std::move(step);
        return end(report);
    };
    auto failed = [&](std::string_view step, const device::Result& r) {
        report.address = FailureAddress(r);
        return fail(DescribeFailure(step, r), r.kind, std::string(step));
    };
    // The board's trace, before the first thing that changes it.
    auto begin = [&]() {
        if (run_.records && report.recordId == 0)
            run_.records->Begin(report, job);
    };
    const device::ChipFacts& chip = session_.Chip();

    device::DeviceInfo info;
    device::Result r = session_.ReadDeviceInfo(info, device::kUniqueIdBytes);
    const bool protectedArrival = !r && info.protectionRead && info.readProtected;
    if (protectedArrival && !removalSeen_) {
        // Most likely the last board, protected by its option bytes and brought back by the
        // reset lines: lifting the protection would erase it.
        inBootLoader_ = readyForRemoval_ = true;
        return end(std::nullopt);
    }
    if (!r && !protectedArrival)
        return failed("device information", r);
    if (protectedArrival) {
        // Its unique ID, flash size and option bytes show only once the protection is gone, and
        // with it the flash: such a board is programmed whatever its ID.
        begin();
        PostState(WorkerState::ReadUnprotect);
        if (!(r = ProgramChip({}, false)))
            return failed(StepName(r.phase), r);
    }
    // Without its unique ID a board could be taken for another (an empty ID matches every such
    // board): a line whose row gives no unique-ID register is not programmed by the runner.
    char productId[8];
    std::snprintf(productId, sizeof productId, "0x%04X", chip.info.productId);
    if (!chip.info.uniqueIdRead)
        return fail((chip.row ? std::string("product ID ") + productId : chip.Unknown()) +
                        ": its unique ID cannot be read",
                    device::ErrorKind::None, "chip");
    report.uid = HexBytes(chip.info.uniqueId, "");
    if (!protectedArrival) {
        if (!removalSeen_ && !lastUid_.empty() && report.uid == lastUid_) {
            inBootLoader_ = readyForRemoval_ = true;
            return end(std::nullopt);
        }
        if (!job.again && run_.AlreadyPassed(report.uid)) {
            report.outcome = BoardResult::Skip;
            return end(report);
        }
        if (job.skipKnown && run_.records && run_.records->PassedBefore(report.uid, job)) {
            report.outcome = BoardResult::Skip;
            return end(report);
        }
    }
    if (job.quantity && run_.records) {
        const std::int64_t passed = run_.records->LotPassed(job);
        if (passed >= *job.quantity) {
            // Every station of the lot stops at its next board: nothing more is needed.
            run_.RequestStop();
            report.outcome = BoardResult::Untouched;
            report.failure = "lot " + job.lot + " is complete (" + std::to_string(passed) + " of " +
                             std::to_string(*job.quantity) + " boards passed)";
            report.step = "lot";
            return end(report);
        }
    }
    begin();

    if (!chip.geometry.Known())
        return fail(chip.row ? "the chip's flash size is not known"
                             : chip.Unknown() + ": its flash is not known",
                    device::ErrorKind::None, "chip");
    if (job.optionChange || job.optionBytes) {
        std::string why = chip.OptionsNotWritable();
        if (why.empty() && job.optionBytes && job.optionBytes->codec != chip.codec)
            why = "the run's option bytes are in layout " +
                  std::string(job.optionBytes->codec->Name()) + ", and product ID " + productId +
                  " keeps layout " + chip.row->optionLayout;
        if (why.empty() && job.optionChange)
            chip.OptionChangeFits(*job.optionChange, why);
        if (!why.empty())
            return fail(why, device::ErrorKind::None, "options");
    }
    const std::uint32_t flashBase = chip.FlashBase();
    const std::uint32_t flashSize = chip.geometry.Size();
    const std::uint64_t flashEnd = std::uint64_t{flashBase} + flashSize;
    for (const ImageSegment& s : job.segments)
        if (s.address < flashBase || s.End() > flashEnd)
            return fail("the image covers " + Hex(s.address) + " to " + Hex(s.End() - 1) +
                            ", outside the chip's " + std::to_string(flashSize / 1024) +
                            " KiB of flash",
                        device::ErrorKind::None, "image");
    std::vector<device::Segment> extra;
    if (job.serial) {
        if (run_.serials == nullptr)
            throw Error("serial numbers were asked for without a source of them");
        // Reserved before anything goes to the board, so that two workers never write one number.
        heldSerial_ = run_.serials->Reserve(report.uid);
        report.serial = heldSerial_->number;
        auto bytes = SerialBytes(heldSerial_->number, job.serial->format);
        if (!bytes)
            throw RunEnds("serial number " + std::to_string(heldSerial_->number) +
                          " does not fit its format; the run stops");
        if (job.serial->address + bytes->size() > flashEnd)
            return fail("the serial number at " + Hex(job.serial->address) +
                            " lies outside the chip's flash",
                        device::ErrorKind::None, "serial");
        extra.push_back({job.serial->address, std::move(*bytes)});
    }
    const per_board::BoardFacts facts = FactsOf(report);
    if (job.perBoard) {
        per_board::Answer answer;
        try {
            // A second Ctrl-C kills it at once: an operator does not wait out its time limit.
            answer = per_board::RunPerBoard(job.perBoard->command, facts, job.perBoard->timeout,
                                            [this] { return cancel_.Cancelled(); });
        } catch (const per_board::PerBoardInterrupted& e) {
            return fail(e.what(), device::ErrorKind::Cancelled, "per-board");
        } catch (const per_board::PerBoardError& e) {
            return fail(e.what(), device::ErrorKind::None, "per-board");
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
        for (const ImageSegment& s : job.segments)
            taken.emplace_back(s.address, s.End());
        for (const device::Segment& s : extra)
            taken.emplace_back(s.address, s.address + std::uint64_t(s.bytes.size()));
        std::string problem = per_board::CheckPerBoardWrites(answer, flashBase, flashSize, taken);
        if (!problem.empty())
            return fail("per-board program: " + problem, device::ErrorKind::None, "per-board");
        for (per_board::Write& w : answer.writes) {
            report.writes.push_back(
                {w.address, static_cast<std::uint32_t>(w.data.size()), Sha256Hex(w.data)});
            extra.push_back({w.address, std::move(w.data)});
        }
        report.note = answer.note;
    }
    plan.done = false;
    plan.extra = std::move(extra);
    return plan;
}

std::optional<BoardReport> Worker::RunBoard(BoardReport& report, BoardPlan plan)
{
    const Job& job = run_.job;
    auto fail = [&](std::string text, device::ErrorKind kind, std::string step) {
        report.outcome = BoardResult::Fail;
        report.failure = std::move(text);
        report.kind = kind;
        report.step = std::move(step);
        return report;
    };
    if (session_.Chip().info.writeProtected)
        PostState(WorkerState::WriteUnprotect);
    if (device::Result r = ProgramChip(std::move(plan.extra), true); !r) {
        report.address = FailureAddress(r);
        return fail(DescribeFailure(StepName(r.phase), r), r.kind, StepName(r.phase));
    }
    report.programmed = true;
    if (job.go) {
        inBootLoader_ = false;
    } else if (job.resetAfter) {
        std::string problem = StartProgram(link_.Line(), job.resetMode);
        if (!problem.empty())
            return fail("cannot drive DTR/RTS on " + name_ + ": " + problem,
                        device::ErrorKind::None, "reset after");
        inBootLoader_ = false;
    }
    if (job.afterPass) {
        // What the board got, for a label or a test that needs its number and its data.
        nlohmann::ordered_json input =
            nlohmann::ordered_json::parse(per_board::FactsJson(FactsOf(report)));
        input["result"] = "pass";
        input["lot"] = job.lot.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(job.lot);
        input["seconds"] = Seconds(start_, clock_.Now());
        nlohmann::ordered_json writes = nlohmann::ordered_json::array();
        for (const BoardReport::BoardWrite& w : report.writes)
            writes.push_back(
                {{"address", Hex(w.address)}, {"length", w.length}, {"sha256", w.sha256}});
        input["writes"] = writes;
        input["note"] = report.note;
        try {
            per_board::RunAfterPass(
                job.afterPass->command,
                input.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                FactsOf(report), job.afterPass->timeout, [this] { return cancel_.Cancelled(); });
        } catch (const per_board::PerBoardInterrupted& e) {
            return fail(e.what(), device::ErrorKind::Cancelled, "after-pass");
        } catch (const per_board::PerBoardError& e) {
            // Programmed and verified, and still no good board.
            return fail(std::string("pass, after-pass failed: ") + e.what(),
                        device::ErrorKind::None, "after-pass");
        }
    }
    report.outcome = BoardResult::Pass;
    run_.MarkPassed(report.uid);
    return report;
}

void Worker::Finish(BoardReport& report)
{
    readyForRemoval_ = true;
    lastUid_ = report.uid;
    // A started board runs its own program: with reset lines wired the next attempt may bring it
    // back into its boot loader, without them it can only answer again once it is put back.
    removalSeen_ = !inBootLoader_ && run_.job.resetMode == NoLineControl;
    report.finished = std::chrono::system_clock::now();
    if (run_.records) {
        try {
            run_.records->Record(report, run_.job);
        } catch (const StoreFailure& e) {
            PostProblem(WorkerEvent::ProblemKind::Store,
                        "the record of board " + (report.uid.empty() ? "(unknown)" : report.uid) +
                            " on " + name_ + " is not stored: " + e.what());
            run_.RequestStop();
        } catch (const std::exception& e) {
            // A board the log does not know of is worse than a stopped run.
            PostProblem(WorkerEvent::ProblemKind::Records, e.what());
            run_.RequestStop();
        }
    }
    WorkerEvent e;
    e.worker = index_;
    e.kind = WorkerEvent::Board;
    e.report = report;
    run_.events.Post(std::move(e));
}

void KillPerBoardPrograms()
{
    per_board::KillRunningPrograms();
}

}  // namespace production
