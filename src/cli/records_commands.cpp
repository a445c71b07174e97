// `kelbri-cli records` (and `records stats`) and `kelbri-cli serials`: what the record store
// holds, as a table, CSV or JSON lines.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "images/file_io.h"
#include "production/store/record_store.h"

namespace cli {

namespace store = ::production::store;

namespace {

std::unique_ptr<store::RecordStore> OpenFor(const std::string& db, const std::string& passwordFile)
{
    std::string password = passwordFile.empty() ? std::string() : ReadPasswordFile(passwordFile);
    try {
        store::StoreUrl url = db.empty() ? store::StoreUrl::Default() : store::StoreUrl::Parse(db);
        if (!password.empty() && url.engine != store::StoreUrl::Postgres)
            throw CommandError(kExitUsage, "--db-password-file is for a postgresql:// store");
        url.password = password;
        return store::OpenStore(url);
    } catch (const store::StoreError& e) {
        throw CommandError(kExitStore, std::string("cannot open the record store ") + e.what());
    }
}

}  // namespace

std::string ReadPasswordFile(const std::string& path)
{
    auto refuse = [&](const std::string& why) {
        throw CommandError(kExitUsage, "refusing the password file " + path + ": " + why);
    };
    const images_io::ReadResult file = images_io::ReadRegularFile(path, 4096);
    if (file.status != images_io::ReadStatus::Ok)
        refuse(file.reason);
    // As libpq asks of ~/.pgpass: a secret that others may read or swap is no secret.
    if (file.owner != geteuid())
        refuse("it belongs to another user (uid " + std::to_string(file.owner) + ")");
    if (file.mode & (S_IRWXG | S_IRWXO)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", file.mode & 07777u);
        refuse(std::string("other users may read or write it (mode ") + mode + "); chmod 600 " +
               path);
    }
    std::string text(file.data.begin(), file.data.end());
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        refuse("its first line is empty");
    return text;
}

namespace {

// A query failing after the store was opened is the store's fault, not the user's.
template <typename F>
auto Query(F f)
{
    try {
        return f();
    } catch (const store::StoreError& e) {
        throw CommandError(kExitStore, std::string("the record store failed: ") + e.what());
    }
}

std::string Seconds(double s, int digits = 2)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, s);
    return text;
}

// "2026-12-20 18:30:03" (UTC) for the table.
std::string TableTime(std::int64_t ms)
{
    std::string t = store::FormatUtc(ms);
    return t.substr(0, 10) + " " + t.substr(11, 8);
}

std::string CsvField(std::string text, bool raw)
{
    // A spreadsheet runs a cell that starts so as a formula (=HYPERLINK(...) as a station's
    // name); the quote makes it text, as the guidance against such injection has it.
    if (!raw && !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string::npos)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void CsvLine(const std::vector<std::string>& fields, bool raw)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + CsvField(fields[i], raw);
    // RFC 4180's line break; every byte of a cell, a NUL too.
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Columns as wide as their widest cell (in UTF-8 characters), two spaces apart.
void Table(const std::vector<std::string>& header,
           const std::vector<std::vector<std::string>>& rows, Output& out)
{
    auto width = [](const std::string& s) {
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i)
        widths[i] = width(header[i]);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], width(row[i]));
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - width(row[i]) + 2, ' ');
        }
        out.Text(line);
    };
    print(header);
    for (const auto& row : rows)
        print(row);
}

// What a record's reason column says: the failure, or the note of the per-board program.
std::string Reason(const store::BoardRecord& r)
{
    if (r.result == store::BoardResult::Fail)
        return r.failureMessage;
    return r.note;
}

std::string WritesText(const store::BoardRecord& r)
{
    std::string text;
    for (const store::BoardWrite& w : r.writes)
        text += (text.empty() ? "" : " ") + Hex(w.address) + "+" + std::to_string(w.length) + ":" +
                w.sha256;
    return text;
}

nlohmann::json RecordJson(const store::BoardRecord& r)
{
    auto orNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json() : nlohmann::json(s);
    };
    nlohmann::json writes = nlohmann::json::array();
    for (const store::BoardWrite& w : r.writes)
        writes.push_back({{"address", Hex(w.address)}, {"length", w.length}, {"sha256", w.sha256}});
    return {{"event", "record"},
            {"id", r.id},
            {"started", store::FormatUtc(r.startedMs)},
            {"ended", r.endedMs ? nlohmann::json(store::FormatUtc(*r.endedMs)) : nlohmann::json()},
            {"station", r.station},
            {"port", r.port},
            {"uid", orNull(r.uid)},
            {"file", r.firmwareFile},
            {"sha256", r.firmwareSha256},
            {"result", std::string(store::ResultName(r.result))},
            {"failure_kind", orNull(r.failureKind)},
            {"failure_address",
             r.failureAddress ? nlohmann::json(Hex(*r.failureAddress)) : nlohmann::json()},
            {"failure", orNull(r.failureMessage)},
            {"duration", r.seconds},
            {"serial", r.serial ? nlohmann::json(*r.serial) : nlohmann::json()},
            {"serial_pool", orNull(r.serialPool)},
            {"writes", writes},
            {"note", orNull(r.note)}};
}

struct RecordsArgs {
    std::string db, passwordFile;
    std::string since, until, station, uid, result, firmware;
    std::int64_t limit = 0;
    bool csv = false;
    bool csvRaw = false;
};

store::RecordFilter Filter(const RecordsArgs& a)
{
    store::RecordFilter f;
    const std::int64_t now = store::NowMs();
    auto time = [&](const char* option, const std::string& text) {
        auto t = store::ParseTime(text, now);
        if (!t)
            throw CommandError(kExitUsage, std::string("bad time for ") + option + ": " + text +
                                               " (2026-12-20, 2026-12-20T18:30[:05][Z] in UTC, "
                                               "or 90m, 12h, 7d ago)");
        return *t;
    };
    if (!a.since.empty())
        f.sinceMs = time("--since", a.since);
    if (!a.until.empty())
        f.untilMs = time("--until", a.until);
    if (!a.station.empty())
        f.station = a.station;
    if (!a.uid.empty()) {
        if (a.uid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw CommandError(kExitUsage, "bad unique ID for --uid: " + a.uid + " (hex digits)");
        f.uid = a.uid;
    }
    if (!a.result.empty()) {
        f.result = store::ParseResult(a.result);
        if (!f.result)
            throw CommandError(kExitUsage, "bad result for --result: " + a.result +
                                               " (pass, fail, skip or unfinished)");
    }
    if (!a.firmware.empty()) {
        if (a.firmware.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            a.firmware.size() > 64)
            throw CommandError(kExitUsage, "bad SHA-256 prefix for --firmware: " + a.firmware);
        f.firmwarePrefix = a.firmware;
    }
    if (a.limit < 0)
        throw CommandError(kExitUsage, "--limit must not be negative");
    if (a.limit > 0)
        f.limit = a.limit;
    return f;
}

int ListRecords(const RecordsArgs& a, CommandContext& c)
{
    store::RecordFilter filter = Filter(a);
    auto db = OpenFor(a.db, a.passwordFile);
    auto records = Query([&] { return db->Records(filter); });
    c.result["records"] = records.size();
    if (c.out.Json()) {
        for (const auto& r : records)
            c.out.Event(RecordJson(r));
    } else if (a.csv || a.csvRaw) {
        CsvLine({"id", "started", "ended", "station", "port", "uid", "file", "sha256", "result",
                 "failure_kind", "failure_address", "failure", "duration", "serial", "serial_pool",
                 "writes", "note"},
                a.csvRaw);
        for (const auto& r : records)
            CsvLine(
                {std::to_string(r.id), store::FormatUtc(r.startedMs),
                 r.endedMs ? store::FormatUtc(*r.endedMs) : "", r.station, r.port, r.uid,
                 r.firmwareFile, r.firmwareSha256, std::string(store::ResultName(r.result)),
                 r.failureKind, r.failureAddress ? Hex(*r.failureAddress) : "", r.failureMessage,
                 Seconds(r.seconds, 3), r.serial ? std::to_string(*r.serial) : "", r.serialPool,
                 WritesText(r), r.note},
                a.csvRaw);
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& r : records)
            rows.push_back({TableTime(r.startedMs), r.station, r.port, r.uid.empty() ? "-" : r.uid,
                            r.serial ? std::to_string(*r.serial) : "-",
                            std::string(store::ResultName(r.result)), Reason(r)});
        if (rows.empty())
            c.out.Note("no records match");
        else
            Table({"TIME (UTC)", "STATION", "PORT", "UID", "SERIAL", "RESULT", "REASON"}, rows,
                  c.out);
    }
    return kExitOk;
}

std::string KindsText(const std::map<std::string, std::int64_t>& kinds)
{
    std::string text;
    for (const auto& [kind, n] : kinds)
        text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    return text.empty() ? "-" : text;
}

int ShowStats(const RecordsArgs& a, CommandContext& c)
{
    store::RecordFilter filter = Filter(a);
    filter.limit.reset();  // stats are over every record that matches
    auto db = OpenFor(a.db, a.passwordFile);
    auto rows = Query([&] { return db->Stats(filter); });
    if (c.out.Json()) {
        for (const auto& s : rows)
            c.out.Event({{"event", "stats"},
                         {"station", s.station},
                         {"sha256", s.firmwareSha256},
                         {"boards", s.boards},
                         {"passed", s.passed},
                         {"failed", s.failed},
                         {"skipped", s.skipped},
                         {"unfinished", s.unfinished},
                         {"first_pass_yield", s.FirstPassYield()},
                         {"failures", s.failuresByKind},
                         {"median", s.medianSeconds},
                         {"p95", s.p95Seconds}});
    } else if (a.csv || a.csvRaw) {
        CsvLine({"station", "sha256", "boards", "passed", "failed", "skipped", "unfinished",
                 "first_pass_yield", "failures", "median", "p95"},
                a.csvRaw);
        for (const auto& s : rows)
            CsvLine({s.station, s.firmwareSha256, std::to_string(s.boards),
                     std::to_string(s.passed), std::to_string(s.failed), std::to_string(s.skipped),
                     std::to_string(s.unfinished), Seconds(s.FirstPassYield(), 4),
                     s.failuresByKind.empty() ? "" : KindsText(s.failuresByKind),
                     Seconds(s.medianSeconds, 3), Seconds(s.p95Seconds, 3)},
                    a.csvRaw);
    } else if (rows.empty()) {
        c.out.Note("no records match");
    } else {
        std::vector<std::vector<std::string>> table;
        for (const auto& s : rows)
            table.push_back({s.station, s.firmwareSha256.substr(0, 12), std::to_string(s.boards),
                             std::to_string(s.passed), std::to_string(s.failed),
                             std::to_string(s.skipped), Seconds(100 * s.FirstPassYield(), 1) + "%",
                             Seconds(s.medianSeconds) + " s", Seconds(s.p95Seconds) + " s",
                             KindsText(s.failuresByKind)});
        Table({"STATION", "FIRMWARE", "BOARDS", "PASSED", "FAILED", "SKIPPED", "FIRST-PASS",
               "MEDIAN", "P95", "FAILURES"},
              table, c.out);
    }
    return kExitOk;
}

struct SerialsArgs {
    std::string db, passwordFile;
    std::string pool;
    bool reserved = false;
};

int ShowSerials(const SerialsArgs& a, CommandContext& c)
{
    auto db = OpenFor(a.db, a.passwordFile);
    std::optional<std::string> pool;
    if (!a.pool.empty())
        pool = a.pool;
    if (a.reserved) {
        auto list = Query([&] { return db->Reserved(pool); });
        if (c.out.Json()) {
            for (const auto& r : list)
                c.out.Event({{"event", "reserved"},
                             {"pool", r.pool},
                             {"number", r.number},
                             {"station", r.station},
                             {"uid", r.uid},
                             {"time", store::FormatUtc(r.reservedMs)}});
        } else if (list.empty()) {
            c.out.Note("no number is reserved");
        } else {
            std::vector<std::vector<std::string>> rows;
            for (const auto& r : list)
                rows.push_back(
                    {r.pool, std::to_string(r.number), r.station, r.uid, TableTime(r.reservedMs)});
            Table({"POOL", "NUMBER", "STATION", "UID", "RESERVED (UTC)"}, rows, c.out);
        }
        return kExitOk;
    }
    auto pools = Query([&] { return db->Pools(pool); });
    if (pool && pools.empty())
        throw CommandError(kExitUsage, "no serial pool " + *pool + " in " + db->Display());
    if (c.out.Json()) {
        for (const auto& p : pools)
            c.out.Event({{"event", "pool"},
                         {"pool", p.name},
                         {"first", p.first},
                         {"next", p.next},
                         {"last", p.last ? nlohmann::json(*p.last) : nlohmann::json()},
                         {"used", p.used},
                         {"void", p.voided},
                         {"reserved", p.reserved}});
    } else if (pools.empty()) {
        c.out.Note("no serial pool yet (program --serial-at ... --serial-start N creates one)");
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& p : pools)
            rows.push_back({p.name, std::to_string(p.first), std::to_string(p.next),
                            p.last ? std::to_string(*p.last) : "-", std::to_string(p.used),
                            std::to_string(p.voided), std::to_string(p.reserved)});
        Table({"POOL", "FIRST", "NEXT", "END", "USED", "VOID", "RESERVED"}, rows, c.out);
    }
    return kExitOk;
}

constexpr const char* kPasswordFileOption =
    "the PostgreSQL store's password: the first line of FILE, which must be yours and "
    "private (0600)";

constexpr const char* kStoreOption =
    "the record store: sqlite:PATH, PATH.db, or postgresql://... (default "
    "sqlite:$XDG_DATA_HOME/kelbri/production.db)";

}  // namespace

Command RecordsCommand()
{
    Command command{
        "records", "production: the boards the record store knows, and their stats", {}};
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto a = std::make_shared<RecordsArgs>();
        sub.footer(
            "Times are UTC: 2026-12-20, 2026-12-20T18:30 or 2026-12-20T18:30:05, or a span\n"
            "back from now: 90m, 12h, 7d. The table shows time, station, port, unique ID,\n"
            "serial, result and reason (the failure, or the per-board program's note);\n"
            "--csv gives every field (RFC 4180, with a header line), --json one object a\n"
            "line. `records stats` takes the same filters. In --csv a cell that starts with\n"
            "= + - @, a tab or a carriage return gets a ' in front, so that a spreadsheet\n"
            "shows it as text instead of running it; --csv-raw gives the cells as stored.\n\n"
            "Exit status: 0 done; 2 usage error; 4 the record store cannot be opened.");
        sub.fallthrough();  // `records stats --station S`
        sub.add_option("--db", a->db, kStoreOption)->type_name("URL");
        sub.add_option("--db-password-file", a->passwordFile, kPasswordFileOption)
            ->type_name("FILE");
        sub.add_option("--since", a->since, "records started at or after T")->type_name("T");
        sub.add_option("--until", a->until, "records started before T")->type_name("T");
        sub.add_option("--station", a->station, "one station's records")->type_name("S");
        sub.add_option("--uid", a->uid, "one board's records, by its unique ID")->type_name("HEX");
        sub.add_option("--result", a->result, "pass, fail, skip or unfinished")->type_name("R");
        sub.add_option("--firmware", a->firmware, "firmware whose SHA-256 starts with these digits")
            ->type_name("SHA256-PREFIX");
        sub.add_option("--limit", a->limit, "only the latest N records")->type_name("N");
        sub.add_flag("--csv", a->csv, "CSV with a header line instead of the table");
        sub.add_flag("--csv-raw", a->csvRaw,
                     "CSV with the cells as stored, for programs (no quote before = + - @)");
        CLI::App* stats = sub.add_subcommand(
            "stats",
            "per station and firmware: boards, passed, failed, skipped, first-pass "
            "yield, failures by kind, median and 95th-percentile time");
        return [a, stats](CommandContext& c) {
            return stats->parsed() ? ShowStats(*a, c) : ListRecords(*a, c);
        };
    };
    return command;
}

Command SerialsCommand()
{
    Command command{"serials", "production: the serial pools, and the numbers reserved", {}};
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto a = std::make_shared<SerialsArgs>();
        sub.footer(
            "For each pool: its first number, the next one it gives, its end, and how many\n"
            "numbers are used (their board passed), void (their board failed) and\n"
            "reserved (a run took them and has not finished: a killed run leaves its\n"
            "number reserved for good).\n\n"
            "Exit status: 0 done; 2 usage error; 4 the record store cannot be opened.");
        sub.add_option("--db", a->db, kStoreOption)->type_name("URL");
        sub.add_option("--db-password-file", a->passwordFile, kPasswordFileOption)
            ->type_name("FILE");
        sub.add_option("--pool", a->pool, "only this pool")->type_name("NAME");
        sub.add_flag("--reserved", a->reserved,
                     "list the reserved numbers with station, board and time");
        return [a](CommandContext& c) { return ShowSerials(*a, c); };
    };
    return command;
}

}  // namespace cli
