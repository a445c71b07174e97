// The production runner: board after board on one port, one worker thread per port, each board's
// whole job on the device core, the board log and the serial numbers. It knows no front end: what
// happens reaches the front end as typed events, and the only texts it makes are the log's.
//
// Offers: Job (what every board of a run gets); Run (what the workers of one run share); Worker
// (one port's thread); WorkerEvent, posted to a RunEvents; the records a run keeps (BoardRecords,
// written by BoardLog; SerialNumbers, kept by SerialCounter); what a worker runs on (PortAccess,
// with SerialPortAccess for a device; Clock, with SteadyClock); and the pieces those are made of
// (SerialFormat and SerialBytes, Sha256Hex and FileSha256, LogObject, DescribeFailure,
// StartProgram). Failures of the run itself (a file, the log, the counter) are thrown as Error.
// Called by: the command line's `program`, the window's production pane, the tests.
//
// What a front end does, in this order: builds a Job; opens its records (a BoardLog and a
// SerialCounter, or records of its own); makes a Run over the Job, its RunEvents and the records;
// makes one Worker per port, each with its own PortAccess, and Start()s them; takes the events
// as they come until each worker has posted Finished; then Join()s every worker. Run::RequestStop
// ends the run after the boards under way; Worker::CancelNow stops the board under way between
// blocks (its board fails, interrupted, and is logged).
//
// Threads: each Worker runs on a thread of its own. RunEvents::Post, BoardRecords::Record and
// SerialNumbers are called from the workers' threads, several at once (one call at a time per
// worker); the implementations here take their own locks, and a front end's RunEvents must too.
// Run::RequestStop and Worker::CancelNow may be called from any thread; Start and Join from the
// thread that made the worker. A worker's PortAccess and Clock are used on its thread only, from
// Start until Join returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device.h"
#include "images/images.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace production {

// A failure of the run itself rather than of a board: a file that cannot be read, a log or a
// serial counter that cannot be kept. The text says what failed and where.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Serial numbers ---------------------------------------------------------------------------
struct SerialFormat {
    bool ascii = false;  // false: 4 bytes little-endian
    unsigned width = 4;  // ascii: the number of decimal digits, zero-padded
};
// "u32le" or "ascii:W" (W from 1 to 20); nullopt for anything else.
std::optional<SerialFormat> ParseSerialFormat(std::string_view text);
// The bytes that `number` is written as; nullopt when it does not fit the format.
std::optional<std::vector<std::uint8_t>> SerialBytes(std::uint64_t number, const SerialFormat& f);

// ---- Digests ----------------------------------------------------------------------------------
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
// The digest of a file's bytes as they are on disk. Throws Error.
std::string FileSha256(const std::string& path);

// ---- The job ----------------------------------------------------------------------------------
// What every board of a run gets, fixed before the first board.
struct Job {
    std::vector<ImageSegment> segments;  // in address order, none overlapping or empty
    std::string file;                    // the firmware file as named, for the log
    std::string sha256;                  // of the file's bytes
    unsigned baud = 115200;
    ResetMode resetMode = NoLineControl;  // the lines that bring a board into its boot loader
    // Without `loop`: how long a board's boot loader is waited for; none: one connection attempt.
    std::optional<std::chrono::milliseconds> connectTimeout;
    bool loop = false;   // board after board until stopped
    bool again = false;  // a unique ID that passed in this run is programmed again
    bool go = false;     // start the program with Go once the board passed
    // Start the program through the reset mode's reset line once the board passed (a mode with a
    // reset line; not with `go`).
    bool resetAfter = false;
    // The option bytes a board gets, made from those it has; empty: they are left alone. It may
    // throw: the board then fails ("internal error: " and the exception's text).
    std::function<device::OptionRecord(const device::OptionRecord& current)> options;
    struct Serial {
        std::uint32_t address = 0;
        SerialFormat format;
    };
    std::optional<Serial> serial;  // written in the same erase as the image; needs SerialNumbers
};

// ---- Reports and events -----------------------------------------------------------------------
enum class Outcome { Pass, Fail, Skip };

// One board's result.
struct BoardReport {
    std::string port;  // the worker's name for its port
    Outcome outcome = Outcome::Fail;
    std::string uid;      // hex digits; empty when it could not be read
    std::string failure;  // Fail: "verify at 0x0800070D: wrote 79, read 78"
    // Fail: what the device core said (None for a failure of the job's own, such as an image
    // larger than the chip's flash).
    device::ErrorKind kind = device::ErrorKind::None;
    double seconds = 0;  // on the worker's clock
    std::optional<std::uint64_t> serial;
    std::chrono::system_clock::time_point finished;
};

// The board log's object: time, port, uid, file, sha256, result, failure, duration, serial. A
// text that is not valid UTF-8 (a file name) has its invalid bytes written as \xNN.
nlohmann::ordered_json LogObject(const BoardReport& report, const Job& job);
// "verify at 0x0800070D: wrote 79, read 78": `step`, the address where there is one, and why.
std::string DescribeFailure(std::string_view step, const device::Result& result);

// What a worker is doing; the front end words it.
enum class WorkerState {
    WaitingForPort,   // the port is not there (a loop waits for it)
    PortRefused,      // it is there but would not open; `text` says why; tried again
    WaitingForBoard,  // connection attempts until a boot loader answers
    Programming,      // the board's job is under way
    ReadUnprotect,    // lifting read protection, which erases the flash
    WriteUnprotect,
    RemoveBoard,  // the board passed or failed in its boot loader: waiting for it to go
};

struct WorkerEvent {
    enum Kind {
        State,     // `state` (and `text`)
        Plan,      // `phases`: what the board's job will do, before its first Progress
        Progress,  // `progress` of the board under way: {phase, done, total} of that phase
        Board,     // `report`: a board's result, after it went to the records
        Problem,   // `problem` and `text`: a failure that belongs to no board
        Finished,  // the worker has ended; nothing comes after it
    };
    enum class ProblemKind {
        Port,     // the port is missing or would not open (without a loop the worker ends)
        Records,  // the log or the serial numbers could not be kept: the run stops
    };
    std::size_t worker = 0;  // the index the worker was made with
    Kind kind = State;
    WorkerState state = WorkerState::WaitingForBoard;
    ProblemKind problem = ProblemKind::Port;
    std::string text;
    std::vector<device::PlannedPhase> phases;
    device::Progress progress;
    BoardReport report;
};

// Where the workers' events go: called from their threads.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void Post(WorkerEvent event) = 0;
};

// ---- Records ----------------------------------------------------------------------------------
// Where each board's result is kept, before the front end hears of it.
class BoardRecords {
public:
    virtual ~BoardRecords() = default;
    // Throws Error when the result cannot be kept: the run then stops.
    virtual void Record(const BoardReport& report, const Job& job) = 0;
};

// The serial numbers of a run. A number is reserved before it goes to a board, so that a run
// killed at any moment never gives a number twice.
class SerialNumbers {
public:
    virtual ~SerialNumbers() = default;
    // Takes the next number. Throws Error when it cannot be kept.
    virtual std::uint64_t Reserve() = 0;
    // A reserved number that no board got (the run ended before its board passed).
    virtual void GiveBack(std::uint64_t number) = 0;
};

// One JSON object (LogObject) a line, appended. Each line goes out in one write(2) on a
// descriptor opened with O_APPEND and is then flushed to the disk, so that other runs appending
// to the same file and a crash at any moment leave every earlier line whole.
class BoardLog final : public BoardRecords {
public:
    // What flushes a line to the disk: fdatasync(2) unless a test puts another in its place; 0
    // on success, else -1 with errno set.
    using SyncFunction = std::function<int(int fd)>;

    // Throws Error when `path` cannot be opened for appending, or is not a regular file, or is a
    // symbolic link the kernel would not follow for this user.
    explicit BoardLog(const std::string& path, SyncFunction sync = {});
    ~BoardLog() override;
    BoardLog(const BoardLog&) = delete;
    BoardLog& operator=(const BoardLog&) = delete;

    const std::string& Path() const { return path_; }
    // Throws Error when the line cannot be written whole or flushed.
    void Append(const nlohmann::ordered_json& object);
    void Record(const BoardReport& report, const Job& job) override;

private:
    std::string path_;
    int fd_ = -1;
    SyncFunction sync_;
};

// The next serial number, kept in a state file ({"next": N}). A number is reserved (the file
// already holds the one after it, replaced atomically and flushed) before it goes to a board; a
// number whose board failed is reused by the next board of the same worker, so that only passes
// count. A lock file beside the state file keeps runs that share it apart.
class SerialCounter final : public SerialNumbers {
public:
    // `start` is the first number when the state file does not exist yet. Throws Error when the
    // state file exists but cannot be read.
    SerialCounter(std::string statePath, std::uint64_t start);

    // The state file beside a log file.
    static std::string StatePathFor(const std::string& logPath);
    // The next number a state file holds; nullopt when it does not exist yet. Throws Error when
    // it cannot be read.
    static std::optional<std::uint64_t> Stored(const std::string& statePath);

    const std::string& Path() const { return path_; }
    // The number the next reservation would give (read from the file).
    std::uint64_t Peek() const;
    std::uint64_t Reserve() override;
    // Handed back only when nothing was reserved after it.
    void GiveBack(std::uint64_t number) override;

private:
    std::uint64_t ReadLocked() const;
    void WriteLocked(std::uint64_t next) const;

    std::string path_;
    std::uint64_t start_;
    mutable std::mutex mutex_;
};

// ---- What a worker runs on --------------------------------------------------------------------
// The port of one worker: the product opens a serial device, tests put an in-memory line to the
// chip model in its place.
class PortAccess {
public:
    virtual ~PortAccess() = default;
    // Whether the port's device is there now.
    virtual bool Present() = 0;
    // Opens the port at `baud`: empty when it is open, else why not.
    virtual std::string Open(unsigned baud) = 0;
    virtual void Close() = 0;
    // The open port's line, from a successful Open until Close.
    virtual LinkTransport& Line() = 0;
};

// A serial device by its path. `open` opens `port` and returns empty, or the reason in the front
// end's words; without it the port's own reason is used.
class SerialPortAccess final : public PortAccess {
public:
    using OpenFunction =
        std::function<std::string(SerialPort& port, const std::string& path, unsigned baud)>;
    explicit SerialPortAccess(std::string path, OpenFunction open = {});

    const std::string& Path() const { return path_; }
    bool Present() override;
    std::string Open(unsigned baud) override;
    void Close() override;
    LinkTransport& Line() override { return port_; }

private:
    std::string path_;
    OpenFunction open_;
    SerialPort port_;
};

class Run;

// The time of one worker: its pauses between polls and the boards' durations. Tests give a
// worker the virtual clock of its in-memory line.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() = 0;
    // Waits until `until`, or less when `run` is asked to stop: then true.
    virtual bool WaitUntil(TimePoint until, Run& run) = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(TimePoint until, Run& run) override;
};

// Starts the user program through `mode`'s lines: the boot line released, then the reset line
// pulsed. Empty on success; otherwise what failed: "the reset mode has no reset line to start the
// program", or the line change that was refused and why ("clear DTR: Inappropriate ioctl for
// device").
std::string StartProgram(LinkTransport& line, ResetMode mode);

// ---- The run ----------------------------------------------------------------------------------
// What the workers of one run share. `records` and `serials` may be null (no log; no serial
// numbers, which a job with `serial` needs); each must outlive the workers.
class Run {
public:
    Run(const Job& job, RunEvents& events, BoardRecords* records, SerialNumbers* serials);

    const Job& job;
    RunEvents& events;
    BoardRecords* records;
    SerialNumbers* serials;

    // Ends the run after the boards under way.
    void RequestStop();
    bool Stopping() const { return stop_.load(); }
    // Waits until `until` on the steady clock, returning early (true) when a stop is requested.
    bool WaitStopUntil(std::chrono::steady_clock::time_point until);

    bool AlreadyPassed(const std::string& uid) const;
    void MarkPassed(const std::string& uid);

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::set<std::string> passed_;
};

// One port's worker: board after board on its own port, link and session.
class Worker {
public:
    // `index` goes into every event; `name` is the port as the reports name it. `clock` (which
    // must outlive the worker) null: a SteadyClock of the worker's own.
    Worker(Run& run, std::size_t index, std::string name, std::unique_ptr<PortAccess> port,
           Clock* clock = nullptr);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Start();
    void Join();
    // Stops the board under way between blocks; the worker then ends.
    void CancelNow() { cancel_.Cancel(); }
    const std::string& Name() const { return name_; }

private:
    class Sink : public device::ProgressSink, public device::JobSink {
    public:
        explicit Sink(Worker& worker) : worker_(worker) {}
        void OnProgress(const device::Progress& event) override;
        void OnJobEvent(const device::JobEvent& event) override;

    private:
        Worker& worker_;
    };

    void Main();
    void Loop();
    void PostState(WorkerState state, std::string text = {});
    void PostProblem(WorkerEvent::ProblemKind problem, std::string text);
    bool Pause(std::chrono::milliseconds d);
    bool LineGone();
    void ClosePort();
    // Opens the port, waiting for it to appear in a loop; false when the run stops first.
    bool EnsureOpen();
    enum class Arrival { Board, NoAnswer, Gone, Stopped };
    // Connection attempts until the boot loader answers.
    Arrival WaitForArrival();
    // Until the board's boot loader stops answering or the port goes away.
    void WaitForRemoval();
    // The board's whole job; nullopt when it turned out to be the last board, still in place.
    std::optional<BoardReport> Board();
    std::optional<BoardReport> BoardSteps(BoardReport& report);
    // The device core's job on the board, with the image and `extra`, as the session knows it.
    device::Result RunJob(std::vector<device::Segment> extra, bool writeFlash);
    // The board's end: records, then the event; whatever happened before it.
    void Finish(BoardReport& report);

    Run& run_;
    std::size_t index_;
    std::string name_;
    std::unique_ptr<PortAccess> port_;
    SteadyClock steady_;
    Clock& clock_;
    bool open_ = false;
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

}  // namespace production
