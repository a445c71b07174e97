// `kelbri-cli records` (and `records stats`) and `kelbri-cli serials`: what the record store
// holds, as a table, CSV or JSON lines.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "images/file_io.h"
#include "production/store/record_store.h"

namespace cli {

namespace store = ::production::store;

namespace {

// Reading commands never create or migrate a store: a mistyped name is no new store.
std::unique_ptr<store::RecordStore> OpenFor(const std::string& db, const std::string& passwordFile)
{
    // ReadPasswordFile throws rather than return an empty string, so further down an empty
    // `password` means that no password file was given. The file is checked before the URL is
    // looked at, and its complaint comes first.
    std::string password = passwordFile.empty() ? std::string() : ReadPasswordFile(passwordFile);
    try {
        store::StoreUrl url = db.empty() ? store::StoreUrl::Default() : store::StoreUrl::Parse(db);
        if (!password.empty() && url.engine != store::StoreUrl::Postgres)
            throw CommandError(kExitUsage, "--db-password-file is for a postgresql:// store");
        url.password = password;
        return store::OpenExistingStore(url);
    } catch (const store::StoreError& e) {
        // A StoreError from parsing the URL ends here as well as one from the opening, both with
        // the store's exit status. What fails later, on the open store, goes through Query or
        // Mending.
        throw CommandError(kExitStore, std::string("cannot open the record store ") + e.what());
    }
}

}  // namespace

// Returns the first line of the file, without its line end, or throws; an empty result is not
// possible. Each failed check calls `refuse`, which throws, so the code after a check can rely on
// it. Owner and mode come in the same ReadResult as the bytes, and the path is not looked up a
// second time here.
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
    // One bit for the group or for others is enough to refuse, be it only execute: 0600 and 0400
    // pass, 0640 and 0601 do not.
    if (file.mode & (S_IRWXG | S_IRWXO)) {
        char mode[16];
        // The mask keeps the permission bits and drops those of the file type, so the message says
        // 0644 and not 0100644.
        std::snprintf(mode, sizeof mode, "%04o", file.mode & 07777u);
        refuse(std::string("other users may read or write it (mode ") + mode + "); chmod 600 " +
               path);
    }
    // Only the first line counts: "secret\r\nnote" gives "secret". In a file without a newline
    // `find` returns npos and substr takes the whole text.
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
    // Hands on whatever `f` returns, also nothing, so it serves lists, numbers and EachRecord
    // alike. When EachRecord fails halfway, the rows its callback has printed stay printed and the
    // command still ends with the store's exit status.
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

// "2026-12-20 19:30:03" for the table: local time unless `utc`.
std::string TableTime(std::int64_t ms, bool utc)
{
    if (utc) {
        // The ISO 8601 text has its date in characters 0 to 9 and its time in 11 to 18; the
        // separator between them becomes a blank, and what follows the seconds is left out.
        std::string t = store::FormatUtc(ms);
        return t.substr(0, 10) + " " + t.substr(11, 8);
    }
    // The milliseconds are cut off, not rounded, so 19:30:03.900 shows as 19:30:03. localtime_r
    // applies the time zone of the process.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Each display column a code point takes on a terminal: two for the wide East Asian ranges and
// most emoji, none for combining marks and zero-width characters, one otherwise.
std::size_t DisplayWidth(const std::string& text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The first byte tells the length, and 0x7F shifted right by it masks out the length bits.
        // For U+4E2D, the bytes E4 B8 AD: length 3, mask 0x0F, so cp starts at 4, becomes 0x138
        // with the second byte and 0x4E2D with the third. That lies in a wide range and counts two
        // columns.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
        // A sequence cut short by the end of the text stops here instead of reading past it. A
        // stray continuation byte has length 1 and counts one column, so every round moves `i` on,
        // whatever the bytes are.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        const bool zero = (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
                          (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x20D0 && cp <= 0x20FF);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                          (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                          (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                          (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
        width += zero ? 0 : wide ? 2 : 1;
    }
    return width;
}

// The formula quote goes in first, the CSV quoting around it after. `=1+1` becomes `'=1+1`, with
// no double quotes as it holds no comma; `=A1,B1` becomes `"'=A1,B1"`. With `raw` the first step
// is skipped and the second is not, so the line still parses as CSV.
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
        // A double quote inside a quoted field is written twice: `5" board` becomes `"5"" board"`.
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Writes straight to stdout rather than through Output, so control characters go out as they are
// and not as the escapes the table shows.
void CsvLine(const std::vector<std::string>& fields, bool raw)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + CsvField(fields[i], raw);
    // RFC 4180's line break; every byte of a cell, a NUL too.
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Columns as wide as their widest cell on a terminal, two spaces apart. A cell is shown as
// Printable shows it (a control character as its escape), and measured as shown: a CJK character
// takes two columns, a combining mark none.
class TableLayout {
public:
    explicit TableLayout(std::vector<std::string> header) : header_(std::move(header))
    {
        Measure(header_);
    }
    // Has to see each row before the first one is printed, since Print takes the widths as they
    // stand. Widths only grow, and a row longer than those before it adds columns.
    void Measure(const std::vector<std::string>& row)
    {
        widths_.resize(std::max(widths_.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i)
            widths_[i] = std::max(widths_[i], DisplayWidth(Printable(row[i])));
    }
    void PrintHeader(Output& out) const { Print(header_, out); }
    void Print(const std::vector<std::string>& row, Output& out) const
    {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string cell = Printable(row[i]);
            line += cell;
            // A cell is padded to its column and then by two blanks: "pass", four columns wide in
            // a column of seven, gets 7 - 4 + 2 = 5. The `min` is for a cell wider than what was
            // measured, as when a record changes between the two passes of ListRecords; it gets
            // two blanks, where the unsigned subtraction would otherwise wrap to a huge count.
            if (i + 1 < row.size())
                line += std::string(widths_[i] - std::min(widths_[i], DisplayWidth(cell)) + 2, ' ');
        }
        // An empty last cell leaves no blanks at the end of the line.
        line.erase(line.find_last_not_of(' ') + 1);
        out.Text(line);
    }

private:
    // Kept from construction, where it sets the first widths, until PrintHeader, which is to be
    // called after the rows have been measured.
    std::vector<std::string> header_;
    // One width per column, in terminal columns and not bytes, without the two blanks between
    // columns.
    std::vector<std::size_t> widths_;
};

void Table(const std::vector<std::string>& header,
           const std::vector<std::vector<std::string>>& rows, Output& out)
{
    // Goes over the rows twice, to measure and then to print, and so needs them all in memory.
    // ListRecords uses TableLayout by itself instead and asks the store twice.
    TableLayout layout(header);
    for (const auto& row : rows)
        layout.Measure(row);
    layout.PrintHeader(out);
    for (const auto& row : rows)
        layout.Print(row, out);
}

// What a record's reason column says: the failure, or the note of the per-board program.
std::string Reason(const store::BoardRecord& r)
{
    // Results other than Fail show their note. When that is empty, so is the last cell of the
    // table, and Print trims the blanks before it.
    if (r.result == store::BoardResult::Fail)
        return r.failureMessage;
    return r.note;
}

// Packs all writes of a board into one CSV cell: address, "+", length, ":" and SHA-256 for each,
// with a blank between one write and the next. A record without writes gives an empty cell.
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
    // Text the record lacks goes out as null instead of "". The keys are the same in each event,
    // so a reader need not test whether one is there.
    auto orNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json() : nlohmann::json(s);
    };
    // Made an array at the start, so a record without writes gives [] and not null.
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
            {"note", orNull(r.note)},
            {"lot", orNull(r.lot)}};
}

// Holds the options as typed. `records`, its `stats` and its `mends` share one of these; Filter
// checks the texts and turns them into a query, with an empty text or a limit of 0 meaning that
// the option was not given.
struct RecordsArgs {
    std::string db, passwordFile;
    std::string since, until, station, uid, result, firmware, serial, pool, lot;
    std::int64_t limit = 0;
    bool csv = false;
    bool csvRaw = false;
    bool utc = false;
};

// Throws a usage error at the first option that does not parse. ListRecords and ShowStats call it
// before they open the store, so a mistyped filter is reported even when the store cannot be
// reached.
store::RecordFilter Filter(const RecordsArgs& a)
{
    store::RecordFilter f;
    // Read once, so that both ends of a range count back from the same moment: `--since 12h
    // --until 90m` spans exactly ten and a half hours.
    const std::int64_t now = store::NowMs();
    auto time = [&](const char* option, const std::string& text) {
        // The last argument says whether a time without a zone is local, hence the negated flag.
        auto t = store::ParseTime(text, now, !a.utc);
        if (!t)
            throw CommandError(kExitUsage, std::string("bad time for ") + option + ": " + text +
                                               " (2026-12-20, 2026-12-20T18:30[:05] in local time "
                                               "or with --utc, ...Z in UTC, or 90m, 12h, 7d "
                                               "ago)");
        return *t;
    };
    if (!a.since.empty())
        f.sinceMs = time("--since", a.since);
    if (!a.until.empty())
        f.untilMs = time("--until", a.until);
    if (!a.station.empty())
        f.station = a.station;
    // Only the characters are checked, not the length; upper and lower case both pass and go on as
    // typed.
    if (!a.uid.empty()) {
        if (a.uid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw CommandError(kExitUsage, "bad unique ID for --uid: " + a.uid + " (hex digits)");
        f.uid = a.uid;
    }
    if (!a.result.empty()) {
        f.result = store::ParseResult(a.result);
        // ParseResult gives no value for a word it does not know. Without this check f.result
        // would stay unset, and the query would run as if no result had been asked for.
        if (!f.result)
            throw CommandError(kExitUsage, "bad result for --result: " + a.result +
                                               " (pass, fail, skip or unfinished)");
    }
    // A SHA-256 has 64 hex digits, so a longer prefix cannot match and is refused as a typing
    // error. A shorter one is fine, such as the 12 digits that the stats table shows.
    if (!a.firmware.empty()) {
        if (a.firmware.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            a.firmware.size() > 64)
            throw CommandError(kExitUsage, "bad SHA-256 prefix for --firmware: " + a.firmware);
        f.firmwarePrefix = a.firmware;
    }
    if (!a.serial.empty())
        f.serial = SerialNumberOption("--serial", a.serial);
    if (!a.pool.empty())
        f.pool = a.pool;
    if (!a.lot.empty())
        f.lot = a.lot;
    if (a.limit < 0)
        throw CommandError(kExitUsage, "--limit must not be negative");
    // A limit of 0 leaves f.limit unset, which is also the state when no --limit was given.
    if (a.limit > 0)
        f.limit = a.limit;
    return f;
}

// --json comes before the CSV flags when both are given, and --csv-raw works without --csv. Only
// the table goes over the records twice; the other forms print each record as it arrives.
int ListRecords(const RecordsArgs& a, CommandContext& c)
{
    store::RecordFilter filter = Filter(a);
    auto db = OpenFor(a.db, a.passwordFile);
    // Every form goes out as the rows come: a million records in the memory of one.
    std::int64_t count = 0;
    // Reads `filter` by reference, so the throughId set after the first pass of the table holds
    // for the second.
    auto each = [&](const std::function<void(const store::BoardRecord&)>& row) {
        Query([&] { db->EachRecord(filter, row); });
    };
    if (c.out.Json()) {
        each([&](const store::BoardRecord& r) {
            ++count;
            c.out.Event(RecordJson(r));
        });
    } else if (a.csv || a.csvRaw) {
        // The header line is written before the query, so a search that matches nothing still
        // gives a CSV with its column names. The cells further down must keep this order.
        CsvLine({"id", "started", "ended", "station", "port", "uid", "file", "sha256", "result",
                 "failure_kind", "failure_address", "failure", "duration", "serial", "serial_pool",
                 "writes", "note", "lot"},
                a.csvRaw);
        each([&](const store::BoardRecord& r) {
            ++count;
            CsvLine({std::to_string(r.id), store::FormatUtc(r.startedMs),
                     r.endedMs ? store::FormatUtc(*r.endedMs) : "", r.station, r.port, r.uid,
                     r.firmwareFile, r.firmwareSha256, std::string(store::ResultName(r.result)),
                     r.failureKind, r.failureAddress ? Hex(*r.failureAddress) : "",
                     r.failureMessage, Seconds(r.seconds, 3),
                     r.serial ? std::to_string(*r.serial) : "", r.serialPool, WritesText(r), r.note,
                     r.lot},
                    a.csvRaw);
        });
    } else {
        // Both passes build their cells here, so what is measured is what is printed. The missing
        // unique ID or serial shows as "-", while CSV leaves the field empty.
        auto cells = [&](const store::BoardRecord& r) {
            return std::vector<std::string>{TableTime(r.startedMs, a.utc),
                                            r.station,
                                            r.port,
                                            r.uid.empty() ? "-" : r.uid,
                                            r.serial ? std::to_string(*r.serial) : "-",
                                            std::string(store::ResultName(r.result)),
                                            Reason(r)};
        };
        // Two passes, the first for the columns' widths; the second stops at the first's last
        // record, so that records a station adds meanwhile do not shift the columns.
        TableLayout layout({a.utc ? "TIME (UTC)" : "TIME", "STATION", "PORT", "UID", "SERIAL",
                            "RESULT", "REASON"});
        std::int64_t last = 0;
        each([&](const store::BoardRecord& r) {
            ++count;
            // The largest id rather than that of the last row, so nothing depends on the order in
            // which the store hands the records out.
            last = std::max(last, r.id);
            layout.Measure(cells(r));
        });
        if (count == 0) {
            c.out.Note("no records match");
        } else {
            filter.throughId = last;
            layout.PrintHeader(c.out);
            each([&](const store::BoardRecord& r) { layout.Print(cells(r), c.out); });
        }
    }
    // Counts what the first pass found; the second pass of the table does not add to it.
    c.result["records"] = count;
    return kExitOk;
}

// The map keeps its keys sorted, so equal counts give equal text: {"verify": 3, "erase": 1} reads
// "erase 1, verify 3". No failures give "-", which suits the table; the CSV branch of ShowStats
// tests for that case and writes an empty cell.
std::string KindsText(const std::map<std::string, std::int64_t>& kinds)
{
    std::string text;
    for (const auto& [kind, n] : kinds)
        text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    return text.empty() ? "-" : text;
}

// Unlike ListRecords it takes the whole result into memory, one row for each group and not for
// each record, so that Table can measure the rows.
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
                         {"boards_first_pass", s.firstPassed},
                         {"first_pass_yield", s.FirstPassYield()},
                         {"attempts", s.Attempts()},
                         {"attempts_passed", s.passed},
                         {"attempts_failed", s.failed},
                         {"attempts_unfinished", s.unfinished},
                         {"skipped", s.skipped},
                         {"failures", s.failuresByKind},
                         {"median", s.medianSeconds},
                         {"p95", s.p95Seconds}});
    } else if (a.csv || a.csvRaw) {
        CsvLine({"station", "sha256", "boards", "boards_first_pass", "first_pass_yield", "attempts",
                 "attempts_passed", "attempts_failed", "attempts_unfinished", "skipped", "failures",
                 "median", "p95"},
                a.csvRaw);
        // The yield stays a fraction in CSV and JSON and becomes a percentage in the table: 29 of
        // 30 boards give 0.9667 here and 96.7% there.
        for (const auto& s : rows)
            CsvLine({s.station, s.firmwareSha256, std::to_string(s.boards),
                     std::to_string(s.firstPassed), Seconds(s.FirstPassYield(), 4),
                     std::to_string(s.Attempts()), std::to_string(s.passed),
                     std::to_string(s.failed), std::to_string(s.unfinished),
                     std::to_string(s.skipped),
                     s.failuresByKind.empty() ? "" : KindsText(s.failuresByKind),
                     Seconds(s.medianSeconds, 3), Seconds(s.p95Seconds, 3)},
                    a.csvRaw);
    } else if (rows.empty()) {
        c.out.Note("no records match");
    } else {
        // The firmware column has the first 12 digits of the hash to keep the table narrow; CSV
        // and JSON carry the whole of it.
        std::vector<std::vector<std::string>> table;
        for (const auto& s : rows)
            table.push_back({s.station, s.firmwareSha256.substr(0, 12), std::to_string(s.boards),
                             std::to_string(s.firstPassed),
                             Seconds(100 * s.FirstPassYield(), 1) + "%",
                             std::to_string(s.Attempts()), std::to_string(s.passed),
                             std::to_string(s.failed), std::to_string(s.unfinished),
                             std::to_string(s.skipped), Seconds(s.medianSeconds) + " s",
                             Seconds(s.p95Seconds) + " s", KindsText(s.failuresByKind)});
        // Two sets of columns: boards (each board once, by its first attempt) and attempts.
        Table({"STATION", "FIRMWARE", "BOARDS", "FIRST-PASS", "YIELD", "ATTEMPTS", "PASSED",
               "FAILED", "UNFINISHED", "SKIPPED", "MEDIAN", "P95", "FAILURES"},
              table, c.out);
    }
    return kExitOk;
}

// The options of `serials` itself. Its subcommands that change a pool fill a MendArgs instead.
struct SerialsArgs {
    std::string db, passwordFile;
    std::string pool;
    bool reserved = false;
    bool numbers = false;
    bool utc = false;
};

// Three listings in one: --numbers is looked at first, then --reserved, and the pools are what is
// left when neither is set. Each branch returns by itself, so with both flags only the numbers are
// listed.
int ShowSerials(const SerialsArgs& a, CommandContext& c)
{
    auto db = OpenFor(a.db, a.passwordFile);
    // Without a value the queries cover all pools. Numbers takes a plain name instead, which is
    // why --numbers insists on --pool before `*pool` is read.
    std::optional<std::string> pool;
    if (!a.pool.empty())
        pool = a.pool;
    if (a.numbers) {
        if (!pool)
            throw CommandError(kExitUsage, "--numbers needs --pool");
        auto list = Query([&] { return db->Numbers(*pool); });
        if (c.out.Json()) {
            for (const auto& n : list)
                c.out.Event(
                    {{"event", "number"},
                     {"pool", n.pool},
                     {"number", n.number},
                     {"state", n.state},
                     {"uid", n.uid},
                     {"station", n.station},
                     {"reason", n.reason.empty() ? nlohmann::json() : nlohmann::json(n.reason)}});
        } else if (list.empty()) {
            c.out.Note("pool " + *pool + " has given no number");
        } else {
            std::vector<std::vector<std::string>> rows;
            for (const auto& n : list)
                rows.push_back({std::to_string(n.number), n.state, n.uid.empty() ? "-" : n.uid,
                                n.station, n.reason.empty() ? "-" : n.reason});
            Table({"NUMBER", "STATE", "UID", "STATION", "REASON"}, rows, c.out);
        }
        return kExitOk;
    }
    // Takes the pool as an option: with --pool only its reserved numbers are listed, without it
    // those of each pool.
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
                rows.push_back({r.pool, std::to_string(r.number), r.station, r.uid,
                                TableTime(r.reservedMs, a.utc)});
            Table({"POOL", "NUMBER", "STATION", "UID", a.utc ? "RESERVED (UTC)" : "RESERVED"}, rows,
                  c.out);
        }
        return kExitOk;
    }
    auto pools = Query([&] { return db->Pools(pool); });
    // A named pool that does not exist is a usage error, in JSON too, so a script sees it in the
    // exit status. An empty store with no pool named is no error and gets a note further down.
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
        // A pool without an end shows "-" here and null in JSON.
        for (const auto& p : pools)
            rows.push_back({p.name, std::to_string(p.first), std::to_string(p.next),
                            p.last ? std::to_string(*p.last) : "-", std::to_string(p.used),
                            std::to_string(p.voided), std::to_string(p.reserved)});
        Table({"POOL", "FIRST", "NEXT", "END", "USED", "VOID", "RESERVED"}, rows, c.out);
    }
    return kExitOk;
}

// Who made a mend: the user, and the host it was made on.
std::string Who()
{
    // A user ID without an entry in the password database gives a null pointer; the number then
    // stands in for the name, as in "1000@bench".
    const passwd* user = getpwuid(geteuid());
    // gethostname need not end a name it had to cut with a NUL. The array starts as zeros and the
    // call is told one byte less, so the last byte remains the terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0)
        std::snprintf(host, sizeof host, "unknown");
    return std::string(user ? user->pw_name : std::to_string(geteuid()).c_str()) + "@" + host;
}

// A mend the store refused is the user's to reconsider; a store that failed is the store's.
template <typename F>
void Mending(F f)
{
    // Differs from Query in two ways: it passes no result back, so a caller that needs one fills a
    // variable captured by reference, and it tells a refusal apart from a failure. A refusal keeps
    // the store's own message and exits as a usage error.
    try {
        f();
    } catch (const store::StoreError& e) {
        if (e.kind() == store::StoreError::Refused)
            throw CommandError(kExitUsage, e.what());
        throw CommandError(kExitStore, std::string("the record store failed: ") + e.what());
    }
}

// One struct for `records close` and for `void`, `used` and `extend` of `serials`; each binds the
// fields it needs and the rest stay empty. Numbers and ids are kept as text and parsed when the
// command runs, before the store is opened.
struct MendArgs {
    std::string db, passwordFile, pool = "default", number, uid, reason, result, end, id;
};
constexpr const char* kPasswordFileOption =
    "the PostgreSQL store's password: the first line of FILE, which must be yours and "
    "private (0600)";

constexpr const char* kStoreOption =
    "the record store: sqlite:PATH, PATH.db, or postgresql://... (default "
    "sqlite:$XDG_DATA_HOME/kelbri/production.db)";

// `pool` is false for `close`, which works on a record and needs no pool, and for `extend`, which
// takes the pool as its required argument. The others fall back on the pool named "default" that
// MendArgs starts with.
void AddMendOptions(CLI::App& app, MendArgs& m, bool pool)
{
    NotBlank(app.add_option("--db", m.db, kStoreOption))->type_name("URL");
    app.add_option("--db-password-file", m.passwordFile, kPasswordFileOption)->type_name("FILE");
    if (pool)
        NotBlank(app.add_option("--pool", m.pool, "the number's pool (default default)"))
            ->type_name("NAME");
}

// The filters of `records` and of `records stats`, each listed in its own --help.
void AddFilters(CLI::App& sub, RecordsArgs& a)
{
    // Filter reads an empty text as a filter not given. An empty value that got through here, say
    // from an unset shell variable, would therefore list every record instead of none.
    NotBlank(sub.add_option("--db", a.db, kStoreOption))->type_name("URL");
    NotBlank(sub.add_option("--since", a.since, "records started at or after T"))->type_name("T");
    NotBlank(sub.add_option("--until", a.until, "records started before T"))->type_name("T");
    NotBlank(sub.add_option("--station", a.station, "one station's records"))->type_name("S");
    NotBlank(sub.add_option("--uid", a.uid, "one board's records, by its unique ID"))
        ->type_name("HEX");
    NotBlank(sub.add_option("--result", a.result, "pass, fail, skip or unfinished"))
        ->type_name("R");
    NotBlank(
        sub.add_option("--firmware", a.firmware, "firmware whose SHA-256 starts with these digits"))
        ->type_name("SHA256-PREFIX");
    NotBlank(sub.add_option("--serial", a.serial, "the board that carries serial number N"))
        ->type_name("N");
    NotBlank(sub.add_option("--pool", a.pool, "records whose number came from pool NAME"))
        ->type_name("NAME");
    NotBlank(sub.add_option("--lot", a.lot, "the records of lot NAME"))->type_name("NAME");
    sub.add_option("--db-password-file", a.passwordFile, kPasswordFileOption)->type_name("FILE");
    sub.add_flag("--csv", a.csv, "CSV with a header line instead of the table");
    sub.add_flag("--csv-raw", a.csvRaw,
                 "CSV with the cells as stored, for programs (no quote before = + - @)");
    sub.add_flag("--utc", a.utc,
                 "times in UTC, in the table and in --since and --until (default: local time; "
                 "CSV and JSON are always ISO 8601 with their offset)");
}

// Serves both `void` and `used`. Arguments are checked before the store is opened, and the results
// are set after Mending, which throws when the mend did not take place, so they do not report one
// that failed.
int MendNumber(const MendArgs& m, bool used, CommandContext& c)
{
    const std::uint64_t number = SerialNumberOption("N", m.number);
    // Only `used` takes a unique ID; for `void` the field is empty and goes to the store like
    // that.
    if (used && m.uid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw CommandError(kExitUsage, "bad unique ID for --uid: " + m.uid + " (hex digits)");
    auto db = OpenFor(m.db, m.passwordFile);
    // The reason is optional for `used` and required for `void`, so the text made up here, such as
    // "the board 3A5F carries it", is for `used`. The same text goes to the store and to the user.
    const std::string reason = m.reason.empty() ? "the board " + m.uid + " carries it" : m.reason;
    Mending([&] { db->MendSerial(m.pool, number, used, m.uid, reason, Who()); });
    c.result["pool"] = m.pool;
    c.result["number"] = number;
    c.result["state"] = used ? "used" : "void";
    c.out.Text("serial " + std::to_string(number) + " of pool " + m.pool + " is " +
               (used ? "used by " + m.uid : std::string("void")) + " (" + reason + ")");
    return kExitOk;
}

// `end` is the pool's last number itself, not one past it, as the option's help and the "last" in
// the result have it.
int ExtendPool(const MendArgs& m, CommandContext& c)
{
    const std::uint64_t end = SerialNumberOption("--end", m.end);
    auto db = OpenFor(m.db, m.passwordFile);
    // Filled inside the lambda, as Mending returns nothing. When the mend fails, Mending throws
    // and the lines that read `p` are not reached.
    store::PoolState p;
    Mending(
        [&] { p = db->ExtendPool(m.pool, end, m.reason.empty() ? "extended" : m.reason, Who()); });
    c.result["pool"] = p.name;
    c.result["last"] = end;
    c.out.Text("serial pool " + p.name + " ends at " + std::to_string(end) + " (next " +
               std::to_string(p.next) + ")");
    return kExitOk;
}

int CloseRecord(const MendArgs& m, CommandContext& c)
{
    // ParseResult also knows skip and unfinished. Neither can close a record, so they are refused
    // here together with words it does not know.
    auto result = store::ParseResult(m.result);
    if (!result || (*result != store::BoardResult::Pass && *result != store::BoardResult::Fail))
        throw CommandError(kExitUsage, "bad result for --result: " + m.result + " (pass or fail)");
    // The bound is the largest signed 64-bit value, so the cast to std::int64_t in the call below
    // cannot turn an id negative.
    auto id = ParseUnsigned(m.id, 0x7FFFFFFFFFFFFFFFull);
    if (!id)
        throw CommandError(kExitUsage, "bad record id: " + m.id);
    auto db = OpenFor(m.db, m.passwordFile);
    Mending([&] { db->CloseRecord(static_cast<std::int64_t>(*id), *result, m.reason, Who()); });
    c.result["record"] = *id;
    c.result["result"] = m.result;
    c.out.Text("record " + m.id + " is closed as " + m.result + " (" + m.reason + ")");
    return kExitOk;
}

// Of the arguments only the store, its password file and --utc have an effect; Mends takes no
// filter, so the list is always the full one.
int ShowMends(const RecordsArgs& a, CommandContext& c)
{
    auto db = OpenFor(a.db, a.passwordFile);
    auto list = Query([&] { return db->Mends(); });
    // Puts each kind of mend into one phrase. Anything but "close" and "extend" is a serial number
    // whose new state is the kind itself: number 7 of pool default, before "reserved", kind "used"
    // and unique ID 3A5F give "serial 7 of default reserved -> used by 3A5F".
    auto target = [](const store::Mend& m) {
        if (m.kind == "close")
            return "record " + std::to_string(m.boardId.value_or(0)) + " " + m.before + " -> " +
                   m.result;
        if (m.kind == "extend")
            return "pool " + m.pool + " " + m.before + " -> end " +
                   std::to_string(m.number.value_or(0));
        return "serial " + std::to_string(m.number.value_or(0)) + " of " + m.pool + " " + m.before +
               " -> " + m.kind + (m.uid.empty() ? "" : " by " + m.uid);
    };
    if (c.out.Json()) {
        for (const auto& m : list)
            c.out.Event({{"event", "mend"},
                         {"id", m.id},
                         {"time", store::FormatUtc(m.atMs)},
                         {"who", m.who},
                         {"kind", m.kind},
                         {"what", target(m)},
                         {"reason", m.reason}});
    } else if (list.empty()) {
        c.out.Note("no mend was made");
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& m : list)
            rows.push_back({TableTime(m.atMs, a.utc), m.who, target(m), m.reason});
        Table({a.utc ? "TIME (UTC)" : "TIME", "WHO", "WHAT", "WHY"}, rows, c.out);
    }
    return kExitOk;
}

}  // namespace

// `setup` declares the options and returns the function to run once they are parsed. That function
// picks the action by asking which subcommand was parsed; with none of them it lists the records.
Command RecordsCommand()
{
    Command command{
        "records", "production: the boards the record store knows, and their stats", {}};
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        // The options keep references into this object and are filled in after `setup` has
        // returned. The closure returned below holds a shared_ptr to it, and another to the
        // MendArgs, which keeps both alive until the command has run.
        auto a = std::make_shared<RecordsArgs>();
        sub.footer(
            "Times are local (UTC with --utc, or with a Z at their end): 2026-12-20,\n"
            "2026-12-20T18:30 or 2026-12-20T18:30:05, or a span back from now: 90m, 12h, 7d.\n"
            "The table shows time (local unless --utc), station, port, unique ID,\n"
            "serial, result and reason (the failure, or the per-board program's note);\n"
            "--csv gives every field (RFC 4180, with a header line), --json one object a\n"
            "line. `records stats` takes the same filters. In --csv a cell that starts with\n"
            "= + - @, a tab or a carriage return gets a ' in front, so that a spreadsheet\n"
            "shows it as text instead of running it; --csv-raw gives the cells as stored.\n\n"
            "Exit status: 0 done; 2 usage error; 4 the record store cannot be opened.");
        sub.fallthrough();  // global options after the command
        AddFilters(sub, *a);
        PositiveCount(sub.add_option("--limit", a->limit, "only the latest N records"))
            ->type_name("N");
        CLI::App* stats = sub.add_subcommand(
            "stats",
            "per station and firmware: boards and first-pass yield; attempts passed, failed and "
            "unfinished; skips; failures by kind; median and 95th-percentile time");
        stats->fallthrough();
        stats->footer(
            "BOARDS counts each board once (its first attempt at the station with the\n"
            "firmware, among the records asked for), FIRST-PASS those whose first attempt\n"
            "passed, YIELD the one over the other. ATTEMPTS counts every attempt (a skip is\n"
            "none), PASSED, FAILED and UNFINISHED what became of them. CSV and JSON name the\n"
            "same sets boards_* and attempts_*.\n\n"
            "Exit status: 0 done; 2 usage error; 4 the record store does not exist or cannot\n"
            "be opened.");
        // Bound to the same `a` as the filters of `records`, so a filter has the same effect
        // before the word `stats` as after it. An option that is not given leaves its field alone
        // and does not wipe what the other one set.
        AddFilters(*stats, *a);
        auto m = std::make_shared<MendArgs>();
        CLI::App* close = sub.add_subcommand(
            "close", "give a stale unfinished record its result, by hand, with the reason");
        close->footer(
            "The record keeps the result; the mend (who, when, the record's former\n"
            "state and why) is a row of its own: kelbri-cli records mends.\n\n"
            "Exit status: 0 done; 2 usage error or a record that is not unfinished; 4\n"
            "the record store does not exist or cannot be opened.");
        NotBlank(close->add_option("ID", m->id, "the record's id (records --csv or --json)"))
            ->required();
        NotBlank(close->add_option("--result", m->result, "pass or fail"))
            ->required()
            ->type_name("R");
        NotBlank(close->add_option("--reason", m->reason, "why, for the trace"))
            ->required()
            ->type_name("TEXT");
        AddMendOptions(*close, *m, false);
        CLI::App* mends =
            sub.add_subcommand("mends", "every mend made by hand: when, who, what and why");
        // `mends` declares no options of its own; falling through lets --db and --utc be written
        // after it and still reach those of `records`.
        mends->fallthrough();
        // The subcommand pointers are captured as plain pointers, since CLI11's parent app owns
        // the subcommands. They hold as long as that app does, so this function has to run before
        // it is destroyed.
        return [a, stats, close, mends, m](CommandContext& c) {
            if (close->parsed())
                return CloseRecord(*m, c);
            if (mends->parsed())
                return ShowMends(*a, c);
            return stats->parsed() ? ShowStats(*a, c) : ListRecords(*a, c);
        };
    };
    return command;
}

// Built like RecordsCommand: two argument structs, the pools listed when no subcommand is given,
// and subcommands for the mends.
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
        NotBlank(sub.add_option("--db", a->db, kStoreOption))->type_name("URL");
        NotBlank(sub.add_option("--pool", a->pool, "only this pool"))->type_name("NAME");
        sub.add_option("--db-password-file", a->passwordFile, kPasswordFileOption)
            ->type_name("FILE");
        sub.add_flag("--reserved", a->reserved,
                     "list the reserved numbers with station, board and time");
        sub.add_flag("--utc", a->utc, "times in UTC (default: local time)");
        sub.add_flag("--numbers", a->numbers,
                     "list every number the pool gave: its state, board, station and, for a "
                     "void one, why");
        // The three subcommands write to this one object, so a field such as `reason` or `number`
        // means what the parsed subcommand makes of it.
        auto m = std::make_shared<MendArgs>();
        CLI::App* voidIt = sub.add_subcommand(
            "void", "a number left reserved (by a killed station) becomes void, with the reason");
        NotBlank(voidIt->add_option("N", m->number, "the number"))->required();
        NotBlank(voidIt->add_option("--reason", m->reason, "why, for the trace"))
            ->required()
            ->type_name("TEXT");
        AddMendOptions(*voidIt, *m, true);
        CLI::App* used = sub.add_subcommand(
            "used", "a number left reserved is used by the board that carries it");
        NotBlank(used->add_option("N", m->number, "the number"))->required();
        NotBlank(used->add_option("--uid", m->uid, "the unique ID of the board that carries it"))
            ->required()
            ->type_name("HEX");
        NotBlank(used->add_option("--reason", m->reason, "why, for the trace"))->type_name("TEXT");
        AddMendOptions(*used, *m, true);
        CLI::App* extend = sub.add_subcommand("extend", "a pool ends later from now on");
        // Overwrites the "default" that MendArgs starts with; being required, it makes the user
        // name the pool whose end is to move.
        NotBlank(extend->add_option("POOL", m->pool, "the pool"))->required();
        NotBlank(extend->add_option("--end", m->end, "its new last number"))
            ->required()
            ->type_name("M");
        NotBlank(extend->add_option("--reason", m->reason, "why, for the trace"))
            ->type_name("TEXT");
        AddMendOptions(*extend, *m, false);
        // The three share one footer; a mend added later has to join this list to get it.
        for (CLI::App* mend : {voidIt, used, extend})
            mend->footer(
                "Each mend is a row of its own (who, when, the former state, why):\n"
                "kelbri-cli records mends.\n\n"
                "Exit status: 0 done; 2 usage error or a mend the pool refuses; 4 the\n"
                "record store does not exist or cannot be opened.");
        return [a, m, voidIt, used, extend](CommandContext& c) {
            // `void` and `used` differ by one flag, taken from which of the two was parsed.
            if (voidIt->parsed() || used->parsed())
                return MendNumber(*m, used->parsed(), c);
            if (extend->parsed())
                return ExtendPool(*m, c);
            return ShowSerials(*a, c);
        };
    };
    return command;
}

// The one command here that calls OpenStore, which may make or migrate a schema; the others go
// through OpenFor, which opens only a store that exists.
Command StoreCommand()
{
    Command command{"store", "production: make the record store's schema (store init)", {}};
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto db = std::make_shared<std::string>();
        // `store` alone does nothing and is a usage error. As `init` is the single subcommand, the
        // function returned below need not ask which one was parsed.
        sub.require_subcommand(1);
        CLI::App* init = sub.add_subcommand(
            "init", "create (or migrate) the record store's schema, as its owner, once");
        init->footer(
            "Run once by the database's owner, so that the stations may run with a role that\n"
            "has only SELECT, INSERT, UPDATE and DELETE on the tables and USAGE on the\n"
            "sequences (see the README's Production section for the SQL). On SQLite it makes\n"
            "the file and its schema. Running it again changes nothing; a newer kelbri's\n"
            "schema is refused.\n\n"
            "Exit status: 0 done; 2 usage error; 4 the store cannot be opened or its schema\n"
            "cannot be made.");
        NotBlank(init->add_option("--db", *db, kStoreOption))->type_name("URL");
        return [db](CommandContext& c) {
            // Declared outside the `try`, so that the handler covers the opening alone; reading
            // the schema version afterwards is a query, and its failure gets the message of Query.
            std::unique_ptr<store::RecordStore> s;
            try {
                s = store::OpenStore(db->empty() ? store::StoreUrl::Default()
                                                 : store::StoreUrl::Parse(*db));
            } catch (const store::StoreError& e) {
                throw CommandError(kExitStore,
                                   std::string("cannot make the record store ") + e.what());
            }
            const int version = Query([&] { return s->SchemaVersion(); });
            c.result["store"] = s->Display();
            c.result["schema"] = version;
            c.out.Text(s->Display() + ": schema version " + std::to_string(version) + " ready");
            return kExitOk;
        };
    };
    return command;
}

}  // namespace cli
