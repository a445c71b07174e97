// The production runner: board after board on one port, one worker thread per port, each board's
// whole job on the device core, the board log and the serial numbers. It knows no front end: what
// happens reaches the front end as typed events, and the only texts it makes are the log's.
//
// Offers: Job (what every board of a run gets); Run (what the workers of one run share); Worker
// (one port's thread); WorkerEvent, posted to a RunEvents; the records a run keeps (BoardRecords,
// written by BoardLog and StoreRecords; SerialNumbers, drawn by StoreRecords from a pool in the
// record store; LatestRecords, which reads them back); what a worker runs on (PortAccess,
// with SerialPortAccess for a device and DiscoveredPortAccess for a port chosen from discovery;
// Clock, with SteadyClock); and the pieces those are made of
// (SerialFormat and SerialBytes, Hex and HexBytes, Sha256Hex and FileSha256, LogLine,
// DescribeFailure,
// StartProgram). Failures of the run itself (a file, the log, the record store) are thrown as
// Error.
// Called by: the command line's `program`, the window's production pane, the tests.
//
// What a front end does, in this order: builds a Job; opens its records (a BoardLog, a
// StoreRecords, or records of its own); makes a Run over the Job, its RunEvents and the records;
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

#include "device/device.h"
#include "images/images.h"
#include "production/store/record_store.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace production::per_board {
struct BoardFacts;
}

namespace production {

// A failure of the run itself rather than of a board: a file that cannot be read, a log or a
// record store that cannot be kept. The text says what failed and where.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The record store could not be opened, or was lost for longer than the run waits for it.
class StoreFailure : public Error {
public:
    using Error::Error;
};
// A reason that holds for every board after this one (the serial pool is used up): the board
// fails before anything is written to it, and the run stops.
class RunEnds : public Error {
public:
    using Error::Error;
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

// ---- Hexadecimal ------------------------------------------------------------------------------
// As the reports and the command line write it, in capitals: "0x20001000" for 8 digits; "1F"
// without the prefix.
std::string Hex(std::uint64_t value, int digits = 8, bool prefix = true);
// Bytes as two digits each, `gap` between them: "AA 55 16 E9"; a unique ID without a gap.
std::string HexBytes(std::span<const std::uint8_t> bytes, std::string_view gap = " ");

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
    // The option bytes a board gets: the run's fields changed on those it has, or a whole area in
    // one layout; neither: they are left alone. A board whose line cannot take them fails before
    // anything is sent to it.
    std::optional<OptionChange> optionChange;
    std::optional<OptionImage> optionBytes;
    struct Serial {
        std::uint32_t address = 0;
        SerialFormat format;
    };
    std::optional<Serial> serial;  // written in the same erase as the image; needs SerialNumbers
    std::string station;           // the station's name, for the records and the per-board program
    // Skip a board that passed with this firmware in any earlier run the records know of.
    bool skipKnown = false;
    // The line's own program, run for each board before anything is erased; its bytes are
    // written in the same erase as the image.
    struct PerBoard {
        std::string command;  // through /bin/sh -c
        std::chrono::milliseconds timeout{10000};
    };
    std::optional<PerBoard> perBoard;
    // The line's program after a board passed (a label printer, a functional test), with the
    // board's record on standard input; its failure fails the board ("pass, after-pass failed").
    std::optional<PerBoard> afterPass;
    // The lot (work order) every record names; with `quantity`, the run ends once the lot has
    // that many passed boards, counted across the stations of the store.
    std::string lot;
    std::optional<std::int64_t> quantity;
};

// ---- What a front end asks for -----------------------------------------------------------------
// A run as the user gave it, in the user's own terms. Both front ends only fill one in; PrepareJob
// checks it and makes the Job, so that they take and refuse the same runs for the same reasons.
struct JobRequest {
    std::string file;                            // HEX, S-record, ELF or raw binary
    std::optional<std::uint32_t> binaryAddress;  // where a raw binary goes; none: the flash
    unsigned baud = 115200;
    ResetMode resetMode = NoLineControl;
    std::optional<std::chrono::milliseconds> connectTimeout;
    bool loop = false;
    bool again = false;
    bool go = false;
    bool resetAfter = false;
    // The option bytes every board gets: the fields of a `key = value` file changed, or the whole
    // bytes as given; neither: they are left alone.
    std::string optionsFile;
    std::optional<OptionImage> optionBytes;
    bool lockForever = false;  // the user's yes to read protection level 2, which nothing undoes
    std::string station;       // empty: the host name
    bool skipKnown = false;
    std::string perBoard;                   // the per-board program; empty: none
    std::optional<double> perBoardTimeout;  // seconds; none: 10
    // The serial number's fields as typed, when the user asked for one.
    struct Serial {
        std::string at;
        std::string start;  // the pool's first and last numbers, when it is new
        std::string end;
        std::string format = "u32le";
    };
    std::optional<Serial> serial;
    bool newSerial = false;                  // a board that had a number gets a new one
    std::string afterPass;                   // the program after a pass; empty: none
    std::optional<double> afterPassTimeout;  // seconds; none: 10
    std::string lot;                         // empty: none
    std::optional<std::int64_t> quantity;    // the lot's passed boards that end the run
};

// The field of a request that a refusal is about.
enum class RequestField {
    File,
    Go,
    ResetAfter,
    OptionsFile,
    OptionBytes,
    LockForever,
    PerBoardTimeout,
    AfterPassTimeout,
    Quantity,
    SerialAt,
    SerialStart,
    SerialEnd,
    SerialFormat,
    NewSerial,
};
// The field's key: "serial-at", "per-board-timeout", ...
std::string_view FieldKey(RequestField field);

// A request that cannot be run. Its text names fields by their keys in braces ("{serial-end}
// lies before {serial-start}"); each front end names them its own way with Describe.
class RequestError : public Error {
public:
    RequestError(RequestField field, std::string reason);
    RequestField Field() const { return field_; }
    std::string Describe(const std::function<std::string(RequestField)>& name) const;

private:
    RequestField field_;
    std::string reason_;
};

// What a request becomes: the job, and the bounds of a serial pool that is new.
struct PreparedJob {
    Job job;
    std::optional<std::uint64_t> serialStart, serialEnd;
};
// Reads the firmware file and the options file and checks every field against the others (the
// serial number in the flash, beside the image and within its format). Throws RequestError.
PreparedJob PrepareJob(const JobRequest& request);

// ---- Reports and events -----------------------------------------------------------------------
// A board's result, named as the record store names it (whose records also know an unfinished
// board, which no report is). Untouched: the board was left as it came, nothing written to it,
// because its record could not be kept (the record store was lost) or its lot is complete; it is
// no failed board.
enum class BoardResult { Pass, Fail, Skip, Untouched };

// One board's result.
struct BoardReport {
    std::string port;  // the worker's name for its port
    BoardResult outcome = BoardResult::Fail;
    std::string uid;      // hex digits; empty when it could not be read
    std::string failure;  // Fail: "verify at 0x0800070D: wrote 79, read 78"
    // Fail: what the device core said (None for a failure of the job's own, such as an image
    // larger than the chip's flash).
    device::ErrorKind kind = device::ErrorKind::None;
    double seconds = 0;  // on the worker's clock
    std::optional<std::uint64_t> serial;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point finished;
    // Fail: the step that failed ("verify", "erase", "per-board", ...).
    std::string step;
    std::optional<std::uint32_t> address;  // Fail: where, when the failure has an address
    // What the per-board program had written, and its note.
    struct BoardWrite {
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::string sha256;
    };
    std::vector<BoardWrite> writes;
    std::string note;
    std::int64_t recordId = 0;  // BoardRecords::Begin's, for the records that keep one
    // The image and the serial number were written and verified: the number is on the board,
    // whatever came after (an after-pass program that failed).
    bool programmed = false;
};

// The board log's line: one JSON object (time, port, uid, file, sha256, result, failure,
// duration, serial) without its line end. A text that is not valid UTF-8 (a file name) has its
// invalid bytes written as \xNN.
std::string LogLine(const BoardReport& report, const Job& job);
// Why a core operation failed, in words: "wrote 79, read 78", "the port went away ...".
std::string FailureReason(const device::Result& result);
// Where a core operation failed: the first differing byte of a verify, else the command's address.
std::optional<std::uint32_t> FailureAddress(const device::Result& result);
// "verify at 0x0800070D: wrote 79, read 78": `step`, the address where there is one, and why.
std::string DescribeFailure(std::string_view step, const device::Result& result);

// What a worker is doing; the front end words it.
enum class WorkerState {
    WaitingForPort,   // the port is not there (a loop waits for it)
    PortRefused,      // it is there but would not open; `text` says why; tried again
    PortReplaced,     // its name now leads to another device, left alone; `text` says which
    WaitingForBoard,  // connection attempts until a boot loader answers
    Programming,      // the board's job is under way
    ReadUnprotect,    // lifting read protection, which erases the flash
    WriteUnprotect,
    RemoveBoard,  // the board passed or failed in its boot loader: waiting for it to go
    // The record store is lost and waited for; `waited` and `budget` say how long.
    WaitingForStore,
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
        Store,    // the record store was lost for too long: the run stops
    };
    std::size_t worker = 0;  // the index the worker was made with
    Kind kind = State;
    WorkerState state = WorkerState::WaitingForBoard;
    ProblemKind problem = ProblemKind::Port;
    std::string text;
    std::chrono::milliseconds waited{0}, budget{0};  // WaitingForStore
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
    // Before anything is written to the board (its unique ID may still be unknown): a trace of
    // it, so that no board is programmed without one. May set `report.recordId`. Throws Error:
    // the board is left alone and the run stops.
    virtual void Begin(BoardReport& report, const Job& job)
    {
        (void)report;
        (void)job;
    }
    // Throws Error when the result cannot be kept: the run then stops.
    virtual void Record(const BoardReport& report, const Job& job) = 0;
    // Whether the board passed with the job's firmware in an earlier run (Job::skipKnown).
    virtual bool PassedBefore(const std::string& uid, const Job& job)
    {
        (void)uid;
        (void)job;
        return false;
    }
    // The passed boards of the job's lot, across every station the records know.
    virtual std::int64_t LotPassed(const Job& job)
    {
        (void)job;
        return 0;
    }
};

// The serial numbers of a run. A number is reserved before it goes to a board, so that a run
// killed at any moment never gives a number twice; it is used when its board passes and void
// when it fails.
class SerialNumbers {
public:
    virtual ~SerialNumbers() = default;
    // The store's own: a number, and whether the board had it before (a reworked board keeps
    // its number).
    using Reservation = store::Reservation;
    // A number for the board `uid`. Throws RunEnds when there is none left, Error when it
    // cannot be kept.
    virtual Reservation Reserve(const std::string& uid) = 0;
    virtual void Used(std::uint64_t number) = 0;
    // `reason`: why its board failed.
    virtual void Void(std::uint64_t number, const std::string& reason) = 0;
};

// One JSON object (LogLine) a line, appended. Each line goes out in one write(2) on a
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
    // `line`: one line's text, without its line end.
    void Append(std::string line);
    void Record(const BoardReport& report, const Job& job) override;

private:
    std::string path_;
    int fd_ = -1;
    SyncFunction sync_;
};

// ---- What a worker runs on --------------------------------------------------------------------
// The port of one worker: the product opens a serial device, tests put an in-memory line to the
// chip model in its place.
class PortAccess {
public:
    virtual ~PortAccess() = default;
    // Whether the port's device is there now.
    virtual bool Present() = 0;
    // After Present() said true: why what is there now is not the device the port was chosen
    // as (empty when it is, or when the port cannot tell). It is then not opened.
    virtual std::string Replaced() { return {}; }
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

// A port that discovery listed when it was chosen, reopened only while discovery lists it again
// by the identity it was chosen by: a virtual chip by its announcement in the user's own folder
// (at the path the announcement names now), an adapter by its by-id link, a port without either
// by its device path with the same adapter facts. A name that now leads elsewhere is left alone,
// and a device that changes while it is opened is closed again before it is used.
class DiscoveredPortAccess final : public PortAccess {
public:
    using ListFunction = std::function<std::vector<PortInfo>()>;
    // `list`: ListSerialPorts unless a test puts another in its place.
    explicit DiscoveredPortAccess(PortInfo chosen, SerialPortAccess::OpenFunction open = {},
                                  ListFunction list = {});

    bool Present() override;
    std::string Replaced() override { return replaced_; }
    std::string Open(unsigned baud) override;
    void Close() override;
    LinkTransport& Line() override { return port_; }

private:
    // The chosen port as discovery lists it now, if it does.
    std::optional<PortInfo> Find();

    PortInfo chosen_;
    SerialPortAccess::OpenFunction open_;
    ListFunction list_;
    std::string replaced_;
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
    // What a board gets beside the image (its serial number, the per-board program's bytes),
    // once it is known who it is; `done` when it ends before its job: `ended` is its result
    // (failed, skipped) or none (the last board, still in place).
    struct BoardPlan {
        std::vector<device::Segment> extra;
        bool done = false;
        std::optional<BoardReport> ended;
    };
    BoardPlan PlanBoard(BoardReport& report);
    // What the line's programs are told of the board.
    per_board::BoardFacts FactsOf(const BoardReport& report);
    // The board's job on the chip, then the start of its program.
    std::optional<BoardReport> RunBoard(BoardReport& report, BoardPlan plan);
    // The device core's job on the board, with the image and `extra`, as the session knows it.
    device::Result ProgramChip(std::vector<device::Segment> extra, bool writeFlash);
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

    std::optional<SerialNumbers::Reservation> heldSerial_;  // the board under way's
    std::string lastUid_;                                   // the last board this worker reported
    // Whether the last board was seen to go since it was reported; until then a board that
    // answers with its unique ID (or read-protected, unreadable) is that board, still in place.
    bool removalSeen_ = true;
    bool inBootLoader_ = false;  // the last board was left in its boot loader
    Clock::TimePoint start_{};   // the board under way's
    bool readyForRemoval_ = false;
};

// Called on a worker's thread between tries of a lost record store (StoreRecords does): the
// worker posts WaitingForStore. On any other thread it does nothing.
void NoticeStoreWait(std::chrono::milliseconds waited, std::chrono::milliseconds budget);

// ---- The record store ---------------------------------------------------------------------
// The run's records and serial numbers in a record store (SQLite for one station, PostgreSQL for
// a line): each worker's calls go over a connection of their own; a store lost mid-run is tried
// again with backoff for `retry`, after which every call fails at once with StoreFailure.
class StoreRecords final : public BoardRecords, public SerialNumbers {
public:
    struct Settings {
        std::string url;       // as --db takes it; empty: the default store
        std::string password;  // PostgreSQL's, when it came apart from the URL
        std::string station;   // in every record
        std::string pool = "default";
        bool newSerial = false;  // a board that had a number gets a new one
        // More than 1: the station takes its numbers from the pool this many at a time, so that
        // each station's numbers run together; what is left of a block at the end is void.
        std::uint64_t block = 1;
        std::chrono::milliseconds retry{30000};
        store::RetryClock clock = store::RetryClock::Steady();
    };
    // Opens the store (creating or migrating its schema). Throws StoreFailure naming the store
    // and the reason.
    explicit StoreRecords(Settings settings);
    ~StoreRecords() override;
    StoreRecords(const StoreRecords&) = delete;
    StoreRecords& operator=(const StoreRecords&) = delete;

    // The store as it may be printed (a password as ***).
    const std::string& Display() const;
    // The pool, created when `first` is given and it does not exist yet. Throws Error when it
    // disagrees with `first` or `last`, or is missing without `first`; StoreFailure when the
    // store is lost.
    void UsePool(std::optional<std::uint64_t> first, std::optional<std::uint64_t> last);

    void Begin(BoardReport& report, const Job& job) override;
    void Record(const BoardReport& report, const Job& job) override;
    // The last resort of a run that is given up: every board begun and not yet recorded is
    // recorded as failed, kind "interrupted", trying the store for `budget` at most. Records that
    // come after StopRecording (which Interrupt implies) are not written. Any thread.
    void StopRecording();
    void Interrupt(std::chrono::milliseconds budget);
    bool PassedBefore(const std::string& uid, const Job& job) override;
    std::int64_t LotPassed(const Job& job) override;
    Reservation Reserve(const std::string& uid) override;
    void Used(std::uint64_t number) override;
    void Void(std::uint64_t number, const std::string& reason) override;
    // From any thread: a wait for a lost store ends within a quarter second (its call throws
    // StoreFailure), and no call waits any more.
    void Cancel();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Kills the process groups of the per-board programs running now. Async-signal-safe.
void KillPerBoardPrograms();

// ---- Reading the records back ----------------------------------------------------------------
// A board as the record store keeps it, for a front end to show.
struct StoredBoard {
    std::int64_t timeMs = 0;  // when it ended (begun, while unfinished): ms since the epoch, UTC
    std::string port;
    std::string uid;
    std::optional<std::uint64_t> serial;
    std::optional<BoardResult> outcome;  // none: unfinished
    std::string failure;
    std::string note;  // the per-board program's
};

// Whether the store `url` (as StoreRecords::Settings::url) is there to be read without being
// made: a SQLite file that exists, or a server's database, which only a connection can tell.
bool StoreExists(const std::string& url);

// The latest records of a station, over a connection of its own, made at the first Read.
// One thread at a time.
class LatestRecords {
public:
    explicit LatestRecords(std::string url);  // as StoreRecords::Settings::url
    ~LatestRecords();
    LatestRecords(const LatestRecords&) = delete;
    LatestRecords& operator=(const LatestRecords&) = delete;
    // The last `count` boards of `station`, oldest first. Throws StoreFailure when the store
    // cannot be read; the next Read connects again.
    std::vector<StoredBoard> Read(const std::string& station, int count);
    // The passed boards of `lot` at every station. Throws as Read does.
    std::int64_t LotPassed(const std::string& lot);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- The station's live state -------------------------------------------------------------
// What each port of a running station is doing, kept in the record store's row for the station
// (the line's live page reads it): the state of every port with its phase and percentage, the
// last result and its reason, the unique ID and serial of the board under way, the firmware, when
// the run began, and a heartbeat every two seconds. It stands between the workers and the front
// end's events, records and serial numbers, passing everything on unchanged; the row is written
// by a thread of its own over its own connection, so a slow or lost store never holds a worker
// (a lost store is tried again at the next beat).
class LiveState final : public RunEvents, public BoardRecords, public SerialNumbers {
public:
    // `events`, `records` and `serials` (which may be null) are what the run would use without
    // it; they must outlive it. `url` as StoreRecords::Settings takes it.
    LiveState(std::string url, const Job& job, std::vector<std::string> ports, RunEvents& events,
              BoardRecords& records, SerialNumbers* serials);
    // Writes the row once more, marked as ended.
    ~LiveState() override;
    LiveState(const LiveState&) = delete;
    LiveState& operator=(const LiveState&) = delete;

    void Post(WorkerEvent event) override;
    void Begin(BoardReport& report, const Job& job) override;
    void Record(const BoardReport& report, const Job& job) override;
    bool PassedBefore(const std::string& uid, const Job& job) override;
    std::int64_t LotPassed(const Job& job) override;
    Reservation Reserve(const std::string& uid) override;
    void Used(std::uint64_t number) override;
    void Void(std::uint64_t number, const std::string& reason) override;

    // The ports as the row holds them now (a JSON array), for tests.
    std::string PortsJson() const;

    static constexpr std::chrono::milliseconds kHeartbeat{2000};
    // Changes are written together at most this often: a run's progress events come by the
    // hundred a second.
    static constexpr std::chrono::milliseconds kCoalesce{300};

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace production
