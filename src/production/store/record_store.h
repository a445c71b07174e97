// The record store: board records, serial pools and the numbers drawn from them, kept in SQLite
// for one station or PostgreSQL for a line. Knows no front end.
//
// Offers: StoreUrl (parsing a --db text, the default store, a printable form without the
// password), OpenStore (connects, creates or migrates the schema), RecordStore (records, pools,
// queries and stats), RetryFor (the backoff used when the store is lost mid-run).
// Called by: the production runner (one store per worker), the records and serials commands.
// Threads: one RecordStore is one connection and is used from one thread at a time; open one per
// thread. Different stores on one database may be used from any threads and processes at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace production::store {

// ---- Errors -----------------------------------------------------------------------------------
class StoreError : public std::runtime_error {
public:
    enum Kind {
        Open,     // the store cannot be opened (no server, bad password, read-only, newer schema)
        Lost,     // the connection went away; Reconnect and try again
        Refused,  // a request that disagrees with what the store holds (a pool's start)
        UsedUp,   // a serial pool has no number left
        Failed,   // any other statement that failed
    };
    StoreError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// ---- Where the store is -----------------------------------------------------------------------
struct StoreUrl {
    enum Engine { Sqlite, Postgres };
    Engine engine = Sqlite;
    std::string target;         // the file's path, or the libpq connection URI as given
    std::string display;        // what may be printed: the URL with its password as ***
    std::string password;       // PostgreSQL's password when it came apart from the URL
    bool createFolder = false;  // the default store makes its folder on first use

    // "sqlite:PATH", a plain path ending in .db or .sqlite, or "postgresql://..." (also
    // "postgres://"). Throws StoreError(Open) for anything else.
    static StoreUrl Parse(std::string_view text);
    // sqlite:$XDG_DATA_HOME/kelbri/production.db (~/.local/share when XDG_DATA_HOME is unset).
    // Throws StoreError(Open) with neither an absolute XDG_DATA_HOME nor a home folder.
    static StoreUrl Default();
};
// "postgresql://line:***@db1/kelbri": a URI's password (also a password= query parameter) hidden,
// found as libpq finds it; a URI libpq reads otherwise is not shown beyond its scheme.
std::string RedactUrl(std::string_view url);
// Where the passwords are in a URI (offset, length), to hide them in place.
std::vector<std::pair<std::size_t, std::size_t>> UrlPasswordSpans(std::string_view url);

// ---- Board records ----------------------------------------------------------------------------
enum class BoardResult { Unfinished, Pass, Fail, Skip };
std::string_view ResultName(BoardResult result);  // "unfinished", "pass", "fail", "skip"
std::optional<BoardResult> ParseResult(std::string_view text);

// Bytes that the per-board program had written.
struct BoardWrite {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::string sha256;
};

struct BoardRecord {
    std::int64_t id = 0;         // given by BeginBoard
    std::int64_t startedMs = 0;  // milliseconds since the epoch, UTC
    std::optional<std::int64_t> endedMs;
    std::string station;
    std::string port;
    std::string uid;  // hex; empty when it could not be read
    std::string firmwareFile;
    std::string firmwareSha256;
    BoardResult result = BoardResult::Unfinished;
    std::string failureKind;  // "verify", "erase", "per-board", ... ; empty unless failed
    std::optional<std::uint32_t> failureAddress;
    std::string failureMessage;
    double seconds = 0;
    std::optional<std::uint64_t> serial;
    std::string serialPool;
    std::vector<BoardWrite> writes;
    std::string note;
    bool firstAttempt = false;  // as the store settled it: the board's first at this station
    std::string lot;  // the work order; empty when the run named none
};

struct RecordFilter {
    std::optional<std::int64_t> sinceMs, untilMs;  // started at or after / before
    std::optional<std::string> station, uid;
    std::optional<BoardResult> result;
    std::optional<std::string> firmwarePrefix;  // of the SHA-256, any case
    std::optional<std::uint64_t> serial;        // the record's serial number
    std::optional<std::string> pool;            // the serial number's pool
    std::optional<std::int64_t> throughId;      // records up to this id only
    std::optional<std::string> lot;
    std::optional<std::int64_t> limit;          // the latest N
};

// Per station and firmware.
struct StatsRow {
    std::string station;
    std::string firmwareSha256;
    // Boards whose first attempt (at this station with this firmware; a skip is none) is among
    // the records asked for.
    std::int64_t boards = 0;
    // Attempts (a skip is none) and what became of them; `skipped` counts skips.
    std::int64_t passed = 0, failed = 0, skipped = 0, unfinished = 0;
    std::int64_t Attempts() const { return passed + failed + unfinished; }
    std::int64_t firstPassed = 0;  // of those, the boards whose first attempt passed
    double FirstPassYield() const { return boards ? double(firstPassed) / double(boards) : 0; }
    std::map<std::string, std::int64_t> failuresByKind;
    double medianSeconds = 0, p95Seconds = 0;  // of attempts, nearest rank
};

// ---- What a running station is doing ----------------------------------------------------------
// One row per station, replaced by the station as its run goes on; `heartbeatMs` is renewed every
// two seconds, so that a reader can tell a station that went quiet.
struct LiveStation {
    std::string station;
    std::int64_t startedMs = 0;
    std::int64_t heartbeatMs = 0;
    bool running = true;  // false once the run has ended
    std::string firmwareFile;
    std::string firmwareSha256;
    std::string ports;  // a JSON array, one object per port, as the station writes it
};

// ---- Serial pools -----------------------------------------------------------------------------
struct PoolState {
    std::string name;
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    std::uint64_t next = 0;
    std::int64_t used = 0, voided = 0, reserved = 0;
};

struct ReservedSerial {
    std::string pool;
    std::uint64_t number = 0;
    std::string station;
    std::string uid;
    std::int64_t reservedMs = 0;
};

// A number and what became of it.
struct SerialState {
    std::string pool;
    std::uint64_t number = 0;
    std::string state;  // "reserved", "used" or "void"
    std::string uid, station;
    std::string reason;  // why it is void
};

struct Reservation {
    std::uint64_t number = 0;
    bool again = false;  // the board had this number before and keeps it
};

// A change made by hand (kelbri-cli serials void|used|extend, records close), kept as a row of
// its own: who, when, what and why.
struct Mend {
    std::int64_t id = 0;
    std::int64_t atMs = 0;
    std::string who;   // user@host
    std::string kind;  // "void", "used", "close", "extend"
    std::string pool;
    std::optional<std::uint64_t> number;  // void, used: the number; extend: the new end
    std::optional<std::int64_t> boardId;  // close
    std::string result;                   // close: the result given
    std::string uid;                      // used: the board that carries the number
    std::string before;                   // the state it replaced ("reserved", "unfinished", ...)
    std::string reason;
};

// ---- The store --------------------------------------------------------------------------------
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // The store as it may be printed (password hidden).
    virtual const std::string& Display() const = 0;
    virtual int SchemaVersion() = 0;
    // After StoreError(Lost): connects again. Throws StoreError(Lost) while it cannot.
    virtual void Reconnect() = 0;

    // Writes the record as it is (normally unfinished) and returns its id.
    virtual std::int64_t BeginBoard(const BoardRecord& record) = 0;
    // Replaces the record `record.id` with its final state, writes included.
    virtual void FinishBoard(const BoardRecord& record) = 0;
    // The records that match, oldest first; `limit` keeps the latest.
    virtual std::vector<BoardRecord> Records(const RecordFilter& filter) = 0;
    // The same, one at a time as they come from the store, in constant memory; `each` may not
    // use this store.
    virtual void EachRecord(const RecordFilter& filter,
                            const std::function<void(const BoardRecord&)>& each) = 0;
    virtual std::vector<StatsRow> Stats(const RecordFilter& filter) = 0;
    // The records that match without their writes, newest first (by start when `sinceMs` is
    // given, else by id), each handed to `row` as it is read, `limit` at most. With `beforeId`,
    // only those with a lower id, by id: a long list read a page at a time.
    virtual void ForEachRecord(const RecordFilter& filter, std::optional<std::int64_t> beforeId,
                               const std::function<void(const BoardRecord&)>& row) = 0;
    // The boards of `lot` that passed (each board once), at every station.
    virtual std::int64_t LotPassed(const std::string& lot) = 0;
    // Whether the board is known to hold this firmware: its latest record that is not a skip,
    // whatever the firmware or the station, is a pass with this firmware. The one rule of
    // `--skip-known` and of the window's pane.
    virtual bool PassedBefore(const std::string& uid, const std::string& firmwareSha256) = 0;

    // The pool `name`; created when missing and `first` is given. Throws StoreError(Refused) when
    // the pool is missing and `first` is not given, or `first` or `last` disagree with it.
    virtual PoolState EnsurePool(const std::string& name, std::optional<std::uint64_t> first,
                                 std::optional<std::uint64_t> last) = 0;
    // In its own transaction: the board's earlier used number (unless `fresh`), else the pool's
    // next one, recorded as reserved for `uid` at `station`. Throws StoreError(UsedUp) past the
    // pool's end.
    virtual Reservation Reserve(const std::string& pool, const std::string& uid,
                                const std::string& station, bool fresh) = 0;
    // A block of up to `count` numbers for one station, [first, end), in its own transaction;
    // the pool's other numbers stay for the others. Throws StoreError(UsedUp) when none is left.
    virtual std::pair<std::uint64_t, std::uint64_t> TakeBlock(const std::string& pool,
                                                              std::uint64_t count) = 0;
    // Reserve with `number` from the station's block (unless the board had one before).
    virtual Reservation ReserveFromBlock(const std::string& pool, const std::string& uid,
                                         const std::string& station, bool fresh,
                                         std::uint64_t number) = 0;
    // The numbers [first, end) of a block no board got are void, with `reason`.
    virtual void VoidUnused(const std::string& pool, std::uint64_t first, std::uint64_t end,
                            const std::string& station, const std::string& reason) = 0;
    // The number goes on its board's label; any other number of the pool that board had is
    // void from then on, no board carrying it.
    virtual void MarkUsed(const std::string& pool, std::uint64_t number) = 0;
    // A reserved number whose board failed; `reason` is kept with it.
    virtual void MarkVoid(const std::string& pool, std::uint64_t number,
                          const std::string& reason) = 0;
    virtual std::vector<PoolState> Pools(const std::optional<std::string>& name) = 0;
    virtual std::vector<ReservedSerial> Reserved(const std::optional<std::string>& pool) = 0;
    // Every number the pool has given, in order.
    virtual std::vector<SerialState> Numbers(const std::string& pool) = 0;

    // Mends, each in one transaction with its Mend row. A reserved number (a killed station's)
    // becomes void, or used by the board `uid`; throws StoreError(Refused) for a number that is
    // not reserved.
    virtual void MendSerial(const std::string& pool, std::uint64_t number, bool used,
                            const std::string& uid, const std::string& reason,
                            const std::string& who) = 0;
    // An unfinished record gets its result (pass or fail); throws StoreError(Refused) for a
    // record that is not unfinished or does not exist.
    virtual void CloseRecord(std::int64_t id, BoardResult result, const std::string& reason,
                             const std::string& who) = 0;
    // The pool ends at `last` from now on; throws StoreError(Refused) for an end before the
    // numbers it has given, or before its current end.
    virtual PoolState ExtendPool(const std::string& pool, std::uint64_t last,
                                 const std::string& reason, const std::string& who) = 0;
    virtual std::vector<Mend> Mends() = 0;

    // Writes the station's row in place of the one it had.
    virtual void PutLive(const LiveStation& live) = 0;
    virtual std::vector<LiveStation> LiveStations() = 0;
};

// Connects and brings the schema to this build's version (creating it in an empty store,
// migrating an older one in one transaction). Throws StoreError(Open) naming the store and the
// reason.
std::unique_ptr<RecordStore> OpenStore(const StoreUrl& url);
// For reading only: neither creates nor migrates. Throws StoreError(Open) saying the store does
// not exist (no file, or no schema in it), or that its schema is of another version.
std::unique_ptr<RecordStore> OpenExistingStore(const StoreUrl& url);

// The schema version this build writes.
int CurrentSchemaVersion();

// The time a retry counts and waits by: the real one in a run, a virtual one in a test.
struct RetryClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps for the given time; false gives up early (a stop, Ctrl-C).
    std::function<bool(std::chrono::milliseconds)> wait;
    static RetryClock Steady();
};

// Runs `step` until it does not throw StoreError(Lost), calling `reconnect` between tries (it may
// throw StoreError(Lost) too) with a backoff from 100 ms to 2 s, for at most `budget` of `clock`;
// then the last error is thrown.
void RetryFor(std::chrono::milliseconds budget, const std::function<void()>& step,
              const std::function<void()>& reconnect, const RetryClock& clock);

// Valid UTF-8 as it is; each byte that is not part of a valid sequence (and NUL, with
// `escapeNul`) as \xNN, so that a file name in another encoding stays readable and tells its bytes.
// Every text the store keeps goes through it with `escapeNul`: PostgreSQL takes neither.
std::string EscapeInvalidUtf8(std::string_view text, bool escapeNul = false);

// Milliseconds since the epoch now.
std::int64_t NowMs();
// "2026-12-20T18:30:03.120Z"
std::string FormatUtc(std::int64_t ms);
// "2026-12-20", "2026-12-20T18:30", "2026-12-20T18:30:03", "...Z" (UTC), or a span back from
// `nowMs`: "90m", "12h", "7d". nullopt for anything else.
// `local`: a date or time without Z is in the local time zone.
std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t nowMs,
                                      bool local = false);

}  // namespace production::store
