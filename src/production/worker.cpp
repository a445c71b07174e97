// One port's worker: it waits for a board, programs it, reports it, and in a loop waits for the
// board to go and the next to come.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/production_runner.h"

namespace cli::production {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often a port that is not there is looked for, and how often a board left in its boot
// loader is asked whether it is still there: small beside an operator's swap, small enough for
// the per-board overhead.
constexpr auto kPortPoll = 50ms;
constexpr auto kPresencePoll = 50ms;
// A boot loader restarting after a protection command (and its mass erase) answers within this.
constexpr auto kRestartWindow = 5s;

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string Address(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

// "verify at 0x0800070D: wrote 79, read 78": the step, where, and why, as one result line says it.
std::string Failure(std::string_view step, const device::Result& result)
{
    std::string text(step);
    if (auto at = FailureAddress(result))
        text += " at " + Address(*at);
    return text + ": " + FailureReason(result);
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string UtcTime(std::chrono::system_clock::time_point t)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

}  // namespace

// ---- Reports ----------------------------------------------------------------------------------

std::string ResultLine(const BoardReport& r)
{
    std::string uid = "uid=" + (r.uid.empty() ? std::string("unknown") : r.uid);
    switch (r.outcome) {
    case Outcome::Pass: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
        std::string serial = r.serial ? " serial=" + std::to_string(*r.serial) : std::string();
        return "PASS " + r.port + " " + uid + serial + " " + seconds;
    }
    case Outcome::Skip:
        return "SKIP " + r.port + " " + uid + " already programmed";
    case Outcome::Fail:
        break;
    }
    return "FAIL " + r.port + " " + uid + " " + r.failure;
}

nlohmann::ordered_json ReportObject(const BoardReport& r, const Job& job)
{
    static const char* const kResults[] = {"pass", "fail", "skip"};
    // In the order a reader looks for them.
    nlohmann::ordered_json o;
    o["time"] = UtcTime(r.finished);
    o["port"] = r.port;
    o["uid"] = r.uid.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.uid);
    o["file"] = job.file;
    o["sha256"] = job.sha256;
    o["result"] = kResults[static_cast<int>(r.outcome)];
    o["failure"] = r.failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.failure);
    o["duration"] = std::round(r.seconds * 1000) / 1000;
    if (r.serial)
        o["serial"] = *r.serial;
    return o;
}

// ---- The run ----------------------------------------------------------------------------------

Run::Run(const Job& j, Display& d, BoardLog* l, SerialCounter* c)
    : job(j), display(d), log(l), counter(c)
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

bool Run::WaitStop(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_for(lock, d, [this] { return stop_.load(); });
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

// ---- The worker -------------------------------------------------------------------------------

Worker::Worker(Run& run, std::size_t index, std::string path, std::string name)
    : run_(run), index_(index), path_(std::move(path)), name_(std::move(name))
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
    worker_.run_.display.Post(std::move(e));
}

void Worker::Post(WorkerEvent::Kind kind, std::string text, int code)
{
    WorkerEvent e;
    e.worker = index_;
    e.kind = kind;
    e.text = std::move(text);
    e.code = code;
    run_.display.Post(std::move(e));
}

void Worker::Main()
{
    try {
        Loop();
    } catch (const CommandError& e) {
        // The counter's state could not be kept: no board may get a number after this.
        Post(WorkerEvent::Problem, e.what(), e.code());
        run_.RequestStop();
    }
    if (heldSerial_ && run_.counter) {
        try {
            run_.counter->GiveBack(*heldSerial_);
        } catch (const CommandError&) {
            // The number stays reserved: a gap, never a repeat.
        }
    }
    link_.port.Close();
    Post(WorkerEvent::Finished);
}

void Worker::Loop()
{
    const Job& job = run_.job;
    while (!run_.Stopping()) {
        if (!EnsureOpen())
            break;
        if (!WaitForArrival()) {
            if (!job.loop)
                break;
            continue;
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
    if (link_.port.isOpen && !link_.port.LineGone())
        return true;
    link_.port.Close();
    const Job& job = run_.job;
    bool toldMissing = false;
    for (;;) {
        if (run_.Stopping())
            return false;
        if (!PathExists(path_)) {
            if (!job.loop) {
                Post(WorkerEvent::Problem, "no such port: " + path_, kExitNoConnection);
                return false;
            }
            if (!toldMissing)
                Post(WorkerEvent::State, "waiting for the port");
            toldMissing = true;
            run_.WaitStop(kPortPoll);
            continue;
        }
        try {
            OpenPort(link_, path_, job.global.baud);
            return true;
        } catch (const CommandError& e) {
            if (!job.loop) {
                Post(WorkerEvent::Problem, e.what(), e.code());
                return false;
            }
            // A port that has just appeared may not be ready for a moment, and a name may still
            // point at a port that is going; one that stays busy or forbidden is shown, and tried
            // again.
            Post(WorkerEvent::State, e.what());
            run_.WaitStop(kPortPoll);
            toldMissing = false;
        }
    }
}

bool Worker::WaitForArrival()
{
    const Job& job = run_.job;
    Post(WorkerEvent::State, "waiting for a board");
    if (!job.loop) {
        device::Result r =
            job.global.connectTimeout
                ? session_.ConnectUntil(
                      job.global.resetMode,
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(*job.global.connectTimeout)))
                : session_.Connect(job.global.resetMode);
        if (!r) {
            Post(WorkerEvent::Problem,
                 r.kind == device::ErrorKind::LineGone ? FailureLine("connect", r)
                                                       : NoAnswerLine(path_, job.global.baud),
                 r.kind == device::ErrorKind::Cancelled ? kExitInterrupted : kExitNoConnection);
            return false;
        }
        return true;
    }
    for (;;) {
        if (run_.Stopping())
            return false;
        // Each attempt runs the reset mode's lines and a round of synchronisation, so that a board
        // wired for it is brought into its boot loader as soon as it is in place.
        device::Result r = session_.Connect(job.global.resetMode);
        if (r)
            return true;
        if (r.kind == device::ErrorKind::LineGone || link_.port.LineGone()) {
            // The adapter went with the board: the next one comes with its own.
            removalSeen_ = true;
            link_.port.Close();
            return false;
        }
    }
}

void Worker::WaitForRemoval()
{
    if (!readyForRemoval_)
        return;
    readyForRemoval_ = false;
    if (!inBootLoader_)
        return;  // its program runs; the arrival decides whether the next answer is a new board
    Post(WorkerEvent::State, "remove the board");
    bool answered = false;
    for (;;) {
        std::uint8_t reply[300];
        if (!link_.GetVersion(reply)) {
            if (link_.port.LineGone()) {
                removalSeen_ = true;
                link_.port.Close();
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
        if (run_.WaitStop(std::chrono::duration_cast<std::chrono::milliseconds>(kPresencePoll)))
            return;
    }
}

std::optional<BoardReport> Worker::Board()
{
    const Job& job = run_.job;
    const Clock::time_point start = Clock::now();
    BoardReport report;
    report.port = name_;
    inBootLoader_ = true;
    Post(WorkerEvent::State, "programming");

    auto fail = [&](std::string text, int code) {
        report.outcome = Outcome::Fail;
        report.failure = std::move(text);
        report.exitCode = code;
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return report;
    };
    auto failed = [&](std::string_view step, const device::Result& r) {
        return fail(Failure(step, r), ExitCodeFor(r));
    };
    // After a protection command the boot loader restarts before it listens again.
    auto resync = [&]() {
        device::Result r;
        auto until = Clock::now() + kRestartWindow;
        do
            r = session_.Sync();
        while (!r && r.kind == device::ErrorKind::NoAnswer && Clock::now() < until);
        return r;
    };

    device::DeviceInfo info;
    device::Result r = session_.ReadDeviceInfo(info, kUniqueIdLength);
    const bool protectedArrival = !r && info.protectionRead && info.readProtected;
    if (protectedArrival && !removalSeen_) {
        // Most likely the last board, protected by its option bytes and brought back by the
        // reset lines: lifting the protection would erase it.
        inBootLoader_ = readyForRemoval_ = true;
        return std::nullopt;
    }
    if (!r && !protectedArrival)
        return failed("device information", r);
    if (protectedArrival) {
        Post(WorkerEvent::State, "read unprotect (erases the flash)");
        if (!(r = session_.Unprotect(device::Protection::Read)))
            return failed("read unprotect", r);
        if (!(r = resync()))
            return failed("connect after read unprotect", r);
        if (!(r = session_.ReadDeviceInfo(info, kUniqueIdLength)))
            return failed("device information", r);
    }
    report.uid = Hex(info.uniqueId);
    if (!removalSeen_ && !lastUid_.empty() && report.uid == lastUid_) {
        inBootLoader_ = readyForRemoval_ = true;
        return std::nullopt;
    }
    if (!job.again && run_.AlreadyPassed(report.uid)) {
        report.outcome = Outcome::Skip;
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return report;
    }
    if (info.writeProtected) {
        Post(WorkerEvent::State, "write unprotect");
        if (!(r = session_.Unprotect(device::Protection::Write)))
            return failed("write unprotect", r);
        if (!(r = resync()))
            return failed("connect after write unprotect", r);
        if (!(r = session_.ReadDeviceInfo(info, kUniqueIdLength)))
            return failed("device information", r);
    }

    std::optional<std::uint32_t> flash = device::FlashSize(info.flashSizeWord);
    if (!flash)
        return fail("the chip's flash-size word is blank", kExitChip);
    std::vector<Segment> segments = job.image.segments;
    try {
        CheckImageFits(job.image, *flash);
    } catch (const CommandError& e) {
        return fail(e.what(), kExitChip);
    }
    if (job.serial) {
        if (!heldSerial_)
            heldSerial_ = run_.counter->Reserve();
        auto bytes = SerialBytes(*heldSerial_, job.serial->format);
        if (!bytes)
            throw CommandError(kExitUsage, "serial number " + std::to_string(*heldSerial_) +
                                               " does not fit its format; the run stops");
        if (job.serial->address + bytes->size() > std::uint64_t(kFlashAddress) + *flash)
            return fail("the serial number at " + Address(job.serial->address) +
                            " lies outside the chip's flash",
                        kExitChip);
        segments.push_back({job.serial->address, std::move(*bytes)});
        report.serial = heldSerial_;
    }

    if (!(r = session_.EraseAll()))
        return failed("erase", r);
    for (const Segment& s : segments) {
        if (!(r = session_.Write(s.address, s.bytes, true)))
            return failed(r.kind == device::ErrorKind::VerifyDifference ? "verify" : "write", r);
    }
    if (job.options) {
        device::OptionRecord bytes = ApplyOptionsFile(*job.options, info.optionBytes);
        if (!(r = session_.WriteOptionBytes(bytes, true)))
            return failed("option bytes", r);
    }
    if (job.go) {
        if (!(r = session_.Go()))
            return failed("go", r);
        inBootLoader_ = false;
    } else if (job.global.resetAfter) {
        if (!ResetIntoUserProgram(link_, job.global.resetMode))
            return fail("the reset mode has no reset line to start the program", kExitUsage);
        inBootLoader_ = false;
    }
    report.outcome = Outcome::Pass;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    heldSerial_.reset();
    run_.MarkPassed(report.uid);
    return report;
}

void Worker::Finish(BoardReport& report)
{
    readyForRemoval_ = true;
    lastUid_ = report.uid;
    // A started board runs its own program: with reset lines wired the next attempt may bring it
    // back into its boot loader, without them it can only answer again once it is put back.
    removalSeen_ = !inBootLoader_ && run_.job.global.resetMode == 0;
    report.finished = std::chrono::system_clock::now();
    if (run_.log) {
        std::string problem = run_.log->Append(ReportObject(report, run_.job));
        if (!problem.empty()) {
            // A board the log does not know of is worse than a stopped run.
            Post(WorkerEvent::Problem, problem, kExitUsage);
            run_.RequestStop();
        }
    }
    WorkerEvent e;
    e.worker = index_;
    e.kind = WorkerEvent::Board;
    e.report = report;
    run_.display.Post(std::move(e));
}

}  // namespace cli::production
