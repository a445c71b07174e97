// The store's logic, written once over either engine: the schema and its migrations, board
// records, serial pools, queries and stats.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "production/store/database.h"

namespace production::store {

// Collects a whole result in memory by running ForEach and copying each row. The views handed to
// the callback are copied into strings, so the returned rows stand on their own. Queries that may
// run over a great many records go through ForEach or Stream instead.
std::vector<detail::Row> detail::Database::Exec(const std::string& sql, const Params& params)
{
    std::vector<Row> rows;
    ForEach(sql, params, [&rows](std::span<const std::string_view> cells) {
        Row row(cells.size());
        // A cell whose data pointer is null stands for SQL NULL and stays an empty optional. An
        // empty text has a non-null pointer and becomes an empty string, so the two remain
        // distinct.
        for (std::size_t c = 0; c < cells.size(); ++c)
            if (cells[c].data())
                row[c] = std::string(cells[c]);
        rows.push_back(std::move(row));
    });
    return rows;
}

using detail::Database;
using detail::Params;
using detail::Row;
using detail::Transaction;
using detail::Value;

namespace {

// Indexed by the numeric value of BoardResult, so the order here must follow the enum. The same
// words are stored in the result column and written out in the SQL and in Stats; changing one
// would orphan the rows already stored.
constexpr const char* kResultNames[] = {"unfinished", "pass", "fail", "skip"};
// The failure kind of a record closed by hand (records close).
constexpr std::string_view kClosedByHand = "closed by hand";

// Reads the leading number of a cell: "42" gives 42, while empty text, text that is no number and
// a number too large for 64 bits all leave n at 0. A caller that must tell NULL from 0 has to test
// the cell first.
std::int64_t Int(std::string_view cell)
{
    std::int64_t n = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), n);
    return n;
}

// NULL reads as 0 here too, which is why RecordFrom tests optional columns such as ended_ms and
// serial before converting them.
std::int64_t Int(const std::optional<std::string>& cell)
{
    return cell ? Int(std::string_view(*cell)) : 0;
}

// Like Int, this gives 0 when nothing can be parsed. std::from_chars ignores the locale, so the
// decimal point is a dot whatever the station's settings.
double Real(std::string_view cell)
{
    double d = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), d);
    return d;
}

double Real(const std::optional<std::string>& cell)
{
    return cell ? Real(std::string_view(*cell)) : 0;
}

// Folds NULL into an empty string, the reverse of TextOrNull: a field written as NULL because it
// was empty reads back as empty.
std::string Text(const std::optional<std::string>& cell)
{
    return cell.value_or(std::string());
}

// The database takes signed 64-bit integers, so unsigned serial numbers are cast on the way in and
// cast back where they are read. A missing number becomes NULL rather than 0, since 0 could be a
// real serial.
Value Opt(const std::optional<std::uint64_t>& n)
{
    return n ? Value(static_cast<std::int64_t>(*n)) : Value();
}

// Stores an empty text as NULL, so that "not given" has one form in the columns written through
// it.
Value TextOrNull(const std::string& s)
{
    return s.empty() ? Value() : Value(s);
}

// Changes ASCII letters and leaves other bytes alone, independent of the locale. Uids are brought
// to this case before they are compared in FilterWhere and PassedBefore, or stored by MendSerial.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The counterpart for firmware hashes: BeginBoard and PutLive store them in lower case, so a hash
// or prefix to be searched for must pass through here first or it would not match.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The WHERE clause of a filter, with its values as parameters.
struct Where {
    std::string sql;
    Params params;
    // The condition must hold a ?, and its first one is replaced by the number of the value just
    // pushed. Adding "started_ms >= ?" and then "station = ?" to an empty Where gives " WHERE
    // started_ms >= $1 AND station = $2". Pushing before numbering is what makes the count start
    // at 1. Values travel as parameters and are not pasted into the text.
    void Add(std::string condition, Value value)
    {
        params.push_back(std::move(value));
        std::size_t at = condition.find('?');
        condition.replace(at, 1, "$" + std::to_string(params.size()));
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += condition;
    }
};

// Conditions are joined by AND, and an empty filter yields an empty clause that matches every
// record. Callers may push further parameters afterwards, such as a limit, as long as they number
// them from params.size().
Where FilterWhere(const RecordFilter& f)
{
    Where w;
    if (f.sinceMs)
        w.Add("started_ms >= ?", *f.sinceMs);
    // The start is included and the end is not, so two spans that meet at one instant do not both
    // count a record started then.
    if (f.untilMs)
        w.Add("started_ms < ?", *f.untilMs);
    if (f.station)
        w.Add("station = ?", *f.station);
    if (f.uid)
        w.Add("uid = ?", Upper(*f.uid));
    if (f.result)
        w.Add("result = ?", std::string(ResultName(*f.result)));
    if (f.firmwarePrefix) {
        // A prefix as LIKE gives it: PostgreSQL's statistics then see that a prefix no record has
        // matches nothing, rather than walking the newest-first index through every record.
        std::string pattern;
        // The characters LIKE treats as special are escaped, so they match themselves. A prefix
        // "AB_1" becomes the pattern "ab\_1%".
        for (char c : Lower(*f.firmwarePrefix)) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        w.Add("firmware_sha256 LIKE ? ESCAPE '\\'", pattern + "%");
    }
    if (f.serial)
        w.Add("serial = ?", static_cast<std::int64_t>(*f.serial));
    if (f.throughId)
        w.Add("id <= ?", *f.throughId);
    if (f.lot)
        w.Add("lot = ?", *f.lot);
    if (f.pool)
        w.Add("serial_pool = ?", *f.pool);
    return w;
}

// The order is a contract with RecordFrom, which reads the cells by position. EachRecord splits
// this list at ", ", so the separator must stay exactly a comma and one space, and no entry may
// contain it.
constexpr const char* kBoardColumns =
    "id, started_ms, ended_ms, station, port, uid, firmware_file, firmware_sha256, result, "
    "failure_kind, failure_address, failure_message, duration_s, serial, serial_pool, note, "
    "first_attempt, lot";

// The columns of kBoardColumns.
constexpr std::size_t kRecordColumns = 18;

// Needs a row with the columns of kBoardColumns in that order. Writes are not among them and stay
// empty; EachRecord adds them from its join.
BoardRecord RecordFrom(const Row& r)
{
    BoardRecord b;
    b.id = Int(r[0]);
    b.startedMs = Int(r[1]);
    // Tested for NULL so that a record still open has no end time, rather than one that ended at
    // time 0. The failure address and the serial are treated likewise, as 0 is a possible value
    // for both.
    if (r[2])
        b.endedMs = Int(r[2]);
    b.station = Text(r[3]);
    b.port = Text(r[4]);
    b.uid = Text(r[5]);
    b.firmwareFile = Text(r[6]);
    b.firmwareSha256 = Text(r[7]);
    // A NULL or unknown result word reads as unfinished, so a record is not taken for a pass
    // unless the column says so.
    b.result = ParseResult(Text(r[8])).value_or(BoardResult::Unfinished);
    b.failureKind = Text(r[9]);
    if (r[10])
        b.failureAddress = static_cast<std::uint32_t>(Int(r[10]));
    b.failureMessage = Text(r[11]);
    b.seconds = Real(r[12]);
    if (r[13])
        b.serial = static_cast<std::uint64_t>(Int(r[13]));
    b.serialPool = Text(r[14]);
    b.note = Text(r[15]);
    b.firstAttempt = Int(r[16]) != 0;
    b.lot = Text(r[17]);
    return b;
}

// Implements every operation in SQL that both engines accept, over the one connection it owns.
// Methods that change several rows which must agree do so inside a Transaction and commit last; an
// exception on the way leaves before Commit. Serial numbers are normally entered as reserved and
// then become used or void, while the hand corrections (MendSerial, CloseRecord, ExtendPool) also
// leave a row in mend within the same transaction.
class SqlStore : public RecordStore {
public:
    SqlStore(std::unique_ptr<Database> db, std::string display)
        : db_(std::move(db)), display_(std::move(display))
    {
    }

    const std::string& Display() const override { return display_; }

    // A store without a recorded version reports 0, the same as one with no migrations applied.
    int SchemaVersion() override { return detail::AppliedVersion(*db_).value_or(0); }

    void Reconnect() override { db_->Reconnect(); }

    // Inserts the record at the start of a board and returns its id, which FinishBoard needs in
    // b.id to find the row again. The hash is stored in lower case here and FinishBoard does not
    // touch it, nor the lot or the start time.
    std::int64_t BeginBoard(const BoardRecord& b) override
    {
        // Whether this is the board's first attempt at this station with this firmware is
        // settled as it is written, so that stats need not search a board's history.
        auto rows = db_->Exec(
            "INSERT INTO board (started_ms, station, port, uid, firmware_file, firmware_sha256, "
            "result, serial, serial_pool, first_attempt, lot) VALUES ($1, $2, $3, $4, $5, $6, $7, "
            "$8, $9, CASE WHEN $7 = 'skip' OR EXISTS (SELECT 1 FROM board e WHERE e.uid = $4 AND "
            "e.station = $2 AND e.firmware_sha256 = $6 AND e.result <> 'skip') THEN 0 ELSE 1 "
            "END, $10) RETURNING id",
            {b.startedMs, b.station, b.port, b.uid, b.firmwareFile, Lower(b.firmwareSha256),
             std::string(ResultName(b.result)), Opt(b.serial), TextOrNull(b.serialPool),
             TextOrNull(b.lot)});
        // RETURNING gives the new id in the same statement, so no second query has to guess which
        // row was just inserted. at(0) throws should no row come back.
        return Int(rows.at(0)[0]);
    }

    // Completes the row made by BeginBoard and replaces its list of writes in one transaction, so
    // a reader does not find a result with half its writes. Running it again with the same record
    // ends in the same rows, which makes it fit to be repeated.
    void FinishBoard(const BoardRecord& b) override
    {
        Transaction t(*db_);
        // first_attempt is settled anew because the station, uid and result may have changed since
        // the start. Here the row itself already exists, so the search is held to e.id < $1;
        // without that an unskipped record could find itself, or a later attempt, and lose its
        // mark. Skipped records do not count as attempts. A missing end time is filled with the
        // present.
        db_->Exec(
            "UPDATE board SET ended_ms = $2, station = $3, port = $4, uid = $5, "
            "result = $6, failure_kind = $7, failure_address = $8, failure_message = $9, "
            "duration_s = $10, serial = $11, serial_pool = $12, note = $13, "
            "first_attempt = CASE WHEN $6 = 'skip' OR EXISTS (SELECT 1 FROM board e WHERE "
            "e.uid = $5 AND e.station = $3 AND e.firmware_sha256 = board.firmware_sha256 "
            "AND e.result <> 'skip' AND e.id < $1) THEN 0 ELSE 1 END WHERE id = $1",
            {b.id, b.endedMs ? Value(*b.endedMs) : Value(NowMs()), b.station, b.port, b.uid,
             std::string(ResultName(b.result)), TextOrNull(b.failureKind),
             b.failureAddress ? Value(std::int64_t(*b.failureAddress)) : Value(),
             TextOrNull(b.failureMessage), b.seconds, Opt(b.serial), TextOrNull(b.serialPool),
             TextOrNull(b.note)});
        // A record retried after a lost connection must not keep its writes twice.
        db_->Exec("DELETE FROM board_write WHERE board_id = $1", {b.id});
        for (const BoardWrite& w : b.writes)
            db_->Exec(
                "INSERT INTO board_write (board_id, address, length, sha256) "
                "VALUES ($1, $2, $3, $4)",
                {b.id, std::int64_t(w.address), std::int64_t(w.length), w.sha256});
        t.Commit();
    }

    // Gathers what EachRecord streams, writes included, oldest first. The whole list is held in
    // memory, so a wide filter without a limit is better served by EachRecord itself.
    std::vector<BoardRecord> Records(const RecordFilter& f) override
    {
        std::vector<BoardRecord> records;
        EachRecord(f, [&records](const BoardRecord& r) { records.push_back(r); });
        return records;
    }

    void EachRecord(const RecordFilter& f,
                    const std::function<void(const BoardRecord&)>& each) override
    {
        // One streamed query, a row per write (or one for a record without writes), so that a
        // million records pass through in the memory of one.
        Where w = FilterWhere(f);
        std::string boards = "SELECT * FROM board" + w.sql;
        // The limit sits in the inner query, before the join, so it counts records and not writes.
        // Newest-first there picks the latest ones, and the outer query then puts them back oldest
        // first: a limit of 2 over records started at 10, 20 and 30 hands over 20, then 30.
        if (f.limit) {
            w.params.push_back(*f.limit);
            boards +=
                " ORDER BY started_ms DESC, id DESC LIMIT $" + std::to_string(w.params.size());
        }
        // Builds "b.id, b.started_ms, ..." from the shared list, so that a column name board_write
        // also has could not be ambiguous in the join, and the positions RecordFrom relies on stay
        // the same.
        std::string columns;
        for (std::string_view rest = kBoardColumns; !rest.empty();) {
            std::size_t comma = rest.find(", ");
            columns += (columns.empty() ? "b." : ", b.") + std::string(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        }
        // The outer order keeps all rows of one record next to each other, which the loop below
        // depends on: it treats a change of id as the end of a record. Sorting by address last
        // puts a record's writes in address order.
        const std::string sql = "SELECT " + columns + ", w.address, w.length, w.sha256 FROM (" +
                                boards +
                                ") b LEFT JOIN board_write w ON w.board_id = b.id "
                                "ORDER BY b.started_ms, b.id, w.address";
        std::optional<BoardRecord> current;
        Row cells;
        db_->Stream(sql, w.params, [&](std::span<const std::string_view> r) {
            const std::int64_t id = Int(r[0]);
            // A new id means the previous record has all its writes, so it is handed over now and
            // the next one begun. A record with three writes arrives as three rows, but its board
            // columns are converted just once, at the first.
            if (!current || current->id != id) {
                if (current)
                    each(*current);
                // Resets all cells to NULL before filling them, so no value of the previous record
                // shows through where this one has NULL.
                cells.assign(kRecordColumns, std::nullopt);
                for (std::size_t c = 0; c < kRecordColumns; ++c)
                    if (r[c].data())
                        cells[c] = std::string(r[c]);
                current = RecordFrom(cells);
            }
            // The join gives a record without writes one row whose write columns are NULL; the
            // null address marks it and nothing is added.
            if (r[kRecordColumns].data())
                current->writes.push_back(
                    {static_cast<std::uint32_t>(Int(r[kRecordColumns])),
                     static_cast<std::uint32_t>(Int(r[kRecordColumns + 1])),
                     std::string(r[kRecordColumns + 2])});
        });
        // No further id follows the last record to push it out, so it is delivered here. With an
        // empty result current was never set and each is not called.
        if (current)
            each(*current);
    }

    // Gives one row per pair of station and firmware, in that order, since the map sorts by its
    // key. Counts are kept as the rows stream by; durations are gathered per group because a
    // median needs them all at once.
    std::vector<StatsRow> Stats(const RecordFilter& f) override
    {
        // One scan, summed here: the engines' grouping and window functions over a million
        // rows take seconds where this takes a fraction of one.
        Where w = FilterWhere(f);
        struct Group {
            StatsRow row;
            std::vector<double> times;
        };
        std::map<std::pair<std::string, std::string>, Group> groups;
        // Points into the map, which is allowed because std::map does not move its elements when
        // others are inserted. With a vector or a rehashing container of values this shortcut
        // would need another look.
        Group* last = nullptr;
        db_->Stream(
            "SELECT station, firmware_sha256, result, failure_kind, duration_s, "
            "first_attempt FROM board" +
                w.sql,
            w.params, [&](std::span<const std::string_view> r) {
                // Rows of one group tend to come together: most lookups are none.
                if (!last || last->row.station != r[0] || last->row.firmwareSha256 != r[1]) {
                    Group& g = groups[{std::string(r[0]), std::string(r[1])}];
                    g.row.station = r[0];
                    g.row.firmwareSha256 = r[1];
                    last = &g;
                }
                StatsRow& row = last->row;
                const std::string_view result = r[2];
                const bool first = r[5] == "1";
                // Skipped boards are counted apart and leave at once: they add nothing to the
                // attempts, the failures or the times.
                if (result == "skip") {
                    ++row.skipped;
                    return;
                }
                // The bool adds 1 for a first attempt and 0 for a retry. Three attempts ending
                // fail, fail, pass therefore give boards 1, failed 2, passed 1 and firstPassed 0.
                row.boards += first;
                if (result == "pass") {
                    ++row.passed;
                    row.firstPassed += first;
                } else if (result == "fail") {
                    ++row.failed;
                    // A failure stored without a kind has a null cell and is counted under
                    // "unknown", so the counts by kind add up to failed.
                    ++row.failuresByKind[r[3].data() ? std::string(r[3]) : "unknown"];
                    // A record closed by hand took no time anyone measured.
                    if (r[3] == kClosedByHand)
                        return;
                } else {
                    ++row.unfinished;
                    return;
                }
                last->times.push_back(Real(r[4]));
            });
        std::vector<StatsRow> rows;
        for (auto& entry : groups) {
            Group& g = entry.second;
            // Nearest rank: the median is the ceil(n/2)-th time, the 95th percentile the
            // ceil(0.95 n)-th.
            auto rank = [&](std::size_t k) {
                std::nth_element(g.times.begin(), g.times.begin() + static_cast<long>(k - 1),
                                 g.times.end());
                return g.times[k - 1];
            };
            // Without any time both figures keep their unset state, and rank is not called on an
            // empty list. The integer sums round up: for 20 times they give (20 + 1) / 2 = 10 and
            // (1900 + 99) / 100 = 19, and for a single time both give 1.
            if (const std::size_t n = g.times.size()) {
                g.row.medianSeconds = rank((n + 1) / 2);
                g.row.p95Seconds = rank((95 * n + 99) / 100);
            }
            rows.push_back(std::move(g.row));
        }
        return rows;
    }

    // Hands over records newest first and without their writes, unlike EachRecord, and so needs no
    // join. beforeId is exclusive: passing the id of the last record seen goes on with the ones
    // below it.
    void ForEachRecord(const RecordFilter& f, std::optional<std::int64_t> beforeId,
                       const std::function<void(const BoardRecord&)>& each) override
    {
        Where w = FilterWhere(f);
        if (beforeId)
            w.Add("id < ?", *beforeId);
        // A span of time is read through its index; anything else in the table's own order, which
        // a filter that matches little walks fastest.
        std::string sql = std::string("SELECT ") + kBoardColumns + " FROM board" + w.sql +
                          (f.sinceMs && !beforeId ? " ORDER BY started_ms DESC, id DESC"
                                                  : " ORDER BY id DESC");
        // The limit is pushed after the filter's values and beforeId, so its number is the last;
        // the clause built so far keeps its own numbering.
        if (f.limit) {
            w.params.push_back(*f.limit);
            sql += " LIMIT $" + std::to_string(w.params.size());
        }
        // Kept outside the callback so that its storage is used again for each row. Every cell is
        // assigned, NULL ones included, so nothing carries over, and RecordFrom copies what it
        // needs before the next row.
        Row row;
        db_->ForEach(sql, w.params, [&](std::span<const std::string_view> cells) {
            row.resize(cells.size());
            for (std::size_t c = 0; c < cells.size(); ++c)
                row[c] = cells[c].data() ? std::optional<std::string>(cells[c]) : std::nullopt;
            each(RecordFrom(row));
        });
    }

    // Counts distinct uids, so a board that passed twice in the lot counts once.
    std::int64_t LotPassed(const std::string& lot) override
    {
        auto rows = db_->Exec(
            "SELECT COUNT(DISTINCT uid) FROM board WHERE lot = $1 AND result = 'pass'", {lot});
        return rows.empty() ? 0 : Int(rows[0][0]);
    }

    // Answers whether the board can be taken as already carrying this firmware. Skips are passed
    // over, since they are not attempts. If a board passed with firmware A and then failed with B,
    // the answer is no for both, even though a pass with A is on record.
    bool PassedBefore(const std::string& uid, const std::string& sha) override
    {
        // The board's latest attempt, whatever its firmware: a later failure, an interruption or
        // a station killed mid-board (unfinished) leaves the flash in doubt.
        auto rows = db_->Exec(
            "SELECT result, firmware_sha256 FROM board WHERE uid = $1 AND result <> 'skip' "
            "ORDER BY id DESC LIMIT 1",
            {Upper(uid)});
        return !rows.empty() && Text(rows[0][0]) == "pass" && Text(rows[0][1]) == Lower(sha);
    }

    // With first given, creates the pool if it is missing; without it, the pool must exist. Either
    // way the bounds that were passed must equal those stored, and a bound left out is not
    // checked. Asking for 100 to 199 twice is fine, while asking for 100 to 299 the second time is
    // refused; ExtendPool is the way to a later end.
    PoolState EnsurePool(const std::string& name, std::optional<std::uint64_t> first,
                         std::optional<std::uint64_t> last) override
    {
        if (first && last && *last < *first)
            throw StoreError(StoreError::Refused,
                             "serial pool " + name + " would end at " + std::to_string(*last) +
                                 ", before its start " + std::to_string(*first));
        {
            Transaction t(*db_);
            // next_number starts at $2, the first number, so an untouched pool gives exactly its
            // start. When the name exists the insert does nothing, and the checks below compare
            // against the row that is there.
            if (first)
                // Two stations creating the same pool at once: the second finds the first's.
                db_->Exec(
                    "INSERT INTO serial_pool (name, first_number, last_number, "
                    "next_number) VALUES ($1, $2, $3, $2) ON CONFLICT (name) DO NOTHING",
                    {name, std::int64_t(*first), Opt(last)});
            auto rows = db_->Exec(
                "SELECT first_number, last_number FROM serial_pool WHERE name = $1", {name});
            if (rows.empty())
                throw StoreError(StoreError::Refused, "serial pool " + name +
                                                          " does not exist: give --serial-start "
                                                          "to create it");
            auto have = static_cast<std::uint64_t>(Int(rows[0][0]));
            if (first && *first != have)
                throw StoreError(StoreError::Refused, "serial pool " + name + " starts at " +
                                                          std::to_string(have) + ", not " +
                                                          std::to_string(*first));
            // A stored end of NULL means the pool is open, which also differs from any end asked
            // for.
            if (last && (!rows[0][1] || static_cast<std::uint64_t>(Int(rows[0][1])) != *last))
                throw StoreError(StoreError::Refused,
                                 "serial pool " + name + " ends at " +
                                     (rows[0][1] ? *rows[0][1] : std::string("no number")) +
                                     ", not " + std::to_string(*last));
            t.Commit();
        }
        // Read after the block above has closed its transaction. The pool was found there, so
        // at(0) has a row to return.
        return Pools(name).at(0);
    }

    // Gives the board a number from the pool. Unless fresh is set, a board that already has a used
    // number gets that one back, marked true in the result, and the pool does not move. A number
    // merely reserved earlier is not given again. An empty uid names no board, so it skips the
    // search and takes a new number.
    Reservation Reserve(const std::string& pool, const std::string& uid, const std::string& station,
                        bool fresh) override
    {
        Transaction t(*db_);
        if (!fresh && !uid.empty())
            if (auto again = UsedNumberOf(pool, uid)) {
                t.Commit();
                return {*again, true};
            }
        // The row's lock is held until the commit: no other station sees this number as next.
        auto rows = db_->Exec(
            "UPDATE serial_pool SET next_number = next_number + 1 "
            "WHERE name = $1 AND (last_number IS NULL OR "
            "next_number <= last_number) RETURNING next_number - 1",
            {pool});
        // No row means either that the pool is missing or that it is used up. The second query
        // tells the two apart, because callers get a different kind of error for each: Refused or
        // UsedUp.
        if (rows.empty()) {
            auto p = db_->Exec("SELECT last_number FROM serial_pool WHERE name = $1", {pool});
            if (p.empty())
                throw StoreError(StoreError::Refused, "serial pool " + pool + " does not exist");
            throw StoreError(StoreError::UsedUp,
                             "serial pool " + pool + " is used up (last " + Text(p[0][0]) + ")");
        }
        std::int64_t number = Int(rows[0][0]);
        // Recorded in the same transaction as the counter's step, so a number does not leave the
        // pool without a row that says who took it. MarkUsed or MarkVoid settles it later.
        db_->Exec(
            "INSERT INTO serial_number (pool, number, state, uid, station, reserved_ms) "
            "VALUES ($1, $2, 'reserved', $3, $4, $5)",
            {pool, number, uid, station, NowMs()});
        t.Commit();
        return {static_cast<std::uint64_t>(number), false};
    }

    // Moves the counter past a run of numbers and returns it as first and end, with end not
    // included. No serial_number rows are made here: ReserveFromBlock enters each number as it is
    // given out, and VoidUnused the ones left over.
    std::pair<std::uint64_t, std::uint64_t> TakeBlock(const std::string& pool,
                                                      std::uint64_t count) override
    {
        Transaction t(*db_);
        // A write that changes nothing takes the row's lock on either engine.
        auto rows = db_->Exec(
            "UPDATE serial_pool SET next_number = next_number WHERE name = $1 "
            "RETURNING next_number, last_number",
            {pool});
        if (rows.empty())
            throw StoreError(StoreError::Refused, "serial pool " + pool + " does not exist");
        const auto first = static_cast<std::uint64_t>(Int(rows[0][0]));
        // The block is cut at the pool's end, so it may be shorter than count. With next 95, last
        // 100 and count 10, end is min(105, 101) = 101, which gives the six numbers 95 to 100.
        // Once next is 101, end equals first and the pool is reported as used up.
        std::uint64_t end = first + count;
        if (rows[0][1])
            end = std::min(end, static_cast<std::uint64_t>(Int(rows[0][1])) + 1);
        if (end <= first)
            throw StoreError(StoreError::UsedUp,
                             "serial pool " + pool + " is used up (last " + Text(rows[0][1]) + ")");
        db_->Exec("UPDATE serial_pool SET next_number = $2 WHERE name = $1",
                  {pool, std::int64_t(end)});
        t.Commit();
        return {first, end};
    }

    // Like Reserve, but the number comes from a block taken earlier, so the pool's counter is left
    // alone. When the board's old number is returned instead, the number passed in has not been
    // entered, and the caller sees from the true flag that it is still free.
    Reservation ReserveFromBlock(const std::string& pool, const std::string& uid,
                                 const std::string& station, bool fresh,
                                 std::uint64_t number) override
    {
        Transaction t(*db_);
        if (!fresh && !uid.empty())
            if (auto again = UsedNumberOf(pool, uid)) {
                t.Commit();
                return {*again, true};
            }
        db_->Exec(
            "INSERT INTO serial_number (pool, number, state, uid, station, reserved_ms) "
            "VALUES ($1, $2, 'reserved', $3, $4, $5)",
            {pool, std::int64_t(number), uid, station, NowMs()});
        t.Commit();
        return {number, false};
    }

    // Records the rest of a block, first included and end not, so that every number the pool
    // passed over can be accounted for. Equal bounds write nothing. The numbers must not have been
    // entered before, as this inserts rows and does not change existing ones.
    void VoidUnused(const std::string& pool, std::uint64_t first, std::uint64_t end,
                    const std::string& station, const std::string& reason) override
    {
        Transaction t(*db_);
        for (std::uint64_t n = first; n < end; ++n)
            db_->Exec(
                "INSERT INTO serial_number (pool, number, state, uid, station, reserved_ms, "
                "reason) VALUES ($1, $2, 'void', '', $3, $4, $5)",
                {pool, std::int64_t(n), station, NowMs(), reason});
        t.Commit();
    }

    // Settles a number as used and retires the board's earlier ones together, so that a board does
    // not show two used numbers of this pool in between.
    void MarkUsed(const std::string& pool, std::uint64_t number) override
    {
        Transaction t(*db_);
        db_->Exec("UPDATE serial_number SET state = 'used' WHERE pool = $1 AND number = $2",
                  {pool, std::int64_t(number)});
        // A board given a new number (--new-serial) carries only that one.
        db_->Exec(
            "UPDATE serial_number SET state = 'void', reason = $3 WHERE pool = $1 AND "
            "state = 'used' AND number <> $2 AND uid <> '' AND uid = (SELECT uid FROM "
            "serial_number WHERE pool = $1 AND number = $2)",
            {pool, std::int64_t(number), "replaced by " + std::to_string(number)});
        t.Commit();
    }

    void MarkVoid(const std::string& pool, std::uint64_t number, const std::string& reason) override
    {
        // Only a number no board kept: one already on a passed board's label stays used.
        db_->Exec(
            "UPDATE serial_number SET state = 'void', reason = $3 WHERE pool = $1 AND "
            "number = $2 AND state = 'reserved'",
            {pool, std::int64_t(number), TextOrNull(reason)});
    }

    std::vector<SerialState> Numbers(const std::string& pool) override
    {
        std::vector<SerialState> list;
        for (const Row& r : db_->Exec("SELECT number, state, uid, station, reason FROM "
                                      "serial_number WHERE pool = $1 ORDER BY number",
                                      {pool}))
            list.push_back({pool, static_cast<std::uint64_t>(Int(r[0])), Text(r[1]), Text(r[2]),
                            Text(r[3]), Text(r[4])});
        return list;
    }

    // Settles by hand a number left reserved. Used takes the uid of the board that carries it,
    // void takes the reason; the change and its mend row are committed together. A number in any
    // other state is refused, so a settled one is not overturned here.
    void MendSerial(const std::string& pool, std::uint64_t number, bool used,
                    const std::string& uid, const std::string& reason,
                    const std::string& who) override
    {
        Transaction t(*db_);
        auto rows = db_->Exec("SELECT state FROM serial_number WHERE pool = $1 AND number = $2",
                              {pool, std::int64_t(number)});
        const std::string what = "serial " + std::to_string(number) + " of pool " + pool;
        if (rows.empty())
            throw StoreError(StoreError::Refused, what + " was never given");
        if (Text(rows[0][0]) != "reserved")
            throw StoreError(StoreError::Refused,
                             what + " is " + Text(rows[0][0]) + ", not reserved: it stays so");
        if (used)
            db_->Exec(
                "UPDATE serial_number SET state = 'used', uid = $3 WHERE pool = $1 AND "
                "number = $2",
                {pool, std::int64_t(number), Upper(uid)});
        else
            db_->Exec(
                "UPDATE serial_number SET state = 'void', reason = $3 WHERE pool = $1 AND "
                "number = $2",
                {pool, std::int64_t(number), "by hand: " + reason});
        // The state before is written as "reserved" outright, as the check above has let no other
        // through.
        AddMend(used ? "used" : "void", pool, Value(std::int64_t(number)), Value(), "",
                used ? Upper(uid) : std::string(), "reserved", reason, who);
        t.Commit();
    }

    // Gives an unfinished record a result by hand and refuses any other record. The end time is
    // the moment of closing, not of the board, and duration_s is left as it was.
    void CloseRecord(std::int64_t id, BoardResult result, const std::string& reason,
                     const std::string& who) override
    {
        Transaction t(*db_);
        auto rows = db_->Exec("SELECT result FROM board WHERE id = $1", {id});
        if (rows.empty())
            throw StoreError(StoreError::Refused, "no record " + std::to_string(id));
        if (Text(rows[0][0]) != "unfinished")
            throw StoreError(StoreError::Refused, "record " + std::to_string(id) + " is " +
                                                      Text(rows[0][0]) +
                                                      ", not unfinished: it stays so");
        // The record takes the result so that stats and --skip-known see it; the mend row keeps
        // what it was, who changed it, when and why.
        const std::string name(ResultName(result));
        // Only a failure gets the kind kClosedByHand, which Stats looks for to keep the record out
        // of its times. For other results both failure columns are set to NULL.
        db_->Exec(
            "UPDATE board SET result = $2, ended_ms = $3, failure_kind = $4, "
            "failure_message = $5 WHERE id = $1",
            {id, name, NowMs(),
             result == BoardResult::Fail ? Value(std::string(kClosedByHand)) : Value(),
             result == BoardResult::Fail ? Value("closed by " + who + ": " + reason) : Value()});
        AddMend("close", "", Value(), Value(id), name, "", "unfinished", reason, who);
        t.Commit();
    }

    // Moves the end of a pool later, or gives an end to a pool that had none. The same end again
    // is accepted and still leaves a mend row.
    PoolState ExtendPool(const std::string& pool, std::uint64_t last, const std::string& reason,
                         const std::string& who) override
    {
        {
            Transaction t(*db_);
            auto rows = db_->Exec(
                "SELECT last_number, next_number FROM serial_pool WHERE name = $1", {pool});
            if (rows.empty())
                throw StoreError(StoreError::Refused, "serial pool " + pool + " does not exist");
            const auto next = static_cast<std::uint64_t>(Int(rows[0][1]));
            // next is the number to be given next, so next - 1 is the last one given. With next 51
            // an end of 50 passes (51 < 51 is false) and closes the pool right there, while 49 is
            // refused because 50 is already out.
            if (last + 1 < next)
                throw StoreError(StoreError::Refused,
                                 "serial pool " + pool + " has given numbers up to " +
                                     std::to_string(next - 1) + ": it cannot end at " +
                                     std::to_string(last));
            if (rows[0][0] && static_cast<std::uint64_t>(Int(rows[0][0])) > last)
                throw StoreError(StoreError::Refused, "serial pool " + pool + " ends at " +
                                                          *rows[0][0] +
                                                          ": an extension ends "
                                                          "later, not at " +
                                                          std::to_string(last));
            db_->Exec("UPDATE serial_pool SET last_number = $2 WHERE name = $1",
                      {pool, std::int64_t(last)});
            // The old end goes into the mend row as text, "end 100" or "no end", because the
            // update has just overwritten it in the pool.
            AddMend("extend", pool, Value(std::int64_t(last)), Value(), "", "",
                    rows[0][0] ? "end " + *rows[0][0] : "no end", reason, who);
            t.Commit();
        }
        return Pools(pool).at(0);
    }

    // Lists the hand corrections in the order they were entered. A number or board_id of NULL
    // stays absent, as a mend concerns a serial, a record or a pool and fills only what applies.
    std::vector<Mend> Mends() override
    {
        std::vector<Mend> list;
        for (const Row& r : db_->Exec("SELECT id, at_ms, who, kind, pool, number, board_id, "
                                      "result, uid, before_state, reason FROM mend ORDER BY id"))
            list.push_back({Int(r[0]), Int(r[1]), Text(r[2]), Text(r[3]), Text(r[4]),
                            r[5] ? std::optional<std::uint64_t>(Int(r[5])) : std::nullopt,
                            r[6] ? std::optional<std::int64_t>(Int(r[6])) : std::nullopt,
                            Text(r[7]), Text(r[8]), Text(r[9]), Text(r[10])});
        return list;
    }

    // Without a name this lists all pools, and an unknown name gives an empty list rather than an
    // error. EnsurePool and ExtendPool take element 0 of it and may do so because they have
    // already found the pool.
    std::vector<PoolState> Pools(const std::optional<std::string>& name) override
    {
        Params params;
        std::string where;
        if (name) {
            params.push_back(*name);
            where = " WHERE p.name = $1";
        }
        std::vector<PoolState> pools;
        // The counts come from serial_number at the time of asking, so they cannot drift from the
        // rows. Numbers in a block taken by TakeBlock but not yet entered raise next without
        // showing in any of the three.
        for (const Row& r :
             db_->Exec("SELECT p.name, p.first_number, p.last_number, p.next_number, "
                       "(SELECT COUNT(*) FROM serial_number s WHERE s.pool = p.name AND "
                       "s.state = 'used'), "
                       "(SELECT COUNT(*) FROM serial_number s WHERE s.pool = p.name AND "
                       "s.state = 'void'), "
                       "(SELECT COUNT(*) FROM serial_number s WHERE s.pool = p.name AND "
                       "s.state = 'reserved') "
                       "FROM serial_pool p" +
                           where + " ORDER BY p.name",
                       params)) {
            PoolState p;
            p.name = Text(r[0]);
            p.first = static_cast<std::uint64_t>(Int(r[1]));
            if (r[2])
                p.last = static_cast<std::uint64_t>(Int(r[2]));
            p.next = static_cast<std::uint64_t>(Int(r[3]));
            p.used = Int(r[4]);
            p.voided = Int(r[5]);
            p.reserved = Int(r[6]);
            pools.push_back(std::move(p));
        }
        return pools;
    }

    // Lists numbers given out but not yet settled, the ones MendSerial accepts. Without a pool it
    // covers all of them.
    std::vector<ReservedSerial> Reserved(const std::optional<std::string>& pool) override
    {
        Params params;
        std::string where = " WHERE state = 'reserved'";
        if (pool) {
            params.push_back(*pool);
            where += " AND pool = $1";
        }
        std::vector<ReservedSerial> list;
        for (const Row& r : db_->Exec("SELECT pool, number, station, uid, reserved_ms FROM "
                                      "serial_number" +
                                          where + " ORDER BY pool, number",
                                      params))
            list.push_back({Text(r[0]), static_cast<std::uint64_t>(Int(r[1])), Text(r[2]),
                            Text(r[3]), Int(r[4])});
        return list;
    }

    // Keeps one row per station: the first call inserts it and later ones overwrite every field,
    // so no history builds up. The ON CONFLICT clause needs station to be unique in the table.
    void PutLive(const LiveStation& l) override
    {
        db_->Exec(
            "INSERT INTO station_live (station, started_ms, heartbeat_ms, running, firmware_file, "
            "firmware_sha256, ports) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (station) DO "
            "UPDATE SET started_ms = excluded.started_ms, heartbeat_ms = excluded.heartbeat_ms, "
            "running = excluded.running, firmware_file = excluded.firmware_file, "
            "firmware_sha256 = excluded.firmware_sha256, ports = excluded.ports",
            {l.station, l.startedMs, l.heartbeatMs, std::int64_t(l.running), l.firmwareFile,
             Lower(l.firmwareSha256), l.ports});
    }

    // Returns the last state each station wrote, whether or not it still runs; the heartbeat time
    // is passed on for the caller to judge its age.
    std::vector<LiveStation> LiveStations() override
    {
        std::vector<LiveStation> list;
        for (const Row& r : db_->Exec("SELECT station, started_ms, heartbeat_ms, running, "
                                      "firmware_file, firmware_sha256, ports FROM station_live "
                                      "ORDER BY station"))
            list.push_back({Text(r[0]), Int(r[1]), Int(r[2]), Int(r[3]) != 0, Text(r[4]),
                            Text(r[5]), Text(r[6])});
        return list;
    }

private:
    // The number the board carries from this pool, if any.
    std::optional<std::uint64_t> UsedNumberOf(const std::string& pool, const std::string& uid)
    {
        // Matches the uid exactly as given. Should several used numbers be on record, the highest
        // wins, so the answer does not depend on the order of the rows.
        auto rows = db_->Exec(
            "SELECT number FROM serial_number WHERE pool = $1 AND "
            "uid = $2 AND state = 'used' ORDER BY number DESC LIMIT 1",
            {pool, uid});
        if (rows.empty())
            return std::nullopt;
        return static_cast<std::uint64_t>(Int(rows[0][0]));
    }

    // Opens no transaction of its own: callers run it inside theirs, so that a correction and the
    // note of who made it stand or fall together. Fields that do not apply are passed empty and
    // stored as NULL.
    void AddMend(const std::string& kind, const std::string& pool, Value number, Value boardId,
                 const std::string& result, const std::string& uid, const std::string& before,
                 const std::string& reason, const std::string& who)
    {
        db_->Exec(
            "INSERT INTO mend (at_ms, who, kind, pool, number, board_id, result, uid, "
            "before_state, reason) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {NowMs(), who, kind, TextOrNull(pool), std::move(number), std::move(boardId),
             TextOrNull(result), TextOrNull(uid), TextOrNull(before), reason});
    }

    // The single connection behind all methods, owned here and closed with the store.
    std::unique_ptr<Database> db_;
    std::string display_;
};

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are not).
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    // Made unsigned because char may be signed, and then bytes from 0x80 up would compare as
    // negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    // Leads 0xC0 and 0xC1 are left out, since they could only start an overlong form of an ASCII
    // character. They fall through to the last branch, as do stray continuation bytes and 0xF5 and
    // above.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrower second byte shuts out what the lead alone cannot: after 0xE0 anything below
        // 0xA0 would be overlong, and after 0xED anything above 0x9F a surrogate. So E2 82 AC is a
        // sequence of three, while ED A0 80 gives 0.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off at the end of the text is rejected before
    // its missing bytes are read.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

}  // namespace

// Copies valid sequences unchanged and writes each other byte as \x and two hex digits, so the
// result is valid UTF-8 and a stray byte can still be recognised. NUL is valid UTF-8 but is
// escaped on request, for uses where text may not hold it.
std::string EscapeInvalidUtf8(std::string_view text, bool escapeNul)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t n = Utf8Length(text, at); n && (text[at] != '\0' || !escapeNul)) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        // An escape takes four characters and the closing NUL, which fits in the eight.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
        out += escaped;
        // Moves on by one byte, not by the length the lead promised, so a valid character right
        // after a broken one is kept. "A", 0xC3, "B" becomes A\xC3B.
        ++at;
    }
    return out;
}

// The view points at a constant string and stays valid for the whole run. The value must be one of
// the four named results, as it is used directly as an index.
std::string_view ResultName(BoardResult result)
{
    return kResultNames[static_cast<int>(result)];
}

// Matches the exact lower-case words and gives nothing for any other text, leaving the caller to
// choose between a default, as RecordFrom does, and an error.
std::optional<BoardResult> ParseResult(std::string_view text)
{
    for (int i = 0; i < 4; ++i)
        if (text == kResultNames[i])
            return static_cast<BoardResult>(i);
    return std::nullopt;
}

// Each migration raises the version by one, so adding one to the list is what raises the number.
// Removing one would make stores already migrated look newer than this program.
int CurrentSchemaVersion()
{
    return static_cast<int>(detail::Migrations().size());
}

// Opens a store for writing, making it and bringing its schema up to date as needed. The order
// matters: the folder must exist before the file in it is prepared, and the migrations must be
// through before SqlStore runs queries that count on their columns.
std::unique_ptr<RecordStore> OpenStore(const StoreUrl& url)
{
    try {
        if (url.createFolder)
            detail::MakeFolders(url.target);
        if (url.engine == StoreUrl::Sqlite)
            detail::PrepareSqliteFile(url.target);
        std::unique_ptr<Database> db =
            url.engine == StoreUrl::Sqlite ? detail::OpenSqlite(url) : detail::OpenPostgres(url);
        detail::Migrate(*db, url.display, CurrentSchemaVersion());
        return std::make_unique<SqlStore>(std::move(db), url.display);
    } catch (const StoreError& e) {
        std::string what = e.what();
        // rfind with position 0 tests whether the message begins with the store's name, so the
        // name is put in front only when it is not there already. Whatever the kind was, the
        // caller receives Open.
        if (what.rfind(url.display, 0) != 0)
            what = url.display + ": " + what;
        throw StoreError(StoreError::Open, what);
    }
}

// Opens a store without making or migrating anything: a missing schema and any version other than
// the current one are errors, since the queries are written for that one version. The errors
// thrown inside the try pass through the catch below and gain the store's name there.
std::unique_ptr<RecordStore> OpenExistingStore(const StoreUrl& url)
{
    try {
        std::unique_ptr<Database> db = url.engine == StoreUrl::Sqlite
                                           ? detail::OpenSqlite(url, false)
                                           : detail::OpenPostgres(url);
        const std::optional<int> have = detail::AppliedVersion(*db);
        // No version and version 0 both mean that no migration has been applied, so they get the
        // same message.
        if (!have || *have == 0)
            throw StoreError(StoreError::Open,
                             "the store does not exist (no kelbri schema in it; a station's "
                             "first `program` or `kelbri-cli store init` makes one)");
        if (*have != CurrentSchemaVersion())
            throw StoreError(
                StoreError::Open,
                "the store's schema is version " + std::to_string(*have) +
                    (*have > CurrentSchemaVersion() ? ", newer than" : ", older than") +
                    " this kelbri's " + std::to_string(CurrentSchemaVersion()) +
                    (*have > CurrentSchemaVersion()
                         ? ""
                         : " (`kelbri-cli store init` or a station's `program` "
                           "migrates it)"));
        return std::make_unique<SqlStore>(std::move(db), url.display);
    } catch (const StoreError& e) {
        std::string what = e.what();
        if (what.rfind(url.display, 0) != 0)
            what = url.display + ": " + what;
        throw StoreError(StoreError::Open, what);
    }
}

// The real clock for RetryFor. The steady clock does not jump when the wall time is set, so a
// budget keeps its length. The wait here returns true each time; another RetryClock can return
// false to end the retries early.
RetryClock RetryClock::Steady()
{
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) {
                std::this_thread::sleep_for(d);
                return true;
            }};
}

// Runs step until it succeeds, retrying only when the connection was lost; any other error goes
// straight to the caller. The step runs at least once, even with no budget. It may run again after
// a loss that came once its work was done, so it has to bear being repeated, as FinishBoard does.
void RetryFor(std::chrono::milliseconds budget, const std::function<void()>& step,
              const std::function<void()>& reconnect, const RetryClock& clock)
{
    const auto until = clock.now() + budget;
    std::chrono::milliseconds backoff(100);
    for (;;) {
        try {
            step();
            return;
        } catch (const StoreError& e) {
            if (e.kind() != StoreError::Lost)
                throw;
            // The wait is cut to what is left, so the budget is not overslept. When it is spent,
            // or the wait returns false, the bare throw passes on the error of the last step.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
            if (left <= std::chrono::milliseconds(0) || !clock.wait(std::min(backoff, left)))
                throw;
            // Doubles up to a ceiling: waits of 100, 200, 400, 800 and 1600 ms, then 2000 ms each
            // time.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
            try {
                reconnect();
            } catch (const StoreError& again) {
                // A reconnect that fails because the server is still away is not the end: the loop
                // tries the step again and, on another loss, waits longer. Other errors are passed
                // on, as waiting would not cure them.
                if (again.kind() != StoreError::Lost)
                    throw;
            }
        }
    }
}

}  // namespace production::store
