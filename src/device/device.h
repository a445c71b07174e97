// The device core: one session with the chip's boot loader over one IspLink, for every front end.
//
// Offers: Session (connect, device information, unprotect, erase, write with verify, read, option
// bytes, Go, the protect commands), each returning a typed Result, and keeping what it learned of
// the chip; Progress events through a ProgressSink; CancelToken; what every front end needs to
// know of the chip lines (the chip table, one row per product ID, and the flash geometry built
// from a row: chips.h); and the whole programming job (PlanJob, RunJob) with its JobEvents.
// Called by: the window's device operations, the command line and its production runner, tests.
// The core knows no front end: it has no texts, no percentages and no control ids.
// Threads: a Session and its link belong to the thread that calls it, one call at a time. The
// sink is called synchronously on that thread, before the operation goes on. CancelToken::Cancel
// may be called from any thread and from a signal handler.
//
// Progress, in the order the events come:
//   Connect            {Connect, 0, 1}, then {Connect, 1, 1} once the boot loader answered.
//   ConnectUntil       {Connect, 0, 0}, {Connect, k, 0} after each failed attempt k, and
//                      {Connect, k, k} when attempt k succeeded (total 0: open-ended).
//   Unprotect          {Unprotect, 0, 1}, {Unprotect, 1, 1}.
//   EraseAll           {Erase, 0, 1}, {Erase, 1, 1}; where the line refuses the global mass
//                      erase {Erase, 0, U}, {Erase, u, U} per bank or per command of pages.
//   ErasePages         {Erase, 0, P}, then {Erase, p, P} after each command (units so far).
//   Write              {Write, 0, N} and, with verify, {Verify, 0, N}; then per block of up to
//                      256 bytes {Write, b, N} once the boot loader took it and, with verify,
//                      {Verify, b, N} once it read back equal (b: bytes done so far).
//   Read               {Read, 0, N}, then {Read, b, N} after each block.
//   WriteOptionBytes   {Options, 0, N}, {Options, N, N} once written and, with verify, equal
//                      (N: the bytes of the line's option area).
//   WriteProtect,      {Options, 0, 1}, {Options, 1, 1}.
//   ReadoutProtect
//   Go                 {Go, 0, 1}, {Go, 1, 1}.
// A successful operation's last event has done == total; a failed one sends nothing after the
// last unit that succeeded. Sync, Resync and ReadDeviceInfo send no events. The job's own events
// are described with RunJob below.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "device/chips.h"
#include "options/options.h"
#include "protocol/protocol.h"

namespace device {

// ---- Results ----------------------------------------------------------------------------------
enum class ErrorKind {
    None,              // it succeeded
    NoAnswer,          // the boot loader did not answer within the window
    Nack,              // the boot loader refused a frame
    ShortReply,        // the reply began but stopped short
    Malformed,         // the reply came whole but is not what the command answers
    VerifyDifference,  // a block read back differs from what was written
    LineGone,          // the port went away or is not open
    Cancelled,         // the token was cancelled; nothing was sent after that
    BadRequest,        // the caller asked for something the commands cannot carry
};

// A stable lower-case name for logs and JSON ("no-answer", "nack", ...).
const char* KindName(ErrorKind kind);

struct Difference {
    std::uint32_t address = 0;  // the first byte that differs
    std::uint8_t wrote = 0;
    std::uint8_t read = 0;
};

// The phase an operation's commands belong to; progress events name the same.
enum class Phase { Connect, Unprotect, Erase, Write, Verify, Options, Go, Read };

// A stable lower-case name for logs and JSON ("connect", "write", ...).
const char* PhaseName(Phase phase);

struct [[nodiscard]] Result {
    ErrorKind kind = ErrorKind::None;
    // Where it failed. In a job: Verify only when a read-back came back different or could not
    // be made while the line was there; a line that went away mid-block fails the Write.
    Phase phase = Phase::Connect;
    std::uint8_t command = 0;              // the command that failed; kSync for a synchronisation
    std::optional<std::uint32_t> address;  // the address that command carried, where it has one
    int frame = 0;                         // link level: which frame of the command failed
    std::size_t received = 0;              // link level: reply bytes that had come
    Difference difference;                 // VerifyDifference only
    // Units done: bytes written or read, pages erased, connection attempts. On a failure, those
    // before the unit that failed (for ErasePages the failed command began at pages[done]).
    std::uint64_t done = 0;

    bool ok() const { return kind == ErrorKind::None; }
    explicit operator bool() const { return ok(); }
};

// ---- Progress ---------------------------------------------------------------------------------
struct Progress {
    Phase phase = Phase::Connect;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: not known in advance
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void OnProgress(const Progress& event) = 0;
};

// A sink over a function, for front ends that need no class of their own.
class FunctionSink : public ProgressSink {
public:
    explicit FunctionSink(std::function<void(const Progress&)> f) : f_(std::move(f)) {}
    void OnProgress(const Progress& event) override { f_(event); }

private:
    std::function<void(const Progress&)> f_;
};

// Checked between blocks, between erase commands and between connection attempts; a command
// already on the wire always runs to its end, so the link stays usable after a cancel.
class CancelToken {
public:
    void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    void Reset() { cancelled_.store(false, std::memory_order_relaxed); }
    bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "Cancel must be signal-safe");
    std::atomic<bool> cancelled_{false};
};

// ---- The chip lines ---------------------------------------------------------------------------
using FlashSizeWord = std::array<std::uint8_t, 4>;
inline constexpr std::size_t kUniqueIdBytes = 12;  // 96 bits
inline constexpr std::size_t kBlockSize = 256;     // the most one Read or Write Memory carries
inline constexpr std::size_t kPagesPerEraseCommand = 16;

// The flash size in bytes from the flash-size word (KiB, little-endian, in its low half-word);
// nullopt when the word is blank (0x0000 or 0xFFFF).
std::optional<std::uint32_t> FlashSize(const FlashSizeWord& word);
// The addresses of a row's option area, window by window; empty when the row gives no address
// or its layout has no codec.
std::vector<AddressRange> OptionArea(const ChipRow& row);
// Where the three 32-bit words of a row's unique ID lie: contiguous on most lines, at +0, +4 and
// +0x14 on the lines with the word32 layouts.
std::array<std::uint32_t, 3> UniqueIdWords(const ChipRow& row);
// How long a chip may take to acknowledge the erase of `bytes` in `units` units: the worst case
// of the slowest line (about 32 ms a KiB, 128 KiB sectors in 4 s) with a margin, so that neither
// a large sector is cut short nor a dead line held for the longest window there is.
std::chrono::milliseconds EraseWindow(std::uint64_t bytes, std::uint64_t units);
// The write-protected units that `area` of `row`'s layout names: those of a sector layout only
// where the line has the sector; nullopt where the layout places none that is known.
std::optional<std::vector<std::uint32_t>> ProtectedUnitsOf(const ChipRow& row,
                                                           std::span<const std::uint8_t> area);

// What the device information found. The sequence stops at the first command that fails, so
// each group says whether it was read; the fields of a group that was not read are zero.
struct DeviceInfo {
    // Get
    bool commandsRead = false;
    bool commandsClosed = false;  // the reply ended with ACK; the version is trusted only then
    std::uint8_t bootLoaderVersion = 0;  // high nibble major, low nibble minor
    std::vector<std::uint8_t> commands;  // the command codes the boot loader lists
    // Get Version and Read Protection Status
    bool protectionRead = false;
    std::array<std::uint8_t, 2> protectionBytes{};
    bool readProtected = false;  // both protection bytes 0x01
    // Get ID
    bool productIdRead = false;
    std::uint16_t productId = 0;
    // Read Memory, at the addresses of the product ID's row
    bool optionBytesRead = false;
    std::vector<std::uint8_t> optionArea;  // the line's option area, its windows one after another
    bool writeProtected = false;           // some unit protected by the option bytes
    bool uniqueIdRead = false;
    std::vector<std::uint8_t> uniqueId;
    bool flashSizeRead = false;
    FlashSizeWord flashSizeWord{};
};

// ---- The session ------------------------------------------------------------------------------
enum class Protection { Read, Write };

// What a session learned of its chip from the last device information it read.
// Learned at connect: the product ID picks the row, the flash-size register cuts its geometry,
// and Get's command list gives the erase command (the row only cross-checks it).
struct ChipFacts {
    bool known = false;  // ReadDeviceInfo has run on this session
    DeviceInfo info;     // as the last ReadDeviceInfo left it, whether or not it read it all
    const ChipRow* row = nullptr;        // nullptr: no row knows the product ID
    const OptionCodec* codec = nullptr;  // the row's option layout's
    // Bytes: the flash-size register's, or the row's largest where it could not be read.
    std::optional<std::uint32_t> flashSize;
    bool flashSizeFromRow = false;
    Geometry geometry;                         // Known() once the row and the size are
    std::optional<std::uint8_t> eraseCommand;  // 0x43 or 0x44 as Get listed it
    bool eraseCommandDisagrees = false;        // the row names the other one

    std::uint32_t FlashBase() const { return row ? row->flashBase : CommonFlashBase(); }
    // [address, address + length) lies in the flash or in the RAM the boot loader leaves free;
    // always true on a chip no row knows, where the chip alone decides.
    bool Reachable(std::uint32_t address, std::uint64_t length) const;
    // The boot loader erases with Erase (0x43), whose page numbers are one byte.
    bool EraseCommandShort() const
    {
        return eraseCommand ? *eraseCommand == CmdErase
                            : row && row->eraseCommand && *row->eraseCommand == CmdErase;
    }
    // The write-protected units the option bytes name, those of a sector layout only where the
    // line has the sector; nullopt where they were not read or the layout places none.
    std::optional<std::vector<std::uint32_t>> ProtectedUnits() const;
    // The last unit Write Protect may name on this line (sectors, or page groups as the layout
    // counts them); nullopt where the line does not say, and the chip alone decides.
    std::optional<std::uint32_t> LastProtectionUnit() const;
    // "unknown product ID 0x0NNN" where no row knows the chip, else empty.
    std::string Unknown() const;
    // The option area as read with `change` applied, through the row's codec; nullopt with
    // `error` set, and nothing to send, where the chip is unknown, its layout is not modelled
    // field by field, the area was not read, or a value does not fit the line.
    std::optional<OptionImage> ChangedOptions(const OptionChange& change, std::string& error) const;
    // Whether `change` can be made on this chip: as ChangedOptions, but where read protection
    // hid the area, on blank bytes (what the job will find once it lifted the protection).
    bool OptionChangeFits(const OptionChange& change, std::string& error) const;
    // Why option bytes cannot be written as a block on this chip; empty where they can.
    std::string OptionsNotWritable() const;
};

class Session {
public:
    // `sink` and `cancel` may be null; both must outlive the session's calls.
    explicit Session(IspLink& link, ProgressSink* sink = nullptr,
                     const CancelToken* cancel = nullptr);

    // The port must be open (the front end opens it). Runs `resetMode`'s line sequence
    // (NoLineControl: none), then synchronises.
    Result Connect(ResetMode resetMode);
    // As Connect, attempt after attempt on the window's cadence, until one succeeds, the deadline
    // has passed, the token is cancelled or the line is gone. At least one attempt is made. The
    // deadline is on the line's clock (`link.Line().Now()`), which an in-memory line keeps virtual.
    Result ConnectUntil(ResetMode resetMode, std::chrono::steady_clock::time_point deadline);
    static constexpr std::chrono::milliseconds kConnectCadence{300};
    // Synchronisation alone, for a boot loader that has just restarted (after a protection command)
    // or a reset mode run by the front end.
    Result Sync();
    // Synchronisation attempt after attempt for up to kRestartWindow on the line's clock: what
    // follows every command that restarts the boot loader. Ends early when the line is gone or the
    // token is cancelled.
    Result Resync();
    // A restart after rewriting the option bytes takes a few milliseconds; a chip that has not
    // answered within this is not coming back by itself.
    static constexpr std::chrono::seconds kRestartWindow{5};

    // Get, Get Version, Get ID, then the option bytes, `uniqueIdLength` bytes of unique ID and the
    // flash-size word; stops at the first failure and returns it. `info` is filled afresh, and the
    // session keeps a copy (Chip()).
    Result ReadDeviceInfo(DeviceInfo& info, std::size_t uniqueIdLength);
    // What the last ReadDeviceInfo found; `known` is false before the first.
    const ChipFacts& Chip() const { return chip_; }
    // ReadDeviceInfo again with the unique-ID length of the last call, after a restart.
    Result RereadDeviceInfo();

    // Write Unprotect or Readout Unprotect (which also erases the flash). The chip restarts after
    // either: Sync before the next command.
    Result Unprotect(Protection which);
    // Write Protect of the listed units (sectors or page groups as the line counts them, 0 to
    // 255), and Readout Protect. The chip restarts after either: Sync before the next command.
    Result WriteProtect(const std::vector<std::uint8_t>& sectors);
    Result ReadoutProtect();

    // Erases the whole flash with the erase command Get listed; where the row refuses the global
    // mass erase, bank by bank on a two-bank line and page by page (or sector by sector) else.
    Result EraseAll();
    // Erase of the listed units (pages or sectors as the line numbers them),
    // kPagesPerEraseCommand to a command, each acknowledgement window sized to its units.
    // BadRequest for a unit the geometry does not have, or without a known row and size.
    Result ErasePages(const std::vector<std::uint32_t>& pages);
    // The units EraseAll counts in its events: 1 for a mass erase, else banks or units.
    std::uint64_t EraseAllUnits() const;
    // The erase command this session sends: Get's, else the row's, else Extended Erase.
    std::uint8_t EraseCode() const;

    // Writes `data` from `address` on in blocks of up to 256 bytes; with `verify` each block is
    // read back and compared right after it is written.
    Result Write(std::uint32_t address, std::span<const std::uint8_t> data, bool verify);
    // Reads `dest.size()` bytes from `address` on.
    Result Read(std::uint32_t address, std::span<std::uint8_t> dest);
    // A whole option area, window by window, read back and compared with `verify`. BadRequest
    // where the image is not in the row's layout, the layout is not modelled field by field
    // (OptionCodec::Writable), or the size is not the area's.
    Result WriteOptionBytes(const OptionImage& image, bool verify);

    // Starts the program at `address`; the boot loader is gone until the next reset.
    Result Go(std::uint32_t address);

    // Where events go from now on (null: nowhere); returns the sink it replaces.
    ProgressSink* SetSink(ProgressSink* sink);
    const CancelToken* Cancellation() const { return cancel_; }

private:
    // The block loop under Write and WriteOptionBytes; `verifyEvents` gives the verify its own
    // events, otherwise a verified block reports once, in `phase`.
    Result Blocks(Phase phase, std::uint32_t address, std::span<const std::uint8_t> data,
                  bool verify, bool verifyEvents);
    Result BlockLoop(Phase phase, std::uint32_t address, std::span<const std::uint8_t> data,
                     bool verify, bool verifyEvents);
    Result ReadLoop(std::uint32_t address, std::span<std::uint8_t> dest);
    Result PageErase(const std::vector<std::uint32_t>& pages, std::uint64_t base,
                     std::uint64_t total);
    Result EraseCommand(const std::vector<std::uint32_t>& units);
    Result BankByBank();
    bool EraseAllPerBank() const;
    Result OptionBlocks(std::span<const std::uint8_t> area, bool verify);
    Result ReadInfo(DeviceInfo& info, std::size_t uniqueIdLength);
    // One command in one unit of `phase`.
    Result Simple(Phase phase, std::uint8_t code, std::optional<std::uint32_t> address,
                  const std::function<bool()>& command);
    Result LinkFailed(std::optional<std::uint32_t> address = std::nullopt) const;
    void Report(Phase phase, std::uint64_t done, std::uint64_t total);
    bool Cancelled() const;
    // Waits on the line's clock until `until`; false when the token was cancelled meanwhile.
    bool WaitUntil(std::chrono::steady_clock::time_point until) const;

    IspLink& link_;
    ProgressSink* sink_;
    const CancelToken* cancel_;
    ChipFacts chip_;
    std::size_t uniqueIdLength_ = kUniqueIdBytes;
};

// ---- The programming job ----------------------------------------------------------------------
// Everything a front end's "program this chip" is: lift the protection the chip has, erase, write
// the image and any extra ranges with verify, the option bytes, and start the program. Written
// once here so that the window, the command line and the production runner do the same thing.

enum class EraseMode {
    All,    // a mass erase
    Pages,  // only the pages the image and the extra ranges touch; the rest of the flash survives
    None,   // nothing is erased
};

struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

struct JobOptions {
    EraseMode erase = EraseMode::All;
    bool verify = true;  // every block, and the option bytes, read back and compared
    // Lift read protection (which blanks the flash) and write protection before anything else.
    // Off, a protected chip refuses what it refuses, and the job reports that.
    bool unprotect = true;
    bool writeFlash = true;      // false: neither the image nor the extra ranges are written
    std::vector<Segment> extra;  // written after the image: a serial number, calibration data
    // The option bytes: a whole area in the row's layout, or a change to the area as the chip
    // holds it when the options are written (after any unprotect, which resets them). At most one.
    std::optional<OptionImage> optionBytes;
    std::optional<OptionChange> optionChange;
    std::optional<std::uint32_t> go;  // start the program at this address at the end
};

struct PlannedPhase {
    Phase phase = Phase::Write;
    // Unprotect: protections to lift (a read-protected chip counts two: its write protection can
    // only be seen once the read protection is gone). Erase: 1 for a mass erase (banks or units
    // where the line refuses it), else units. Write and Verify: bytes. Options: the area's
    // bytes. Go: 1.
    std::uint64_t total = 0;
};

struct JobPlan {
    std::vector<PlannedPhase> phases;  // in the order they run
    bool readUnprotect = false;
    bool writeUnprotect = false;
    // What the erase phase does; None also when a readout unprotect leaves the flash blank.
    EraseMode erase = EraseMode::None;
    std::vector<std::uint32_t> pages;  // EraseMode::Pages: units (pages or sectors), in order
    std::vector<Segment> writes;       // the image's segments, then the extra ranges
    std::uint64_t bytes = 0;           // in `writes`
    bool verify = true;
    std::optional<OptionImage> optionBytes;
    std::optional<OptionChange> optionChange;
    std::optional<std::uint32_t> go;

    bool Has(Phase phase) const;
    std::uint64_t Total(Phase phase) const;  // 0 for a phase the plan does not have
};

struct JobEvent {
    enum class Kind { Plan, Started, Progress, Finished, Failed };
    Kind kind = Kind::Plan;
    Phase phase = Phase::Write;     // all but Plan
    std::uint64_t done = 0;         // units of the phase done so far
    std::uint64_t total = 0;        // the phase's total, as planned
    std::uint64_t step = 0;         // Progress: the units this event adds (a block's bytes)
    const JobPlan* plan = nullptr;  // Plan: valid during the call only
    Result result;                  // Failed: what failed
};

// A stable lower-case name for logs and JSON ("plan", "started", ...).
const char* EventName(JobEvent::Kind kind);

class JobSink {
public:
    virtual ~JobSink() = default;
    // Called on the job's thread, synchronously, before the job goes on.
    virtual void OnJobEvent(const JobEvent& event) = 0;
};

// The plan for `image` (its segments in any order, none overlapping) on the chip `session` last
// read the device information of. Flash bounds are checked here, once: on a chip whose row is
// known every segment lies in its flash or in the RAM the boot loader leaves free. BadRequest
// when it cannot be made: page erase without a known row and size, a range outside the flash
// and the free RAM, a range past the end of the address space, ranges that overlap, option bytes
// in another layout than the row's or of a layout that is not modelled, both a whole option area
// and a change, or a change that does not fit the line (ChipFacts::ChangedOptions says why);
// `address` then names the range.
Result PlanJob(const Session& session, std::vector<Segment> image, JobOptions options,
               JobPlan& plan);

// Runs `plan` on `session`, which must be synchronised and have read the device information.
// Events, in this order:
//   Plan once; then for each planned phase in order Started {phase, 0, total}, Progress events
//   {phase, done, total} after each unit, and Finished {phase, total, total}. Write and Verify
//   run together, block by block: Started Write, Started Verify, then per block Progress Write
//   and Progress Verify, then Finished Write and Finished Verify.
//   On a failure, Failed {phase, done, total} with the result comes last; nothing follows it.
// Between phases and between blocks the session's token is checked (a Cancelled failure).
// After each unprotect command the job resynchronises (Session::Resync) and reads the device
// information again, so the session knows the chip as it now is.
Result RunJob(Session& session, const JobPlan& plan, JobSink* sink);

// PlanJob, then RunJob; a plan that cannot be made sends no event.
Result Program(Session& session, std::vector<Segment> image, JobOptions options, JobSink* sink);

}  // namespace device
