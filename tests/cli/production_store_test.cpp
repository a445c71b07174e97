// `kelbri-cli program` with the record store: the per-board program and its faults, the serial
// pool across runs, kills and stations, a store that cannot be opened, and a PostgreSQL server
// that goes away mid-run; `records` and `serials` read back what the runs left.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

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
    // While a loop runs, the swap waits until the loop has begun to ask for the old board. Tests
    // pass false when no loop is polling the port, or when they waited themselves before stopping
    // the server.
    if (underLoop)
        AwaitPresenceCheck(chip);
    // The ID changes before the reset, so the boot loader that starts afresh already belongs to
    // the new board. Only the last byte differs, which is enough to make it another board to the
    // store.
    vchip::UniqueId id = chip.GetUniqueId();
    id.back() = last;
    chip.SetUniqueId(id);
    chip.PulseReset(true);
}

// RFC 4180: fields split on commas, quoted fields with doubled quotes and line breaks inside.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text)
{
    // Starts with one open row; the last element is the row being filled. A bare line feed outside
    // quotes is kept as data, since a row ends at CR LF.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, and the extra ++i steps
            // over its second half. Any other quote closes the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"' && field.empty() && !wasQuoted) {
            // `wasQuoted` remembers that this field had its opening quote. Without it, a quote
            // after an empty quoted field would open the field a second time, because `field` is
            // still empty.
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
    // Text without a final line break still yields its last field, even an empty one after a
    // comma: "a," gives two fields. After a final CR LF the open row has no fields, and it is
    // dropped below.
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
        // Each argument goes to the shell in single quotes, and a quote within it becomes '\'' :
        // close, an escaped quote, open again. So it's is passed as 'it'\''s', and spaces, commas
        // or dollar signs stay as they are.
        std::string quoted = "'";
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    std::string text;
    char buffer[4096];
    // Reads to the end of the output before pclose, which then waits for the shell and returns its
    // status. A child that did not exit normally gives -1.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// Runs a command that has to succeed and keeps the objects whose "event" matches, in the order
// printed. Lines that are no JSON are passed over, and text after the last line break is not
// looked at.
std::vector<nlohmann::json> JsonEvents(const std::vector<std::string>& args, const char* event)
{
    int status = 0;
    std::string text = StdoutOf(args, &status);
    EXPECT_EQ(status, 0) << text;
    std::vector<nlohmann::json> objects;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // The last argument turns exceptions off: text that cannot be parsed gives a discarded
        // value, for which is_object() is false.
        nlohmann::json o = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (o.is_object() && o["event"] == event)
            objects.push_back(o);
    }
    return objects;
}

// Together with the process ID this counter keeps database names apart, both among the tests of
// one run and between runs that go on at the same time.
int databases = 0;

std::string NewDatabase()
{
    return kelbri_test::SharedPgServer().CreateDatabase("line" + std::to_string(getpid()) + "_" +
                                                        std::to_string(databases++));
}

// Holds what a run needs: a folder, a 2048-byte image and the address of a SQLite store in that
// folder. Tests build their command lines with Program, run them as children, and read the outcome
// back with Records and Pool, again through the executable. Tests about several stations or a lost
// server use a PostgreSQL database in place of `db`.
class StoreRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = Pattern(2048, 7);
        WriteBytes(folder / "image.bin", image);
        // The slash binds tighter than the plus, so the folder's path is joined to the file name
        // first and "sqlite:" is put before the result. The store itself is not made here; the
        // first run that needs it does that.
        db = "sqlite:" + folder / "line.db";
    }

    std::vector<std::string> Program(const std::string& store, std::vector<std::string> extra) const
    {
        std::vector<std::string> args = {"program", folder / "image.bin", "--db", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The records come oldest first, and the tests rely on it when they index the list: records[0]
    // is the first attempt on the store.
    std::vector<nlohmann::json> Records(const std::string& store) const
    {
        return JsonEvents({"--json", "records", "--db", store}, "record");
    }
    // Returns the first pool, enough here because the tests use one pool per store. A store
    // without a pool gives null.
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
    // The shell's printf fills in the variables the run sets for its per-board program. Serial
    // number 4660 is 0x1234, so %06X prints 001234 and the data becomes 00A0C9001234, the six
    // bytes expected in the flash below.
    std::ofstream(script) << "printf '{\"writes\": [{\"address\": \"0x0800FC00\", \"data\": "
                             "\"00A0C9%06X\"}], \"note\": \"MAC for %s\"}' \"$KELBRI_SERIAL\" "
                             "\"$KELBRI_UID\"\n";
    // The name has quotes, a comma, a semicolon and a letter outside ASCII, so the start line, the
    // JSON and the CSV each have something to get wrong.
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
    // The image, the serial number at 0x3000 and the bytes at 0xFC00 lie in different pages. They
    // are gathered before the erase, so one command covers them; a later erase could wipe what was
    // already written.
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
    // Pairs each heading with its value, so the checks do not depend on column order. A row that
    // is too short shows "<missing>" instead of reading past its end.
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
    // The cases are a failing exit, an answer that is no JSON, a program over its 0.5 s, and three
    // addresses out of bounds. 0x08010000 is the first byte after the 64 KiB flash, 0x08000100
    // lies in the 2048-byte image, and 0x08003002 lies in the four bytes of the serial number.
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
        // The chip serves all the cases, so its records are cleared first; otherwise the zero
        // counts below would cover earlier runs too.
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
        // The number is reserved before the per-board program runs, so each failing run uses one
        // up. It is not given back for reuse, and the count of void numbers rises by one per case.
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

TEST_F(StoreRun, AfterPassProgramGetsTheRecordAndItsFailureFailsTheBoard)
{
    vchip::VirtualChip chip;
    const std::string label = folder / "label.json";
    const std::vector<std::string> serial = {"--serial-at", "0x08003000", "--serial-start",
                                             "90",          "--lot",      "WO-17"};
    // Both runs use the same lot, pool and chip and differ in their after-pass command alone.
    auto program = [&](const std::string& afterPass) {
        std::vector<std::string> extra = {"--port",  chip.SlavePath(),       "--after-pass",
                                          afterPass, "--after-pass-timeout", "5"};
        extra.insert(extra.end(), serial.begin(), serial.end());
        return Program(db, extra);
    };
    // The record arrives on the program's standard input, and cat stores it. The file is parsed
    // after Wait, when the run, and with it the program, has ended.
    Child good(Cli(), program("cat > '" + label + "'"));
    EXPECT_NE(good.LineStarting("PASS").find(" serial=90 "), std::string::npos) << good.seen;
    EXPECT_EQ(good.Wait(), 0);
    const nlohmann::json input = nlohmann::json::parse(std::ifstream(label));
    EXPECT_EQ(input["serial"], 90);
    EXPECT_EQ(input["result"], "pass");
    EXPECT_EQ(input["lot"], "WO-17");
    EXPECT_EQ(input["uid"], "4B454C102030405060708090");

    Child bad(Cli(), program("echo 'printer out of labels' >&2; exit 5"));
    const std::string fail = bad.LineStarting("FAIL");
    // The board had passed before its label failed, and the line says both. It shows serial 90
    // again because the same board, known by its unique ID, keeps its number.
    EXPECT_NE(fail.find(" serial=90 pass, after-pass failed: after-pass program exited with "
                        "status 5: printer out of labels"),
              std::string::npos)
        << bad.seen;
    EXPECT_EQ(bad.Wait(), 1);
    EXPECT_EQ(chip.ReadFlash(0x3000, 4), (Bytes{90, 0, 0, 0})) << "programmed all the same";

    auto records = Records(db);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["result"], "fail");
    EXPECT_EQ(records[1]["failure_kind"], "after-pass");
    EXPECT_EQ(records[1]["lot"], "WO-17");
    nlohmann::json pool = Pool(db);
    // The failure came after the flash was written, so the number counts as used. Making it void
    // would leave a board in the field with a number the store disowns.
    EXPECT_EQ(pool["used"], 1) << "the number is on the board";
    EXPECT_EQ(pool["void"], 0);
    // No good board: the rule of --skip-known programs it again.
    Child known(Cli(), Program(db, {"--port", chip.SlavePath(), "--skip-known"}));
    EXPECT_FALSE(known.LineStarting("PASS").empty()) << known.seen;
    EXPECT_EQ(known.Wait(), 0);
}

TEST_F(StoreRun, QuantityEndsTheLotAcrossStations)
{
    const std::string line = NewDatabase();
    vchip::VirtualChip chip1, chip2;
    auto station = [&](vchip::VirtualChip& chip, const char* name) {
        return std::make_unique<Child>(
            Cli(), Program(line, {"--port", chip.SlavePath(), "--loop", "--station", name, "--lot",
                                  "WO-9", "--quantity", "3"}));
    };
    // Chips start with the same unique ID. Without IDs of their own the two would be one board to
    // the store, and the lot would count fewer boards than the test expects.
    for (auto [chip, last] : {std::pair{&chip1, 0x10}, std::pair{&chip2, 0x20}}) {
        vchip::UniqueId id = chip->GetUniqueId();
        id.back() = static_cast<std::uint8_t>(last);
        chip->SetUniqueId(id);
    }
    auto s1 = station(chip1, "s1");
    auto s2 = station(chip2, "s2");
    EXPECT_FALSE(s1->LineStarting("PASS").empty()) << s1->seen;
    EXPECT_FALSE(s2->LineStarting("PASS").empty()) << s2->seen;
    // Station 1's second board is the third pass of the lot. The test waits for that PASS before
    // it swaps station 2's board, so the lot is surely full when station 2 asks.
    Swap(chip1, 0x31);
    EXPECT_FALSE(s1->LineStarting("PASS").empty()) << s1->seen;
    // Three passed in the lot: station 2's next board is left alone, and each run ends.
    Swap(chip2, 0x32);
    EXPECT_NE(s2->LineStarting("LEFT").find("lot WO-9 is complete (3 of 3 boards passed)"),
              std::string::npos)
        << s2->seen;
    EXPECT_EQ(s2->Wait(), 0) << s2->seen;
    Swap(chip1, 0x33);
    EXPECT_FALSE(s1->LineStarting("LEFT").empty()) << s1->seen;
    EXPECT_EQ(s1->Wait(), 0) << s1->seen;
    auto lot = JsonEvents({"--json", "records", "--db", line, "--lot", "WO-9"}, "record");
    EXPECT_EQ(lot.size(), 3u);
    auto stats = JsonEvents({"--json", "records", "stats", "--db", line, "--lot", "WO-9"}, "stats");
    // The stats have a row per station and firmware, so the totals for the lot are summed over the
    // rows. The boards that were left alone add no attempt, not even an unfinished one.
    std::int64_t boards = 0, attempts = 0;
    for (const auto& s : stats) {
        boards += s["boards"].get<std::int64_t>();
        attempts += s["attempts"].get<std::int64_t>();
        EXPECT_EQ(s["attempts_unfinished"], 0) << s;
    }
    EXPECT_EQ(boards, 3);
    EXPECT_EQ(attempts, 3);
    // Boards and attempts, each named, unfinished in every form.
    int status = 0;
    const std::string csv = StdoutOf({"records", "stats", "--db", line, "--csv"}, &status);
    // rfind with position 0 looks at the start of the text alone, so this pins the first columns
    // and their order and leaves room for more behind them.
    EXPECT_EQ(csv.rfind("station,sha256,boards,boards_first_pass,first_pass_yield,attempts,"
                        "attempts_passed,attempts_failed,attempts_unfinished,skipped,",
                        0),
              0u)
        << csv;
    const std::string table = StdoutOf({"records", "stats", "--db", line}, &status);
    for (const char* column : {"BOARDS", "FIRST-PASS", "YIELD", "ATTEMPTS", "UNFINISHED"})
        EXPECT_NE(table.find(std::string(column) + " "), std::string::npos) << table;
}

TEST_F(StoreRun, SerialBlocksKeepEachStationsNumbersTogether)
{
    vchip::VirtualChip chip1, chip2;
    for (auto [chip, last] : {std::pair{&chip1, 0x10}, std::pair{&chip2, 0x20}}) {
        vchip::UniqueId id = chip->GetUniqueId();
        id.back() = static_cast<std::uint8_t>(last);
        chip->SetUniqueId(id);
    }
    auto station = [&](vchip::VirtualChip& chip, const char* name) {
        return std::make_unique<Child>(
            Cli(),
            Program(db, {"--port", chip.SlavePath(), "--loop", "--station", name, "--serial-at",
                         "0x08003000", "--serial-start", "1", "--serial-block", "3"}));
    };
    auto s1 = station(chip1, "s1");
    auto s2 = station(chip2, "s2");
    // Takes the number after " serial=", which is 8 characters long; stoi stops at the first
    // character that is no digit. A line without a number, such as the empty one after a timeout,
    // gives -1.
    auto serial = [](const std::string& pass) {
        const std::size_t at = pass.find(" serial=");
        return at == std::string::npos ? -1 : std::stoi(pass.substr(at + 8));
    };
    std::vector<int> n1, n2;
    n1.push_back(serial(s1->LineStarting("PASS")));
    n2.push_back(serial(s2->LineStarting("PASS")));
    Swap(chip1, 0x11);
    Swap(chip2, 0x21);
    n1.push_back(serial(s1->LineStarting("PASS")));
    n2.push_back(serial(s2->LineStarting("PASS")));
    // One interrupt lets a run finish in good order and exit with 0. The numbers left in its block
    // are made void on the way out.
    s1->Signal(SIGINT);
    s2->Signal(SIGINT);
    EXPECT_EQ(s1->Wait(), 0) << s1->seen;
    EXPECT_EQ(s2->Wait(), 0) << s2->seen;
    for (const auto& n : {n1, n2}) {
        EXPECT_EQ(n[1], n[0] + 1) << "a station's numbers run together";
        // Which station gets the first block is a matter of timing, so the test fixes no numbers.
        // With blocks of 3 from 1, the blocks start at 1 and 4, and for both (n - 1) % 3 is 0.
        EXPECT_EQ((n[0] - 1) % 3, 0) << "each from the start of its block";
    }
    EXPECT_NE(n1[0], n2[0]);
    nlohmann::json pool = Pool(db);
    // Two blocks of 3 are six numbers: two stations with two boards each used 4, 2 are void, and
    // the pool goes on at 7.
    EXPECT_EQ(pool["used"], 4);
    EXPECT_EQ(pool["void"], 2) << "the rest of each block, accounted for";
    EXPECT_EQ(pool["next"], 7);
}

TEST_F(StoreRun, SecondCtrlCKillsThePerBoardProgramAtOnce)
{
    vchip::VirtualChip chip;
    Child run(Cli(), Program(db, {"--port", chip.SlavePath(), "--loop", "--per-board", "sleep 60",
                                  "--per-board-timeout", "50"}));
    // Its unique ID read, the board goes to its per-board program.
    ASSERT_TRUE(chip.WaitFor([&] { return chip.CommandCount(0x11) >= 1; }, 10s)) << run.seen;
    const auto started = Clock::now();
    run.Signal(SIGINT);
    // The second signal waits until the run has answered the first. Two signals of one kind sent
    // close together can merge into one, and the run would then see a single Ctrl-C.
    ASSERT_FALSE(run.LineStarting("stopping after").empty()) << run.seen;
    run.Signal(SIGINT);
    const std::string fail = run.LineStarting("FAIL");
    EXPECT_NE(fail.find("per-board program was interrupted"), std::string::npos) << run.seen;
    // 130 is 128 + 2, the shell's usual status for a program ended by SIGINT. The limit of 20 s is
    // well below both the program's 60 s sleep and its 50 s timeout, so neither of them can have
    // ended the run.
    EXPECT_EQ(run.Wait(), 130) << run.seen;
    EXPECT_LT(Clock::now() - started, 20s) << "not its 50 s";
    EXPECT_EQ(chip.CommandCount(0x44) + chip.CommandCount(0x43), 0) << "nothing erased";
    auto records = Records(db);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "fail");
    EXPECT_NE(records[0]["failure"].get<std::string>().find("interrupted"), std::string::npos);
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

    // Mended by hand, each mend a row of its own.
    const std::string id = std::to_string(records[0]["id"].get<int>());
    struct Mend {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // The order counts: number 70 is voided first, so the second line finds it void already, and
    // the record is closed before the attempt to close it again. The pool cannot end at 69 because
    // 71 has been given out.
    const Mend mends[] = {
        {{"serials", "void", "70", "--reason", "station s1 was killed"}, 0, "void"},
        {{"serials", "void", "70", "--reason", "again"}, 2, "is void, not reserved"},
        {{"serials", "used", "71", "--uid", "4B454C102030405060708090"}, 2, "is used, not"},
        {{"records", "close", id, "--result", "fail", "--reason", "half written"}, 0, "closed"},
        {{"records", "close", id, "--result", "pass", "--reason", "again"}, 2, "not unfinished"},
        {{"serials", "extend", "default", "--end", "69"}, 2, "has given numbers up to 71"},
        {{"serials", "extend", "default", "--end", "500", "--reason", "lot grew"}, 0, "500"},
        {{"serials", "void", "72"}, 2, "--reason"},
    };
    for (const Mend& m : mends) {
        SCOPED_TRACE(m.args[0] + " " + m.args[1]);
        std::vector<std::string> args = m.args;
        // Every command gets the store's address at its end, so the table can leave it out.
        args.insert(args.end(), {"--db", db});
        Child run(Cli(), args);
        std::string output = run.Rest();
        EXPECT_EQ(run.Wait(), m.status) << output;
        EXPECT_NE(output.find(m.says), std::string::npos) << output;
    }
    nlohmann::json pool = Pool(db);
    EXPECT_EQ(pool["reserved"], 0);
    EXPECT_EQ(pool["void"], 1);
    EXPECT_EQ(pool["last"], 500);
    EXPECT_EQ(Records(db)[0]["result"], "fail");
    auto trace = JsonEvents({"--json", "records", "mends", "--db", db}, "mend");
    // Eight commands ran and three changed something. Refused commands leave no row, so the trace
    // holds the changes alone, in the order they were made, each with the state before and after.
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0]["what"], "serial 70 of default reserved -> void");
    EXPECT_EQ(trace[0]["reason"], "station s1 was killed");
    EXPECT_EQ(trace[1]["what"], "record " + id + " unfinished -> fail");
    EXPECT_EQ(trace[2]["what"], "pool default no end -> end 500");
    for (const auto& t : trace)
        EXPECT_NE(t["who"].get<std::string>().find('@'), std::string::npos) << t;
}

TEST_F(StoreRun, PoolEndStopsTheLoopAndAReturningBoardKeepsItsNumber)
{
    vchip::VirtualChip chip;
    const std::vector<std::string> serial = {"--serial-at", "0x08003000",   "--serial-start",
                                             "1998",        "--serial-end", "1999"};
    // The pool holds two numbers, 1998 and 1999, so the loop's third board is the first to find it
    // empty. That board fails, and the loop ends by itself with exit 1.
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
    // --new-serial gives up the right to the old number. The same board, which just passed with
    // 1999, now needs a fresh number and fails on the empty pool.
    Child fresh(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                    "--new-serial"}));
    EXPECT_NE(fresh.LineStarting("FAIL").find("used up"), std::string::npos) << fresh.seen;
    EXPECT_EQ(fresh.Wait(), 1);

    // A start that disagrees with the pool is refused before any board.
    chip.ClearRecords();
    // A pool's start is fixed when it is made, and a different one is a usage error, exit 2. No
    // command at the chip shows that the check comes before the connection.
    Child other(Cli(), Program(db, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                    "--serial-start", "5000"}));
    EXPECT_NE(other.Rest().find("serial pool default starts at 1998, not 5000"), std::string::npos)
        << other.seen;
    EXPECT_EQ(other.Wait(), 2);
    EXPECT_TRUE(chip.Commands().empty());
}

TEST_F(StoreRun, SkipKnownSkipsOnlyABoardWhoseLatestAttemptPassedWithThisFirmware)
{
    vchip::VirtualChip chip;
    const Bytes blink = Pattern(2048, 7), other = Pattern(2048, 8);
    // Writes the image under the same file name each time, so the firmware can be told apart by
    // its content alone. The run is waited for before the next one opens the same port.
    auto run = [&](const Bytes& firmware, const char* expect, std::vector<std::string> extra) {
        WriteBytes(folder / "image.bin", firmware);
        extra.insert(extra.begin(), {"--port", chip.SlavePath()});
        Child c(Cli(), Program(db, extra));
        EXPECT_FALSE(c.LineStarting(expect).empty()) << c.seen;
        c.Wait();
    };
    // The six runs go PASS, SKIP, PASS, PASS, FAIL, PASS. The fourth programs the board although
    // the same image passed in the first, because the latest attempt was the test station's other
    // image. The sixth does so because the fifth failed.
    run(blink, "PASS", {});
    run(blink, "SKIP", {"--skip-known"});
    // A test-firmware station programs the board with another image since.
    run(other, "PASS", {"--station", "test"});
    run(blink, "PASS", {"--skip-known"});
    EXPECT_EQ(chip.ReadFlash(0, blink.size()), blink) << "the board holds the image asked for";
    // A later failure (here: a verify difference) makes the board unknown again.
    vchip::Fault nack;
    nack.command = 0x31;
    nack.occurrence = 1;
    chip.AddFault(nack);
    run(blink, "FAIL", {"--again"});
    run(blink, "PASS", {"--skip-known"});
    auto results = Records(db);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[1]["result"], "skip");
}

TEST_F(StoreRun, FailedBoardNamesItsVoidedNumberAndAddressAndANewSerialVoidsTheOld)
{
    vchip::VirtualChip chip;
    const std::vector<std::string> serial = {"--serial-at", "0x08003000", "--serial-start", "40"};
    // Each run names the same pool start, 40, which is accepted again because it agrees with the
    // pool that the first run made.
    auto program = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--port", chip.SlavePath()});
        extra.insert(extra.end(), serial.begin(), serial.end());
        return Program(db, extra);
    };
    // The per-board program asks for an address within the image, so number 40 is reserved,
    // printed on the FAIL line and made void, and the board gets 41 in the next run.
    Child bad(Cli(), program({"--per-board",
                              "echo '{\"writes\": [{\"address\": \"0x08000100\", "
                              "\"data\": \"00\"}]}'"}));
    std::string fail = bad.LineStarting("FAIL");
    EXPECT_NE(fail.find(" serial=40 "), std::string::npos) << fail;
    EXPECT_EQ(bad.Wait(), 1);
    Child good(Cli(), program({}));
    EXPECT_NE(good.LineStarting("PASS").find(" serial=41 "), std::string::npos) << good.seen;
    EXPECT_EQ(good.Wait(), 0);
    Child renumbered(Cli(), program({"--new-serial"}));
    EXPECT_NE(renumbered.LineStarting("PASS").find(" serial=42 "), std::string::npos)
        << renumbered.seen;
    EXPECT_EQ(renumbered.Wait(), 0);

    auto records = Records(db);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["failure_address"], "0x08000100");
    EXPECT_TRUE(records[1]["failure_address"].is_null());
    // Maps each number to its state and reason. A null reason becomes an empty string, since a
    // null value cannot be converted to one.
    std::map<int, std::pair<std::string, std::string>> states;
    for (const auto& n :
         JsonEvents({"--json", "serials", "--db", db, "--pool", "default", "--numbers"}, "number"))
        states[n["number"].get<int>()] = {n["state"], n["reason"].is_null() ? "" : n["reason"]};
    EXPECT_EQ(states[40].first, "void");
    EXPECT_NE(states[40].second.find("overlaps the image"), std::string::npos) << states[40].second;
    // The board now carries 42, so 41 is void and its reason names the number that took its place.
    // That leaves a trail from the old label to the new one.
    EXPECT_EQ(states[41], std::make_pair(std::string("void"), std::string("replaced by 42")));
    EXPECT_EQ(states[42].first, "used");
    // The number in the operator's hand finds its board.
    auto found = JsonEvents({"--json", "records", "--db", db, "--serial", "41"}, "record");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["result"], "pass");
}

TEST_F(StoreRun, BlankOrZeroValuesAreUsageErrorsThatNameTheOption)
{
    vchip::VirtualChip chip;
    // Each command line has one blank or zero value and is otherwise complete, so exit 2 can come
    // from that value alone. The message has to name the option, which tells an operator what to
    // mend in a long line.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {Program(db, {"--port", chip.SlavePath(), "--serial-pool", ""}), "--serial-pool"},
        {Program(db, {"--port", chip.SlavePath(), "--station", ""}), "--station"},
        {Program(db, {"--port", chip.SlavePath(), "--station", "   "}), "--station"},
        {Program(db,
                 {"--port", chip.SlavePath(), "--serial-at", "0x08003000", "--serial-start", ""}),
         "--serial-start"},
        {Program(db, {"--port", chip.SlavePath(), "--store-wait", "0"}), "--store-wait"},
        {{"records", "--db", db, "--limit", "0"}, "--limit"},
        {{"records", "--db", db, "--station", ""}, "--station"},
        {{"records", "stats", "--db", db, "--firmware", " "}, "--firmware"},
        {{"serials", "--db", db, "--pool", ""}, "--pool"},
    };
    for (const auto& [args, option] : cases) {
        SCOPED_TRACE(option);
        Child run(Cli(), args);
        std::string output = run.Rest();
        EXPECT_EQ(run.Wait(), 2) << output;
        EXPECT_NE(output.find(option), std::string::npos) << output;
    }
    EXPECT_TRUE(chip.Commands().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "line.db")) << "no store made for a bad line";
}

TEST_F(StoreRun, TableColumnsLineUpByDisplayWidth)
{
    {
        auto store = ::production::store::OpenStore(::production::store::StoreUrl::Parse(db));
        std::int64_t t = 1'797'724'800'000;
        // The names test four widths: plain ASCII, wide Chinese characters, a control character
        // that has to be shown as text, and a letter with a combining accent. The block around
        // them closes the store before the command reads it.
        for (const char* station : {"A", "工位一", "B\x1b[31m", "e\xcc\x81"}) {
            ::production::store::BoardRecord b;
            b.startedMs = t += 1000;
            b.station = station;
            b.port = "ttyUSB0";
            b.uid = "AA01";
            b.firmwareFile = "fw.hex";
            b.firmwareSha256 = "ab";
            b.id = store->BeginBoard(b);
        }
    }
    int status = 0;
    std::string text = StdoutOf({"records", "--db", db, "--utc"}, &status);
    EXPECT_EQ(status, 0) << text;
    // Where PORT starts on the screen: the same on every line.
    auto column = [](const std::string& line) {
        std::size_t at =
            line.find("ttyUSB0") != std::string::npos ? line.find("ttyUSB0") : line.find("PORT");
        std::size_t width = 0;
        for (std::size_t i = 0; i < at; ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if ((byte & 0xC0) == 0x80)
                continue;
            width += byte >= 0xE3 && byte <= 0xE9 ? 2 : 1;  // the CJK block
            if (byte == 0xCC)
                width -= 1;  // the combining accent
        }
        return width;
    };
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // A heading and four records.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_NE(lines[3].find("B\\x1b[31m"), std::string::npos) << "the escape is shown, not sent";
    for (const std::string& line : lines)
        EXPECT_EQ(column(line), column(lines[0])) << text;
}

TEST_F(StoreRun, ReadingCommandsNeverMakeAStore)
{
    const std::string typo = folder / "typo.db";
    // The databases from NewDatabase exist on the server but hold no kelbri store, and the
    // commands treat them like the missing file: exit 4 and "does not exist". A mistyped address
    // is reported this way, where a fresh store would look like an empty list.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"records", "--db", typo},
          {"records", "stats", "--db", typo},
          {"serials", "--db", typo},
          {"records", "--db", NewDatabase()},
          {"serials", "--reserved", "--db", NewDatabase()}}) {
        SCOPED_TRACE(args.back());
        Child run(Cli(), args);
        std::string output = run.Rest();
        EXPECT_EQ(run.Wait(), 4) << output;
        EXPECT_NE(output.find("does not exist"), std::string::npos) << output;
    }
    EXPECT_FALSE(std::filesystem::exists(typo));
    // store init makes it, once and again.
    for (int i = 0; i < 2; ++i) {
        Child init(Cli(), {"store", "init", "--db", typo});
        EXPECT_NE(init.Rest().find("schema version"), std::string::npos) << init.seen;
        EXPECT_EQ(init.Wait(), 0);
    }
    Child records(Cli(), {"records", "--db", typo});
    EXPECT_NE(records.Rest().find("no records match"), std::string::npos) << records.seen;
    EXPECT_EQ(records.Wait(), 0);
}

// `records` and `records stats` pick the records their filters name, through the executable.
TEST_F(StoreRun, RecordsAndStatsTakeTheirFilters)
{
    namespace store = production::store;
    // The five records lie one hour apart from this moment, so a filter time on a full hour meets
    // a record exactly and shows which end of the range is included.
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
            // A record that was begun and not finished is what an unfinished attempt looks like in
            // the store, so the seed leaves out the second step.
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
    // One row for each pair of station and firmware. Their order is not part of the promise, so
    // the loop tells them apart by station. The skipped board is counted by itself, not as a pass.
    ASSERT_EQ(all.size(), 2u);
    for (const auto& row : all) {
        if (row["station"] == "s1") {
            EXPECT_EQ(row["sha256"], "aa11");
            EXPECT_EQ(row["attempts_passed"], 1);
            EXPECT_EQ(row["attempts_failed"], 1);
            EXPECT_EQ(row["attempts_unfinished"], 1);
            EXPECT_EQ(row["failures"]["verify"], 1);
        } else {
            EXPECT_EQ(row["station"], "s2");
            EXPECT_EQ(row["attempts_passed"], 1);
            EXPECT_EQ(row["skipped"], 1);
        }
    }
    // Stats take the same filters, and a limit does not cut them short.
    auto passedOnly = stats({"--result", "pass", "--limit", "1"});
    // A limit of 1 would leave one record and so one station. Both rows are there, each with its
    // pass, because the counting covers every record that matches.
    ASSERT_EQ(passedOnly.size(), 2u);
    for (const auto& row : passedOnly) {
        EXPECT_EQ(row["attempts_passed"], 1);
        EXPECT_EQ(row["attempts_failed"], 0);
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
        // Rest() is evaluated just when the check fails, since the message after the macro is
        // built for a failure alone.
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
        // The store is first made in the usual way, then a migration numbered 50 is entered
        // directly. Its tables are those of the current schema, so the version number alone has to
        // cause the refusal.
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
        // Each bad store is tried with a command that programs and two that read, so the same exit
        // code and message hold for them all. The password in the address must appear in none of
        // the outputs; the expected text has *** in its place.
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

TEST_F(StoreRun, TwoStationsShareOnePoolWithoutANumberTwice)
{
    // The stations are two processes on one database, so nothing but the store keeps their numbers
    // apart.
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
            // Passes over progress lines until a result comes. An empty line means that none
            // arrived in time, and it ends the loop so that the assertion below can report it.
            while ((line1 = s->Line()).rfind("PASS", 0) != 0 && line1.rfind("FAIL", 0) != 0 &&
                   !line1.empty()) {
            }
            ASSERT_FALSE(line1.empty()) << s->seen;
            (line1[0] == 'P' ? passes : fails)++;
        }
    }
    s1->Signal(SIGINT);
    s2->Signal(SIGINT);
    // A run's exit code covers its whole loop: station 1 had five passes and exits with 0, station
    // 2 had one failed board among its five and exits with 1.
    EXPECT_EQ(s1->Wait(), 0) << s1->seen;
    EXPECT_EQ(s2->Wait(), 1) << s2->seen;
    EXPECT_EQ(passes, 9);
    EXPECT_EQ(fails, 1);

    // Ten different numbers with 1 as the lowest and 10 as the highest leave no room for a gap or
    // a double. The failed board's number is among them: 9 used and 1 void make up the 10.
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
    // The loop must be watching for the board to leave before the server stops. The swap below
    // therefore passes false, as the waiting is done here.
    AwaitPresenceCheck(chip);
    server.Stop();
    // Read before the swap, since the first board has already added to this count. A higher count
    // then shows that the second board has been reached.
    const int readsBefore = chip.CommandCount(0x11);
    Swap(chip, 0x51, false);
    // The worker has read the new board's unique ID and is trying to leave its trace.
    EXPECT_TRUE(chip.WaitFor([&] { return chip.CommandCount(0x11) > readsBefore; }, 10s));
    // The one erase is the first board's. A board is erased after its record has been begun in the
    // store, so a missing store holds it back with its flash untouched.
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

TEST_F(StoreRun, StoreGoneForGoodLeavesTheNextBoardUntouchedAndStopsWithExit4)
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
    std::string left = run.LineStarting("LEFT", 30s);
    // The server is started again before any check, because other tests share it. The run has
    // already given up by then, having printed its LEFT line.
    server.Start();
    EXPECT_NE(left.find("uid=4B454C102030405060708061 not programmed: "), std::string::npos)
        << run.seen;
    std::string rest = run.Rest(10s);
    EXPECT_EQ(run.Wait(10s), 4) << run.seen;
    // The second board was read but not erased, and it is counted neither as passed nor as failed.
    // The run ends with 4, the exit code for a store that cannot be reached.
    EXPECT_EQ(chip.CommandCount(0x44), 1) << "the board without a trace was not touched";
    EXPECT_EQ(run.seen.find("FAIL "), std::string::npos) << "no failed board: " << run.seen;
    EXPECT_NE(rest.find("1 passed, 0 failed"), std::string::npos) << rest;
}

TEST_F(StoreRun, TerminalSaysTheStationWaitsForItsStore)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string line = NewDatabase();
    vchip::VirtualChip chip;
    Child run(Cli(), Program(line, {"--port", chip.SlavePath(), "--loop"}), {}, /*terminal=*/true);
    // Looks for the text anywhere in a line, because on a terminal a status line may have other
    // characters before it. Gives up after 30 s with an empty string, which the checks take as a
    // failure.
    auto until = [&](const std::string& text) {
        for (auto end = Clock::now() + 30s; Clock::now() < end;) {
            std::string got = run.Line(1s);
            if (got.find(text) != std::string::npos)
                return got;
        }
        return std::string();
    };
    EXPECT_FALSE(until("PASS ").empty()) << run.seen;
    AwaitPresenceCheck(chip);
    server.Stop();
    Swap(chip, 0x71, false);
    const std::string waiting = until("waiting for the record store (");
    server.Start();
    // The count runs against 30, the wait that applies here because the command line has no
    // --store-wait.
    EXPECT_NE(waiting.find(" s of 30)"), std::string::npos) << run.seen;
    EXPECT_FALSE(until("PASS ").empty())
        << "the board goes on once the store is back: " << run.seen;
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << run.seen;
}

TEST_F(StoreRun, RecordsALostStoreCouldNotTakeAreReplayedAtTheNextStart)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string line = NewDatabase();
    vchip::VirtualChip chip;
    // The per-board program holds the board, reserved and traced, until the test lets it go.
    const std::string fifo = folder / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child run(Cli(), Program(line, {"--port", chip.SlavePath(), "--store-wait", "1", "--serial-at",
                                    "0x08003000", "--serial-start", "603", "--per-board",
                                    "read x < '" + fifo + "'; echo '{}'"}));
    int go = -1;
    for (auto until = Clock::now() + 20s; go < 0 && Clock::now() < until;) {
        // Opening a FIFO for writing without blocking fails as long as nobody reads it. Success
        // therefore means that the per-board program is running, by which time the number is
        // reserved and the record begun. A blocking open would hang the test if the program did
        // not start.
        go = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (go < 0)
            std::this_thread::sleep_for(10ms);  // no reader yet: the program has not started
    }
    ASSERT_GE(go, 0) << run.seen;
    // The server goes away while the board is held, and then the line into the FIFO lets the
    // program answer. The order makes sure that the store is lost between the start of the record
    // and its end.
    server.Stop();
    ASSERT_EQ(write(go, "go\n", 3), 3);
    close(go);
    EXPECT_NE(run.LineStarting("PASS").find(" serial=603 "), std::string::npos) << run.seen;
    run.Rest(20s);
    // The board itself passed, but its result could not be stored within the 1 s wait, so the run
    // ends with 4 and not with 0.
    EXPECT_EQ(run.Wait(), 4) << run.seen;
    // The journal lies where the station's embedded store would (the tests' own data folder).
    const std::string kept = "kept in the journal ";
    const std::size_t at = run.seen.find(kept);
    ASSERT_NE(at, std::string::npos) << run.seen;
    // Cuts the path out of the message, from behind "kept in the journal " up to ", stored".
    const std::string journal =
        run.seen.substr(at + kept.size(), run.seen.find(", stored", at) - at - kept.size());
    EXPECT_NE(journal.find("/kelbri/journal-"), std::string::npos) << journal;
    EXPECT_TRUE(std::filesystem::exists(journal)) << journal;
    // The number lies in the flash with its low byte first: 603 is 0x025B, so the bytes are 5B 02
    // 00 00.
    EXPECT_EQ(chip.ReadFlash(0x3000, 4), (Bytes{0x5B, 0x02, 0, 0})) << "603 is on the board";
    server.Start();
    {
        auto records = Records(line);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["result"], "unfinished") << "a reader does not replay";
    }

    // The station's next start stores what it kept before it takes a board.
    chip.ClearRecords();
    // The replay has to come before the decision on the board. Only with the kept pass in the
    // store does --skip-known see a good latest attempt and skip; with the record still unfinished
    // it would program the board again.
    Child next(Cli(), Program(line, {"--port", chip.SlavePath(), "--serial-at", "0x08003000",
                                     "--skip-known"}));
    EXPECT_FALSE(next.LineStarting("SKIP").empty()) << next.seen;
    EXPECT_EQ(next.Wait(), 0) << next.seen;
    auto records = Records(line);
    // The kept pass completed the unfinished record instead of adding one, so there are two: that
    // record and the skip. The number went from reserved to used in the same way.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "pass");
    EXPECT_EQ(records[0]["serial"], 603);
    nlohmann::json pool = Pool(line);
    EXPECT_EQ(pool["used"], 1);
    EXPECT_EQ(pool["reserved"], 0);
    EXPECT_FALSE(std::filesystem::exists(journal)) << "the journal is gone once stored";
}

// Ends the shared PostgreSQL server once, after the last test. A fixture's own TearDown would run
// after each test, and later tests would lose the server they share.
class PgEnvironment : public testing::Environment {
public:
    void TearDown() override { kelbri_test::ReleaseSharedPgServer(); }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The environment has to be registered before the tests run, which is why there is a main of
    // its own here. GoogleTest takes ownership of the object and deletes it, so there is no delete
    // to match the new.
    testing::AddGlobalTestEnvironment(new PgEnvironment);
    return RUN_ALL_TESTS();
}
