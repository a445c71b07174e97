// The store's logic, written once over either engine: the schema and its migrations, board
// records, serial pools, queries and stats.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "production/store/database.h"

namespace production::store {

std::vector<detail::Row> detail::Database::Exec(const std::string& sql, const Params& params)
{
    std::vector<Row> rows;
    ForEach(sql, params, [&rows](std::span<const std::string_view> cells) {
        Row row(cells.size());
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

constexpr const char* kResultNames[] = {"unfinished", "pass", "fail", "skip"};

std::int64_t Int(std::string_view cell)
{
    std::int64_t n = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), n);
    return n;
}

std::int64_t Int(const std::optional<std::string>& cell)
{
    return cell ? Int(std::string_view(*cell)) : 0;
}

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

std::string Text(const std::optional<std::string>& cell)
{
    return cell.value_or(std::string());
}

Value Opt(const std::optional<std::uint64_t>& n)
{
    return n ? Value(static_cast<std::int64_t>(*n)) : Value();
}

Value TextOrNull(const std::string& s)
{
    return s.empty() ? Value() : Value(s);
}

std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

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
    void Add(std::string condition, Value value)
    {
        params.push_back(std::move(value));
        std::size_t at = condition.find('?');
        condition.replace(at, 1, "$" + std::to_string(params.size()));
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += condition;
    }
};

Where FilterWhere(const RecordFilter& f)
{
    Where w;
    if (f.sinceMs)
        w.Add("started_ms >= ?", *f.sinceMs);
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
        for (char c : Lower(*f.firmwarePrefix)) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        w.Add("firmware_sha256 LIKE ? ESCAPE '\\'", pattern + "%");
    }
    if (f.serial)
        w.Add("serial = ?", static_cast<std::int64_t>(*f.serial));
    return w;
}

constexpr const char* kBoardColumns =
    "id, started_ms, ended_ms, station, port, uid, firmware_file, firmware_sha256, result, "
    "failure_kind, failure_address, failure_message, duration_s, serial, serial_pool, note, "
    "first_attempt";

BoardRecord RecordFrom(const Row& r)
{
    BoardRecord b;
    b.id = Int(r[0]);
    b.startedMs = Int(r[1]);
    if (r[2])
        b.endedMs = Int(r[2]);
    b.station = Text(r[3]);
    b.port = Text(r[4]);
    b.uid = Text(r[5]);
    b.firmwareFile = Text(r[6]);
    b.firmwareSha256 = Text(r[7]);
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
    return b;
}

class SqlStore : public RecordStore {
public:
    SqlStore(std::unique_ptr<Database> db, std::string display)
        : db_(std::move(db)), display_(std::move(display))
    {
    }

    const std::string& Display() const override { return display_; }

    int SchemaVersion() override { return detail::AppliedVersion(*db_).value_or(0); }

    void Reconnect() override { db_->Reconnect(); }

    std::int64_t BeginBoard(const BoardRecord& b) override
    {
        // Whether this is the board's first attempt at this station with this firmware is
        // settled as it is written, so that stats need not search a board's history.
        auto rows = db_->Exec(
            "INSERT INTO board (started_ms, station, port, uid, firmware_file, firmware_sha256, "
            "result, serial, serial_pool, first_attempt) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
            "$9, CASE WHEN $7 = 'skip' OR EXISTS (SELECT 1 FROM board e WHERE e.uid = $4 AND "
            "e.station = $2 AND e.firmware_sha256 = $6 AND e.result <> 'skip') THEN 0 ELSE 1 "
            "END) RETURNING id",
            {b.startedMs, b.station, b.port, b.uid, b.firmwareFile, Lower(b.firmwareSha256),
             std::string(ResultName(b.result)), Opt(b.serial), TextOrNull(b.serialPool)});
        return Int(rows.at(0)[0]);
    }

    void FinishBoard(const BoardRecord& b) override
    {
        Transaction t(*db_);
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

    std::vector<BoardRecord> Records(const RecordFilter& f) override
    {
        Where w = FilterWhere(f);
        std::string sql = std::string("SELECT ") + kBoardColumns + " FROM board" + w.sql;
        if (f.limit) {
            w.params.push_back(*f.limit);
            sql = "SELECT * FROM (" + sql + " ORDER BY started_ms DESC, id DESC LIMIT $" +
                  std::to_string(w.params.size()) + ") latest";
        }
        sql += " ORDER BY started_ms, id";
        std::vector<BoardRecord> records;
        for (const Row& r : db_->Exec(sql, w.params))
            records.push_back(RecordFrom(r));
        if (records.empty())
            return records;
        std::map<std::int64_t, std::vector<BoardWrite>> writes;
        auto take = [&](const Row& r) {
            writes[Int(r[0])].push_back({static_cast<std::uint32_t>(Int(r[1])),
                                         static_cast<std::uint32_t>(Int(r[2])), Text(r[3])});
        };
        auto [lo, hi] = std::minmax_element(records.begin(), records.end(),
                                            [](auto& a, auto& b) { return a.id < b.id; });
        const auto n = static_cast<std::int64_t>(records.size());
        if (hi->id - lo->id <= 2 * n + 64) {
            // Records close together (a run, a day): one range costs one index scan.
            for (const Row& r : db_->Exec("SELECT board_id, address, length, sha256 FROM "
                                          "board_write WHERE board_id >= $1 AND board_id <= $2 "
                                          "ORDER BY board_id, address",
                                          {lo->id, hi->id}))
                take(r);
        } else {
            // Records far apart (one board's over a year): only theirs, never all between.
            constexpr std::size_t kBatch = 500;
            for (std::size_t first = 0; first < records.size(); first += kBatch) {
                Params ids;
                std::string list;
                for (std::size_t i = first; i < std::min(records.size(), first + kBatch); ++i) {
                    ids.push_back(records[i].id);
                    list += (list.empty() ? "$" : ", $") + std::to_string(ids.size());
                }
                for (const Row& r : db_->Exec("SELECT board_id, address, length, sha256 FROM "
                                              "board_write WHERE board_id IN (" +
                                                  list + ") ORDER BY board_id, address",
                                              ids))
                    take(r);
            }
        }
        for (BoardRecord& b : records)
            if (auto found = writes.find(b.id); found != writes.end())
                b.writes = std::move(found->second);
        return records;
    }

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
        Group* last = nullptr;
        db_->ForEach(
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
                if (result == "skip") {
                    ++row.skipped;
                    return;
                }
                row.boards += first;
                if (result == "pass") {
                    ++row.passed;
                    row.firstPassed += first;
                } else if (result == "fail") {
                    ++row.failed;
                    ++row.failuresByKind[r[3].data() ? std::string(r[3]) : "unknown"];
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
            if (const std::size_t n = g.times.size()) {
                g.row.medianSeconds = rank((n + 1) / 2);
                g.row.p95Seconds = rank((95 * n + 99) / 100);
            }
            rows.push_back(std::move(g.row));
        }
        return rows;
    }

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
        if (f.limit) {
            w.params.push_back(*f.limit);
            sql += " LIMIT $" + std::to_string(w.params.size());
        }
        Row row;
        db_->ForEach(sql, w.params, [&](std::span<const std::string_view> cells) {
            row.resize(cells.size());
            for (std::size_t c = 0; c < cells.size(); ++c)
                row[c] = cells[c].data() ? std::optional<std::string>(cells[c]) : std::nullopt;
            each(RecordFrom(row));
        });
    }

    bool PassedBefore(const std::string& uid, const std::string& sha) override
    {
        return !db_->Exec(
                       "SELECT 1 FROM board WHERE uid = $1 AND firmware_sha256 = $2 AND "
                       "result = 'pass' LIMIT 1",
                       {Upper(uid), Lower(sha)})
                    .empty();
    }

    PoolState EnsurePool(const std::string& name, std::optional<std::uint64_t> first,
                         std::optional<std::uint64_t> last) override
    {
        if (first && last && *last < *first)
            throw StoreError(StoreError::Refused,
                             "serial pool " + name + " would end at " + std::to_string(*last) +
                                 ", before its start " + std::to_string(*first));
        {
            Transaction t(*db_);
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
            if (last && (!rows[0][1] || static_cast<std::uint64_t>(Int(rows[0][1])) != *last))
                throw StoreError(StoreError::Refused,
                                 "serial pool " + name + " ends at " +
                                     (rows[0][1] ? *rows[0][1] : std::string("no number")) +
                                     ", not " + std::to_string(*last));
            t.Commit();
        }
        return Pools(name).at(0);
    }

    Reservation Reserve(const std::string& pool, const std::string& uid, const std::string& station,
                        bool fresh) override
    {
        Transaction t(*db_);
        if (!fresh && !uid.empty()) {
            auto rows = db_->Exec(
                "SELECT number FROM serial_number WHERE pool = $1 AND "
                "uid = $2 AND state = 'used' ORDER BY number DESC LIMIT 1",
                {pool, uid});
            if (!rows.empty()) {
                t.Commit();
                return {static_cast<std::uint64_t>(Int(rows[0][0])), true};
            }
        }
        // The row's lock is held until the commit: no other station sees this number as next.
        auto rows = db_->Exec(
            "UPDATE serial_pool SET next_number = next_number + 1 "
            "WHERE name = $1 AND (last_number IS NULL OR "
            "next_number <= last_number) RETURNING next_number - 1",
            {pool});
        if (rows.empty()) {
            auto p = db_->Exec("SELECT last_number FROM serial_pool WHERE name = $1", {pool});
            if (p.empty())
                throw StoreError(StoreError::Refused, "serial pool " + pool + " does not exist");
            throw StoreError(StoreError::UsedUp,
                             "serial pool " + pool + " is used up (last " + Text(p[0][0]) + ")");
        }
        std::int64_t number = Int(rows[0][0]);
        db_->Exec(
            "INSERT INTO serial_number (pool, number, state, uid, station, reserved_ms) "
            "VALUES ($1, $2, 'reserved', $3, $4, $5)",
            {pool, number, uid, station, NowMs()});
        t.Commit();
        return {static_cast<std::uint64_t>(number), false};
    }

    void MarkUsed(const std::string& pool, std::uint64_t number) override
    {
        db_->Exec("UPDATE serial_number SET state = 'used' WHERE pool = $1 AND number = $2",
                  {pool, std::int64_t(number)});
    }

    void MarkVoid(const std::string& pool, std::uint64_t number) override
    {
        // Only a number no board kept: one already on a passed board's label stays used.
        db_->Exec(
            "UPDATE serial_number SET state = 'void' WHERE pool = $1 AND number = $2 AND "
            "state = 'reserved'",
            {pool, std::int64_t(number)});
    }

    std::vector<PoolState> Pools(const std::optional<std::string>& name) override
    {
        Params params;
        std::string where;
        if (name) {
            params.push_back(*name);
            where = " WHERE p.name = $1";
        }
        std::vector<PoolState> pools;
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
    std::unique_ptr<Database> db_;
    std::string display_;
};

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are not).
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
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
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

}  // namespace

std::string EscapeInvalidUtf8(std::string_view text, bool escapeNul)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t n = Utf8Length(text, at); n && (text[at] != '\0' || !escapeNul)) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
        out += escaped;
        ++at;
    }
    return out;
}

std::string_view ResultName(BoardResult result)
{
    return kResultNames[static_cast<int>(result)];
}

std::optional<BoardResult> ParseResult(std::string_view text)
{
    for (int i = 0; i < 4; ++i)
        if (text == kResultNames[i])
            return static_cast<BoardResult>(i);
    return std::nullopt;
}

int CurrentSchemaVersion()
{
    return static_cast<int>(detail::Migrations().size());
}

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
        if (what.rfind(url.display, 0) != 0)
            what = url.display + ": " + what;
        throw StoreError(StoreError::Open, what);
    }
}

RetryClock RetryClock::Steady()
{
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) {
                std::this_thread::sleep_for(d);
                return true;
            }};
}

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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
            if (left <= std::chrono::milliseconds(0) || !clock.wait(std::min(backoff, left)))
                throw;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
            try {
                reconnect();
            } catch (const StoreError& again) {
                if (again.kind() != StoreError::Lost)
                    throw;
            }
        }
    }
}

}  // namespace production::store
