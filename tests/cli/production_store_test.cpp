// `kelbri-cli program` with the record store: the per-board program and its faults, the serial
// pool across runs, kills and stations, a store that cannot be opened, and a PostgreSQL server
// that goes away mid-run; `records` and `serials` read back what the runs left.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "production/store/database.h"
#include "production/store/record_store.h"
#include "production_fixture.h"
#include "support/pg_server.h"
#include "vchip/vchip.h"

using namespace production_test;

namespace {

// Another board in the socket: its own unique ID, its boot loader started afresh.
void Swap(vchip::VirtualChip& chip, std::uint8_t last, bool underLoop = true)
{
    if (underLoop)
        AwaitPresenceCheck(chip);
    vchip::UniqueId id = chip.GetUniqueId();
    id.back() = last;
    chip.SetUniqueId(id);
    chip.PulseReset(true);
}

// RFC 4180: fields split on commas, quoted fields with doubled quotes and line breaks inside.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            rows.back().push_back(field), field.clear(), wasQuoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field), field.clear(), wasQuoted = false;
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.empty() || !rows.back().empty())
        rows.back().push_back(field);
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

// Standard output alone (the store's line goes to standard error).
std::string StdoutOf(const std::vector<std::string>& args, int* status)
{
    std::string command = "'" + Cli() + "'";
    for (const std::string& a : args) {
        std::string quoted = "'";
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

std::vector<nlohmann::json> JsonEvents(const std::vector<std::string>& args, const char* event)
{
    int status = 0;
    std::string text = StdoutOf(args, &status);
    EXPECT_EQ(status, 0) << text;
    std::vector<nlohmann::json> objects;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        nlohmann::json o = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (o.is_object() && o["event"] == event)
            objects.push_back(o);
    }
    return objects;
}

class StoreRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = Pattern(2048, 7);
        WriteBytes(folder / "image.bin", image);
        db = "sqlite:" + folder / "line.db";
    }

    std::vector<std::string> Program(const std::string& store, std::vector<std::string> extra) const
    {
        std::vector<std::string> args = {"program", folder / "image.bin", "--db", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::vector<nlohmann::json> Records(const std::string& store) const
    {
        return JsonEvents({"--json", "records", "--db", store}, "record");
    }
    nlohmann::json Pool(const std::string& store) const
    {
        auto pools = JsonEvents({"--json", "serials", "--db", store}, "pool");
        return pools.empty() ? nlohmann::json() : pools[0];
    }

    TempFolder folder;
    Bytes image;
    std::string db;
};

TEST_F(StoreRun, PerBoardBytesAreWrittenWithTheImageAndRecorded)
{
    vchip::VirtualChip chip;
    // The MAC's last bytes from the serial number the program was given.
    const std::string script = folder / "mac.sh";
    std::ofstream(script) << "printf '{\"writes\": [{\"address\": \"0x0800FC00\", \"data\": "
                             "\"00A0C9%06X\"}], \"note\": \"MAC for %s\"}' \"$KELBRI_SERIAL\" "
                             "\"$KELBRI_UID\"\n";
    const std::string station = "Línea \"1\", bench;2";
    Child run(Cli(),
              Program(db, {"--port", chip.SlavePath(), "--station", station, "--serial-at",
                           "0x08003000", "--serial-start", "4660", "--per-board", "sh " + script}));
    std::string output = run.Rest();
    EXPECT_EQ(run.Wait(), 0) << output;
    EXPECT_NE(output.find("store: " + db + " (station " + station + ")"), std::string::npos)
        << output;
    EXPECT_EQ(chip.ReadFlash(0xFC00, 6), (Bytes{0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}));
    EXPECT_EQ(chip.ReadFlash(0, image.size()), image);
    EXPECT_EQ(chip.CommandCount(0x44), 1) << "one erase for the image, the serial and the bytes";

    auto records = Records(db);
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json& r = records[0];
    EXPECT_EQ(r["result"], "pass");
    EXPECT_EQ(r["station"], station);
    EXPECT_EQ(r["serial"], 4660);
    EXPECT_EQ(r["note"], "MAC for 4B454C102030405060708090");
    ASSERT_EQ(r["writes"].size(), 1u);
    EXPECT_EQ(r["writes"][0]["address"], "0x0800FC00");
    EXPECT_EQ(r["writes"][0]["length"], 6);
    EXPECT_EQ(r["writes"][0]["sha256"].get<std::string>().size(), 64u);

    // The CSV says the same, quotes and commas and all.
    int status = 0;
    auto rows = ReadCsv(StdoutOf({"records", "--csv", "--db", db}, &status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < rows[0].size(); ++i)
        row[rows[0][i]] = i < rows[1].size() ? rows[1][i] : "<missing>";
    EXPECT_EQ(rows[1].size(), rows[0].size());
    EXPECT_EQ(row["station"], station);
    EXPECT_EQ(row["serial"], "4660");
    EXPECT_EQ(row["note"], "MAC for 4B454C102030405060708090");
    EXPECT_EQ(row["result"], "pass");
    EXPECT_EQ(row["uid"], r["uid"]);
}

TEST_F(StoreRun, EachPerBoardFaultFailsTheBoardBeforeAnythingIsErased)
{
    vchip::VirtualChip chip;
    auto answer = [](const char* address, const char* data) {
        return std::string("echo '{\"writes\": [{\"address\": \"") + address + "\", \"data\": \"" +
               data + "\"}]}'";
    };
    struct Case {
        std::string command;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"echo 'key server says no' >&2; exit 3", {"exited with status 3", "key server says no"}},
        {"echo OK", {"not JSON"}},
        {"echo 'asking the key server' >&2; sleep 30", {"ran past 0.5 s", "asking the key server"}},
        {answer("0x08010000", "00"), {"outside the flash"}},
        {answer("0x08000100", "00"), {"overlaps the image or the serial number at 0x08000100"}},
        {answer("0x08003002", "00"), {"overlaps the image or the serial number at 0x08003002"}},
    };
    int voided = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        chip.ClearRecords();
        Child run(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                      "--serial-start", "1", "--per-board", c.command,
                                      "--per-board-timeout", "0.5"}));
        std::string fail = run.LineStarting("FAIL");
        for (const std::string& s : c.says)
            EXPECT_NE(fail.find(s), std::string::npos) << run.seen;
        EXPECT_EQ(run.Wait(), 1) << run.seen;
        EXPECT_EQ(chip.CommandCount(0x44) + chip.CommandCount(0x43), 0) << "nothing erased";
        EXPECT_EQ(chip.CommandCount(0x31), 0) << "nothing written";
        EXPECT_EQ(Pool(db).value("void", -1), ++voided) << "its reserved number became void";
    }
    auto records = Records(db);
    ASSERT_EQ(records.size(), std::size(cases));
    for (const auto& r : records) {
        EXPECT_EQ(r["result"], "fail");
        EXPECT_EQ(r["failure_kind"], "per-board");
    }
    EXPECT_EQ(Pool(db)["used"], 0);
}

TEST_F(StoreRun, KilledBetweenReservingAndPassingLeavesItsNumberReserved)
{
    vchip::VirtualChip chip;
    // The per-board program runs after the number is reserved: it kills the run right there.
    Child killed(Cli(), Program(db, {"--port", chip.SlavePath(), "--station", "s1", "--serial-at",
                                     "0x08003000", "--serial-start", "70", "--per-board",
                                     "kill -9 $PPID; exit 1"}));
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL) << killed.Rest();
    EXPECT_EQ(chip.CommandCount(0x44), 0);

    auto reserved = JsonEvents({"--json", "serials", "--reserved", "--db", db}, "reserved");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0]["number"], 70);
    EXPECT_EQ(reserved[0]["station"], "s1");
    EXPECT_EQ(reserved[0]["uid"], "4B454C102030405060708090");
    auto records = Records(db);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "unfinished") << "a trace of the board it was on";

    // The same board again: a new number, never the reserved one.
    Child again(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000"}));
    EXPECT_NE(again.LineStarting("PASS").find(" serial=71 "), std::string::npos) << again.seen;
    EXPECT_EQ(again.Wait(), 0);
    EXPECT_EQ(Pool(db)["reserved"], 1);
}

TEST_F(StoreRun, PoolEndStopsTheLoopAndAReturningBoardKeepsItsNumber)
{
    vchip::VirtualChip chip;
    const std::vector<std::string> serial = {"--serial-at", "0x08003000",   "--serial-start",
                                             "1998",        "--serial-end", "1999"};
    std::vector<std::string> args = Program(db, {"--port", chip.SlavePath(), "--loop", "--again"});
    args.insert(args.end(), serial.begin(), serial.end());
    Child run(Cli(), args);
    EXPECT_NE(run.LineStarting("PASS").find(" serial=1998 "), std::string::npos) << run.seen;
    Swap(chip, 0x41);
    EXPECT_NE(run.LineStarting("PASS").find(" serial=1999 "), std::string::npos) << run.seen;
    Swap(chip, 0x42);
    EXPECT_NE(run.LineStarting("FAIL").find("serial pool default is used up (last 1999)"),
              std::string::npos)
        << run.seen;
    EXPECT_EQ(run.Wait(), 1) << "the loop ends by itself: " << run.seen;

    // The board with ...41 comes back for rework: it keeps 1999, though the pool is used up.
    Swap(chip, 0x41, false);
    Child rework(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000"}));
    EXPECT_NE(rework.LineStarting("PASS").find(" serial=1999 "), std::string::npos) << rework.seen;
    EXPECT_EQ(rework.Wait(), 0);
    Child fresh(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                    "--new-serial"}));
    EXPECT_NE(fresh.LineStarting("FAIL").find("used up"), std::string::npos) << fresh.seen;
    EXPECT_EQ(fresh.Wait(), 1);

    // A start that disagrees with the pool is refused before any board.
    chip.ClearRecords();
    Child other(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                    "--serial-start", "5000"}));
    EXPECT_NE(other.Rest().find("serial pool default starts at 1998, not 5000"), std::string::npos)
        << other.seen;
    EXPECT_EQ(other.Wait(), 2);
    EXPECT_TRUE(chip.Commands().empty());
}

TEST_F(StoreRun, SkipKnownSkipsABoardThatPassedInAnEarlierRun)
{
    vchip::VirtualChip chip;
    Child first(Cli(), Program(db, {"--port", chip.SlavePath()}));
    EXPECT_EQ(first.Wait(), 0) << first.Rest();
    Child known(Cli(), Program(db, {"--port", chip.SlavePath(), "--skip-known"}));
    EXPECT_FALSE(known.LineStarting("SKIP").empty()) << known.seen;
    EXPECT_EQ(known.Wait(), 0);
    // Another firmware is another matter.
    WriteBytes(folder / "image.bin", Pattern(2048, 8));
    Child changed(Cli(), Program(db, {"--port", chip.SlavePath(), "--skip-known"}));
    EXPECT_FALSE(changed.LineStarting("PASS").empty()) << changed.seen;
    EXPECT_EQ(changed.Wait(), 0);
    auto results = Records(db);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["result"], "skip");
}

// `records` and `records stats` pick the records their filters name, through the executable.
TEST_F(StoreRun, RecordsAndStatsTakeTheirFilters)
{
    namespace store = production::store;
    const std::int64_t t0 = store::ParseTime("2026-12-20T08:00:00", 0).value();
    constexpr std::int64_t kHour = 3'600'000;
    struct Seed {
        const char* station;
        const char* sha256;
        store::BoardResult result;
        int hour;
    } seeds[] = {
        {"s1", "aa11", store::BoardResult::Pass, 0},
        {"s1", "aa11", store::BoardResult::Fail, 1},
        {"s2", "bb22", store::BoardResult::Pass, 2},
        {"s2", "bb22", store::BoardResult::Skip, 3},
        {"s1", "aa11", store::BoardResult::Unfinished, 4},
    };
    {
        auto s = store::OpenStore(store::StoreUrl::Parse(db));
        int n = 0;
        for (const Seed& seed : seeds) {
            store::BoardRecord r;
            r.startedMs = t0 + seed.hour * kHour;
            r.station = seed.station;
            r.port = "ttyUSB0";
            r.uid = "UID" + std::to_string(++n);
            r.firmwareFile = "fw.hex";
            r.firmwareSha256 = seed.sha256;
            r.id = s->BeginBoard(r);
            if (seed.result == store::BoardResult::Unfinished)
                continue;
            r.result = seed.result;
            r.endedMs = r.startedMs + 2000;
            r.seconds = 2;
            if (seed.result == store::BoardResult::Fail) {
                r.failureKind = "verify";
                r.failureMessage = "verify at 0x08000010: wrote 01, read 00";
            }
            s->FinishBoard(r);
        }
    }
    auto uids = [&](std::vector<std::string> filters) {
        std::vector<std::string> args = {"--json", "records", "--db", db};
        args.insert(args.end(), filters.begin(), filters.end());
        std::vector<std::string> got;
        for (const auto& r : JsonEvents(args, "record"))
            got.push_back(r["uid"]);
        return got;
    };
    struct Case {
        std::vector<std::string> filters;
        std::vector<std::string> uids;
    } cases[] = {
        {{}, {"UID1", "UID2", "UID3", "UID4", "UID5"}},
        {{"--since", "2026-12-20T10:00"}, {"UID3", "UID4", "UID5"}},
        {{"--until", "2026-12-20T09:00"}, {"UID1"}},
        {{"--since", "2026-12-20T09:00", "--until", "2026-12-20T11:00"}, {"UID2", "UID3"}},
        {{"--limit", "2"}, {"UID4", "UID5"}},
        {{"--firmware", "BB"}, {"UID3", "UID4"}},
        {{"--result", "fail"}, {"UID2"}},
        {{"--result", "unfinished"}, {"UID5"}},
        {{"--station", "s2", "--result", "pass"}, {"UID3"}},
        {{"--firmware", "aa11", "--limit", "1"}, {"UID5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.filters));
        EXPECT_EQ(uids(c.filters), c.uids);
    }

    auto stats = [&](std::vector<std::string> filters) {
        std::vector<std::string> args = {"--json", "records", "stats", "--db", db};
        args.insert(args.end(), filters.begin(), filters.end());
        return JsonEvents(args, "stats");
    };
    auto all = stats({});
    ASSERT_EQ(all.size(), 2u);
    for (const auto& row : all) {
        if (row["station"] == "s1") {
            EXPECT_EQ(row["sha256"], "aa11");
            EXPECT_EQ(row["passed"], 1);
            EXPECT_EQ(row["failed"], 1);
            EXPECT_EQ(row["unfinished"], 1);
            EXPECT_EQ(row["failures"]["verify"], 1);
        } else {
            EXPECT_EQ(row["station"], "s2");
            EXPECT_EQ(row["passed"], 1);
            EXPECT_EQ(row["skipped"], 1);
        }
    }
    // Stats take the same filters, and a limit does not cut them short.
    auto passedOnly = stats({"--result", "pass", "--limit", "1"});
    ASSERT_EQ(passedOnly.size(), 2u);
    for (const auto& row : passedOnly) {
        EXPECT_EQ(row["passed"], 1);
        EXPECT_EQ(row["failed"], 0);
    }
    auto late = stats({"--since", "2026-12-20T10:00", "--firmware", "bb"});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0]["station"], "s2");

    // A filter that cannot be read is a usage error, said before the store is read.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--result", "maybe"}, {"--since", "yesterday"}, {"--limit", "-1"}}) {
        std::vector<std::string> args = {"records", "--db", db};
        args.insert(args.end(), bad.begin(), bad.end());
        Child run(Cli(), args);
        EXPECT_EQ(run.Wait(), 2) << ::testing::PrintToString(bad) << run.Rest();
    }
}

TEST_F(StoreRun, StoreThatCannotBeOpenedExits4BeforeAnyBoard)
{
    vchip::VirtualChip chip;
    // A store of a later kelbri.
    const std::string newer = folder / "newer.db";
    {
        auto store =
            ::production::store::OpenStore(::production::store::StoreUrl::Parse("sqlite:" + newer));
    }
    {
        auto raw = ::production::store::detail::OpenSqlite(
            ::production::store::StoreUrl::Parse("sqlite:" + newer));
        raw->Exec("INSERT INTO kelbri_migration (version, applied_ms) VALUES (50, 0)");
    }
    struct Case {
        std::string db;
        std::string says;
    };
    const Case cases[] = {
        {"sqlite:/nonexistent/folder/line.db", "cannot open the record store sqlite:/nonexistent"},
        {"postgresql://line:secret@/kelbri?host=/nonexistent",
         "cannot open the record store postgresql://line:***@/kelbri?host=/nonexistent: "},
        {"sqlite:" + newer, "schema is version 50, newer than this kelbri's"},
        {"mysql://db/line", "unknown store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        for (const std::vector<std::string>& args : {Program(c.db, {"--port", chip.SlavePath()}),
                                                     {"records", "--db", c.db},
                                                     {"serials", "--db", c.db}}) {
            Child run(Cli(), args);
            std::string output = run.Rest();
            EXPECT_EQ(run.Wait(), 4) << output;
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
            EXPECT_EQ(output.find("secret"), std::string::npos) << output;
        }
    }
    EXPECT_TRUE(chip.Commands().empty());
}

// ---- One PostgreSQL store for the line --------------------------------------------------------

int databases = 0;

std::string NewDatabase()
{
    return kelbri_test::SharedPgServer().CreateDatabase("line" + std::to_string(getpid()) + "_" +
                                                        std::to_string(databases++));
}

TEST_F(StoreRun, TwoStationsShareOnePoolWithoutANumberTwice)
{
    const std::string line = NewDatabase();
    vchip::VirtualChip chip1, chip2;
    auto station = [&](vchip::VirtualChip& chip, const char* name) {
        return std::make_unique<Child>(
            Cli(), Program(line, {"--port", chip.SlavePath(), "--loop", "--station", name,
                                  "--serial-at", "0x08003000", "--serial-start", "1"}));
    };
    auto s1 = station(chip1, "s1");
    auto s2 = station(chip2, "s2");
    // Station 2's third board fails on its first write: its number is void.
    vchip::Fault nack;
    nack.command = 0x31;
    nack.occurrence = 1;
    int passes = 0, fails = 0;
    for (int board = 0; board < 5; ++board) {
        if (board > 0) {
            Swap(chip1, static_cast<std::uint8_t>(0x10 + board));
            Swap(chip2, static_cast<std::uint8_t>(0x20 + board));
        } else {
            Swap(chip1, 0x10, false);
            Swap(chip2, 0x20, false);
        }
        if (board == 2)
            chip2.AddFault(nack);
        for (Child* s : {s1.get(), s2.get()}) {
            std::string line1;
            while ((line1 = s->Line()).rfind("PASS", 0) != 0 && line1.rfind("FAIL", 0) != 0 &&
                   !line1.empty()) {
            }
            ASSERT_FALSE(line1.empty()) << s->seen;
            (line1[0] == 'P' ? passes : fails)++;
        }
    }
    s1->Signal(SIGINT);
    s2->Signal(SIGINT);
    EXPECT_EQ(s1->Wait(), 0) << s1->seen;
    EXPECT_EQ(s2->Wait(), 1) << s2->seen;
    EXPECT_EQ(passes, 9);
    EXPECT_EQ(fails, 1);

    std::set<std::uint64_t> given;
    std::set<std::string> stations;
    for (const auto& r : Records(line)) {
        EXPECT_NE(r["result"], "unfinished");
        ASSERT_TRUE(r["serial"].is_number()) << r;
        EXPECT_TRUE(given.insert(r["serial"].get<std::uint64_t>()).second) << "twice: " << r;
        stations.insert(r["station"]);
    }
    EXPECT_EQ(stations, (std::set<std::string>{"s1", "s2"}));
    EXPECT_EQ(given.size(), 10u);
    EXPECT_EQ(*given.begin(), 1u);
    EXPECT_EQ(*given.rbegin(), 10u) << "no gap";
    nlohmann::json pool = Pool(line);
    EXPECT_EQ(pool["used"], 9);
    EXPECT_EQ(pool["void"], 1);
    EXPECT_EQ(pool["next"], 11);
}

TEST_F(StoreRun, ServerRestartedMidRunLosesNothing)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string line = NewDatabase();
    vchip::VirtualChip chip;
    Child run(Cli(), Program(line, {"--port", chip.SlavePath(), "--loop", "--serial-at",
                                    "0x08003000", "--serial-start", "1"}));
    EXPECT_NE(run.LineStarting("PASS").find(" serial=1 "), std::string::npos) << run.seen;
    AwaitPresenceCheck(chip);
    server.Stop();
    const int readsBefore = chip.CommandCount(0x11);
    Swap(chip, 0x51, false);
    // The worker has read the new board's unique ID and is trying to leave its trace.
    EXPECT_TRUE(chip.WaitFor([&] { return chip.CommandCount(0x11) > readsBefore; }, 10s));
    EXPECT_EQ(chip.CommandCount(0x44), 1) << "nothing erased while the store is away";
    server.Start();
    EXPECT_NE(run.LineStarting("PASS").find(" serial=2 "), std::string::npos) << run.seen;
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << run.seen;

    auto records = Records(line);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records)
        EXPECT_EQ(r["result"], "pass");
    EXPECT_EQ(Pool(line)["used"], 2);
}

TEST_F(StoreRun, StoreGoneForGoodStopsTheStationWithExit4)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string line = NewDatabase();
    vchip::VirtualChip chip;
    Child run(Cli(), Program(line, {"--port", chip.SlavePath(), "--loop", "--store-wait", "2"}));
    EXPECT_FALSE(run.LineStarting("PASS").empty()) << run.seen;
    AwaitPresenceCheck(chip);
    server.Stop();
    Swap(chip, 0x61, false);
    // The 2 s the station waits for its store, and a margin for a loaded machine.
    std::string problem = run.LineStarting("kelbri-cli: the record of board", 30s);
    server.Start();
    EXPECT_NE(problem.find("board 4B454C102030405060708061 on "), std::string::npos) << run.seen;
    EXPECT_NE(problem.find("is not stored"), std::string::npos) << run.seen;
    std::string rest = run.Rest(10s);
    EXPECT_EQ(run.Wait(10s), 4) << run.seen;
    EXPECT_EQ(chip.CommandCount(0x44), 1) << "the board without a trace was not touched";
    EXPECT_NE(rest.find("FAIL pts/"), std::string::npos) << rest;
}

class PgEnvironment : public testing::Environment {
public:
    void TearDown() override { kelbri_test::ReleaseSharedPgServer(); }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new PgEnvironment);
    return RUN_ALL_TESTS();
}
