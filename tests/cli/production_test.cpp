// `kelbri-cli program` against virtual chips: boards swapped under a loop, failures and repeats
// that do not stop it, ports side by side, and what a killed run leaves in its log and serial pool.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "cli/production.h"
#include "production_fixture.h"
#include "vchip/vchip.h"

using namespace production_test;

namespace {

std::string Hex(const vchip::UniqueId& id)
{
    std::string text;
    // Room for two hex digits and the terminator that snprintf writes after them.
    char digits[3];
    for (std::uint8_t b : id) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

// Another board in the socket: its own unique ID, its boot loader started afresh.
vchip::UniqueId Swap(vchip::VirtualChip& chip, std::uint8_t last, bool underLoop = true)
{
    // Without a running loop nobody polls the chip, so the wait would run out after 5 s and fail
    // the test. Callers pass false before a run starts or after it has ended.
    if (underLoop)
        AwaitPresenceCheck(chip);
    vchip::UniqueId id = chip.GetUniqueId();
    // Changing one byte is enough to make a new board: the IDs used within a test share all digits
    // but the last two.
    id.back() = last;
    chip.SetUniqueId(id);
    // The reset comes after the new ID is set, so whoever connects next meets the new ID and a
    // boot loader waiting for its first byte.
    chip.PulseReset(true);
    return id;
}

std::string PortName(const vchip::VirtualChip& chip)
{
    // Cuts five characters without looking at them, so the path has to start with /dev/. The tool
    // prints such a port by this short name, while the --link port in the first test appears with
    // its full path.
    return chip.SlavePath().substr(std::string("/dev/").size());
}

Bytes FlashAt(const vchip::VirtualChip& chip, std::uint32_t offset, std::size_t count)
{
    return chip.ReadFlash(offset, count);
}

nlohmann::json ParseLine(const std::string& line)
{
    // With exceptions turned off, a malformed line gives a discarded value. That value is neither
    // null nor an object, so a test can detect a torn line with is_object().
    return nlohmann::json::parse(line, nullptr, false);
}

class Production : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 2048 bytes go out as 8 write commands of 256 bytes each, a count that
        // RepeatedUniqueIdIsSkippedUnlessAgain relies on.
        image = Pattern(2048, 5);
        WriteBytes(folder / "image.bin", image);
    }

    std::vector<std::string> Args(std::vector<std::string> extra) const
    {
        // A store of the test's own, never the user's.
        std::vector<std::string> args = {"program", folder / "image.bin", "--db",
                                         "sqlite:" + folder / "records.db"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TempFolder folder;
    // What the tests expect to find in flash. SetUp has already written it to disk, so a test that
    // changes it must write image.bin again before starting the run.
    Bytes image;
};

// The chip model's wait, beside this one for a chip in a process of its own.
using production_test::AwaitPresenceCheck;

// The same wait for a kelbri-vchip run with --verbose: after a board's last read-back, two
// answered Get Version commands.
bool AwaitPresenceCheck(Child& chip)
{
    bool afterRead = false;
    int probes = 0;
    for (std::string line; probes < 2 && !(line = chip.Line(10s)).empty();) {
        if (line.find("Read Memory") != std::string::npos)
            afterRead = true, probes = 0;
        else if (afterRead && line == "0x01 Get Version: ACK")
            ++probes;
    }
    return probes == 2;
}

TEST_F(Production, LoopOverThreeBoardsSwappedBySignalAndByAChipOnANewPort)
{
    // The adapter travels with the board: its port has a stable name that vanishes and returns.
    const std::string link = folder / "adapter";
    const std::string uidA = "4B454C102030405060708001", uidB = "4B454C102030405060708002";
    auto chipA = std::make_unique<Child>(
        Vchip(),
        std::vector<std::string>{"--uid", uidA, "--link", link, "--no-announce", "--verbose"});
    // The chip's first line is awaited before the tool starts, so the tool does not race the
    // chip's start-up.
    ASSERT_FALSE(chipA->Line(5s).empty());
    // --again is needed because the first swap brings back the same unique ID, which the loop
    // would otherwise skip.
    Child run(Cli(), Args({"--port", link, "--loop", "--again", "--log", folder / "log"}));

    // rfind with position 0 can match at the very start or not at all, so this is a "starts with"
    // test. The space after the ID makes sure the whole ID was compared.
    EXPECT_EQ(run.LineStarting("PASS").rfind("PASS " + link + " uid=" + uidA + " ", 0), 0u)
        << run.seen;
    ASSERT_TRUE(AwaitPresenceCheck(*chipA));
    chipA->Signal(SIGUSR1);  // a swap: the same board, reset into its boot loader
    EXPECT_EQ(run.LineStarting("PASS").rfind("PASS " + link + " uid=" + uidA + " ", 0), 0u)
        << run.seen;
    chipA->Signal(SIGTERM);
    // The first chip must be gone before the second one starts, because both use the same link
    // path.
    ASSERT_EQ(chipA->Wait(), 0);
    Child chipB(Vchip(),
                {"--uid", uidB, "--link", link, "--no-announce", "--dump", folder / "b.bin"});
    ASSERT_FALSE(chipB.Line(5s).empty());
    EXPECT_EQ(run.LineStarting("PASS").rfind("PASS " + link + " uid=" + uidB + " ", 0), 0u)
        << run.seen;

    run.Signal(SIGINT);
    EXPECT_EQ(run.LineStarting("3 passed"), "3 passed, 0 failed, 0 skipped") << run.seen;
    EXPECT_EQ(run.Wait(), 0);
    chipB.Signal(SIGTERM);
    // The dump is read after the chip has exited, so the file is no longer being written.
    ASSERT_EQ(chipB.Wait(), 0);
    std::ifstream dumped(folder / "b.bin", std::ios::binary);
    Bytes flash((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
    // The dump may be longer than the image. A shorter one has to stop the test here, as the range
    // on the next line would run past its end.
    ASSERT_GE(flash.size(), image.size());
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + std::ptrdiff_t(image.size())), image);

    std::vector<std::string> lines = ReadLines(folder / "log");
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        nlohmann::json o = ParseLine(lines[i]);
        EXPECT_EQ(o.value("uid", ""), i < 2 ? uidA : uidB) << lines[i];
        EXPECT_EQ(o.value("result", ""), "pass");
        EXPECT_EQ(o.value("sha256", ""), ::production::Sha256Hex(image));
    }
}

TEST_F(Production, FailingBoardInTheMiddleDoesNotStopTheLoop)
{
    vchip::VirtualChip chip;
    // A known value at the byte to be damaged fixes the text of the failure: 0x79 with its lowest
    // bit cleared reads back as 0x78.
    image[0x70D] = 0x79;
    WriteBytes(folder / "image.bin", image);
    Child run(Cli(), Args({"--port", chip.SlavePath(), "--loop"}));
    const std::string name = PortName(chip);

    ASSERT_EQ(run.LineStarting("PASS").rfind("PASS " + name + " uid=" + Hex(chip.GetUniqueId()), 0),
              0u)
        << run.seen;
    // Aims at one byte: the write to 0x08000700, index 0x0D, is address 0x0800070D and image
    // offset 0x70D. It is added after the first PASS so that the first board stays untouched.
    vchip::Fault flip;
    flip.kind = vchip::FaultKind::FlipOnProgram;
    flip.command = 0x31;
    flip.address = 0x08000700;
    flip.byteIndex = 0x0D;
    int fault = chip.AddFault(flip);
    vchip::UniqueId bad = Swap(chip, 0xB0);
    EXPECT_EQ(run.LineStarting("FAIL"),
              "FAIL " + name + " uid=" + Hex(bad) + " verify at 0x0800070D: wrote 79, read 78")
        << run.seen;
    EXPECT_EQ(chip.FaultHits(fault), 1);

    // The fault is not removed, so this PASS also relies on it having been used up by the board
    // before.
    vchip::UniqueId good = Swap(chip, 0xC0);
    EXPECT_EQ(run.LineStarting("PASS").rfind("PASS " + name + " uid=" + Hex(good), 0), 0u)
        << run.seen;
    EXPECT_EQ(FlashAt(chip, 0, image.size()), image);
    run.Signal(SIGINT);
    EXPECT_EQ(run.LineStarting("2 passed"), "2 passed, 1 failed, 0 skipped") << run.seen;
    EXPECT_EQ(run.Wait(), 1) << "a failed board makes the run fail";
}

TEST_F(Production, RepeatedUniqueIdIsSkippedUnlessAgain)
{
    vchip::VirtualChip chip;
    Child run(Cli(), Args({"--port", chip.SlavePath(), "--loop"}));
    const std::string uid = Hex(chip.GetUniqueId());
    ASSERT_FALSE(run.LineStarting("PASS").empty()) << run.seen;
    // Taken after the first board is done, so any later erase would show as a difference.
    const int erases = chip.CommandCount(0x44);

    // The loop must have seen the board present after its PASS before the reset can count as a
    // board being put back.
    AwaitPresenceCheck(chip);
    chip.PulseReset(true);  // the same board put back
    EXPECT_EQ(run.LineStarting("SKIP"),
              "SKIP " + PortName(chip) + " uid=" + uid + " already programmed")
        << run.seen;
    EXPECT_EQ(chip.CommandCount(0x44), erases) << "a skipped board is not erased";
    // Counted since the chip was made: 2048 / 256 = 8 writes, all from the first pass.
    EXPECT_EQ(chip.CommandCount(0x31), 8) << "nor written";

    // A new ID after the skipped one shows that the loop went on and still programs boards it has
    // not met.
    Swap(chip, 0x77);
    EXPECT_FALSE(run.LineStarting("PASS").empty()) << run.seen;
    run.Signal(SIGINT);
    EXPECT_EQ(run.LineStarting("2 passed"), "2 passed, 0 failed, 1 skipped") << run.seen;
    EXPECT_EQ(run.Wait(), 0);
}

// The parameter is the number of ports that one run serves.
class ProductionPorts : public Production, public ::testing::WithParamInterface<int> {};

TEST_P(ProductionPorts, SideBySide)
{
    // Large enough that a board takes far longer than starting a worker.
    image = Pattern(16 * 1024, 9);
    WriteBytes(folder / "image.bin", image);
    std::vector<std::unique_ptr<vchip::VirtualChip>> chips;
    std::vector<std::string> args = {"--json", "-b", "460800", "program", folder / "image.bin",
                                     "--db", folder / "records.db"};
    std::map<std::string, std::string> uidOfPort;
    for (int i = 0; i < GetParam(); ++i) {
        chips.push_back(std::make_unique<vchip::VirtualChip>());
        uidOfPort[PortName(*chips.back())] =
            Hex(Swap(*chips.back(), static_cast<std::uint8_t>(i), false));
        args.insert(args.end(), {"--port", chips.back()->SlavePath()});
    }
    Child run(Cli(), args);

    std::map<std::string, std::string> passed;  // port -> uid
    nlohmann::json result;
    for (std::string line; result.is_null() && !(line = run.Line()).empty();) {
        nlohmann::json o = ParseLine(line);
        ASSERT_TRUE(o.is_object()) << "a line cut by another worker's: " << line;
        if (o["event"] == "board") {
            EXPECT_EQ(o["result"], "pass") << line;
            if (passed.empty()) {
                // Had the boards been done one after another, the others would not have begun.
                for (const auto& chip : chips)
                    EXPECT_GT(chip->CommandCount(0x31), 0) << chip->SlavePath();
            }
            passed[o["port"]] = o["uid"];
        } else if (o["event"] == "result") {
            result = o;
        }
    }
    EXPECT_EQ(passed, uidOfPort) << run.seen;
    EXPECT_EQ(result.value("passed", -1), GetParam()) << run.seen;
    EXPECT_EQ(run.Wait(), 0);
    for (const auto& chip : chips)
        EXPECT_EQ(FlashAt(*chip, 0, image.size()), image);
}

// Four ports: the runner's workers side by side are worker_test's; here, the command's lines.
INSTANTIATE_TEST_SUITE_P(Four, ProductionPorts, ::testing::Values(4));

TEST_F(Production, TerminalShowsAStatusLinePerPortRedrawnInPlace)
{
    vchip::VirtualChip a, b;
    Swap(b, 0x0B, false);
    // The last argument gives the child a terminal, which the redrawn status lines depend on.
    Child run(Cli(), Args({"--loop", "--port", a.SlavePath(), "--port", b.SlavePath()}), {}, true);
    auto status = [](const vchip::VirtualChip& chip, const std::string& state) {
        char text[128];
        // Must match the tool's column widths exactly: port name padded to 12, state to 22, then a
        // right-aligned field of 5 that is empty here.
        std::snprintf(text, sizeof text, "%-12s %-22s %5s  passed 1  failed 0  skipped 0",
                      PortName(chip).c_str(), state.c_str(), "");
        return std::string(text);
    };
    // Both boards passed and wait to be taken away: one frame, drawn over the one before it.
    const std::string frame = "\x1b[2F\x1b[2K" + status(a, "remove the board") + "\r\n\x1b[2K" +
                              status(b, "remove the board") + "\r\n";
    auto deadline = Clock::now() + 20s;
    // Searches everything received so far, since frames for earlier states come first. A silent
    // second is no reason to give up while the child lives; a silent child that has exited is.
    while (run.seen.find(frame) == std::string::npos && Clock::now() < deadline)
        if (run.Line(1s).empty() && !run.Alive())
            break;
    EXPECT_NE(run.seen.find(frame), std::string::npos) << run.seen;
    EXPECT_NE(run.seen.find("PASS " + PortName(a) + " uid="), std::string::npos);
    EXPECT_NE(run.seen.find("PASS " + PortName(b) + " uid="), std::string::npos);
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0);
}

TEST_F(Production, CtrlCEndsAfterTheBoardUnderWayAndTwiceStopsIt)
{
    // Long enough for two signals to land within one board.
    image = Pattern(16 * 1024, 3);
    WriteBytes(folder / "image.bin", image);
    vchip::VirtualChip chip;
    auto midBoard = [&] {
        const int writes = chip.CommandCount(0x31);
        return chip.WaitFor([&] { return chip.CommandCount(0x31) > writes; }, 10s);
    };
    {
        Child run(Cli(), Args({"--port", chip.SlavePath(), "--loop"}));
        ASSERT_TRUE(midBoard());
        run.Signal(SIGINT);
        EXPECT_FALSE(run.LineStarting("PASS").empty()) << run.seen;
        EXPECT_EQ(run.LineStarting("1 passed"), "1 passed, 0 failed, 0 skipped") << run.seen;
        EXPECT_EQ(run.Wait(), 0);
        EXPECT_EQ(chip.ReadFlash(0, image.size()), image);
    }
    Swap(chip, 0x44, false);
    const int before = chip.CommandCount(0x31);
    Child run(Cli(), Args({"--port", chip.SlavePath(), "--loop"}));
    ASSERT_TRUE(midBoard());
    run.Signal(SIGINT);
    ASSERT_FALSE(run.LineStarting("stopping after").empty()) << run.seen;
    run.Signal(SIGINT);
    EXPECT_NE(run.LineStarting("FAIL").find(": interrupted"), std::string::npos) << run.seen;
    EXPECT_EQ(run.Wait(), 130);
    EXPECT_LT(chip.CommandCount(0x31) - before, 64) << "stopped between blocks";

    // A service manager's TERM, twice: the same stop, told in its own words, and its own status.
    Swap(chip, 0x45, false);
    Child term(Cli(), Args({"--port", chip.SlavePath(), "--loop"}));
    ASSERT_TRUE(midBoard());
    term.Signal(SIGTERM);
    const std::string said = term.LineStarting("stopping after");
    EXPECT_EQ(said.find("Ctrl-C"), std::string::npos) << said;
    EXPECT_NE(said.find("TERM"), std::string::npos) << said;
    term.Signal(SIGTERM);
    EXPECT_NE(term.LineStarting("FAIL").find(": interrupted"), std::string::npos) << term.seen;
    EXPECT_EQ(term.Wait(), 143);
}

TEST_F(Production, LogLinesSurviveAKillMidBoard)
{
    vchip::VirtualChip chip;
    const std::string log = folder / "boards.log";
    auto run =
        std::make_unique<Child>(Cli(), Args({"--port", chip.SlavePath(), "--loop", "--log", log}));
    ASSERT_FALSE(run->LineStarting("PASS").empty()) << run->seen;
    Swap(chip, 0x21);
    ASSERT_FALSE(run->LineStarting("PASS").empty()) << run->seen;
    const int written = chip.CommandCount(0x31);
    Swap(chip, 0x22);
    ASSERT_TRUE(chip.WaitFor([&] { return chip.CommandCount(0x31) >= written + 3; }, 10s));
    run->Signal(SIGKILL);
    EXPECT_EQ(run->Wait(), 128 + SIGKILL);
    run.reset();

    // Another run appends after what the killed one left; the board it left halfway through a
    // command is put back in place first, once the killed run's last bytes have reached it (a
    // stray 0x7F after the reset would synchronise the fresh boot loader behind the next run's
    // back).
    const auto quietBy = std::chrono::steady_clock::now() + 10s;
    while (chip.PendingInput() > 0 && std::chrono::steady_clock::now() < quietBy)
        std::this_thread::yield();
    ASSERT_EQ(chip.PendingInput(), 0u);
    chip.PulseReset(true);
    Child again(Cli(), Args({"--port", chip.SlavePath(), "--log", log}));
    EXPECT_FALSE(again.LineStarting("PASS").empty()) << again.seen;
    EXPECT_EQ(again.Wait(), 0) << again.seen;

    std::vector<std::string> lines = ReadLines(log);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> uids;
    for (const std::string& line : lines) {
        nlohmann::json o = ParseLine(line);
        ASSERT_TRUE(o.is_object()) << line;
        for (const char* key : {"time", "port", "uid", "file", "sha256", "result", "duration"})
            EXPECT_TRUE(o.contains(key)) << key << " in " << line;
        EXPECT_EQ(o["result"], "pass");
        EXPECT_TRUE(o["failure"].is_null());
        EXPECT_EQ(o["file"], folder / "image.bin");
        uids.push_back(o["uid"]);
    }
    EXPECT_EQ(uids[2], uids[1].substr(0, 22) + "22") << "the board the kill interrupted";
}

TEST_F(Production, SerialPoolSurvivesAKillAndVoidsAFailedBoardsNumber)
{
    vchip::VirtualChip chip;
    const std::string log = folder / "boards.log";
    const std::vector<std::string> args =
        Args({"--port", chip.SlavePath(), "--loop", "--log", log, "--serial-at", "0x08003000",
              "--serial-start", "1000", "--serial-format", "ascii:6"});
    auto text = [](const char* s) { return Bytes(s, s + 6); };

    auto run = std::make_unique<Child>(Cli(), args);
    EXPECT_NE(run->LineStarting("PASS").find(" serial=1000 "), std::string::npos) << run->seen;
    EXPECT_EQ(FlashAt(chip, 0x3000, 6), text("001000"));
    run->Signal(SIGKILL);  // while it waits for the board to go
    EXPECT_EQ(run->Wait(), 128 + SIGKILL);

    Swap(chip, 0x31, false);
    // The pool exists now: it goes on from where it is without --serial-start.
    std::vector<std::string> resumed = args;
    resumed.erase(std::find(resumed.begin(), resumed.end(), "--serial-start"),
                  std::find(resumed.begin(), resumed.end(), "--serial-format"));
    run = std::make_unique<Child>(Cli(), resumed);
    EXPECT_NE(run->LineStarting("PASS").find(" serial=1001 "), std::string::npos) << run->seen;
    EXPECT_EQ(FlashAt(chip, 0x3000, 6), text("001001"));
    EXPECT_EQ(FlashAt(chip, 0, image.size()), image) << "the number and the image, one erase";

    // A board that fails after its number was reserved voids it; the next board gets the next.
    vchip::Fault nack;
    nack.command = 0x31;
    nack.address = 0x08000100;
    chip.AddFault(nack);
    Swap(chip, 0x32);
    EXPECT_FALSE(run->LineStarting("FAIL").empty()) << run->seen;
    Swap(chip, 0x33);
    EXPECT_NE(run->LineStarting("PASS").find(" serial=1003 "), std::string::npos) << run->seen;
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(), 1);

    std::vector<std::uint64_t> serials;
    for (const std::string& line : ReadLines(log))
        if (ParseLine(line)["result"] == "pass")
            serials.push_back(ParseLine(line)["serial"]);
    EXPECT_EQ(serials, (std::vector<std::uint64_t>{1000, 1001, 1003}));
    EXPECT_FALSE(std::filesystem::exists(log + ".serial")) << "no counter file beside the log";

    Child pools(Cli(), {"--json", "serials", "--db", folder / "records.db"});
    nlohmann::json pool = ParseLine(pools.Line());
    EXPECT_EQ(pool["next"], 1004) << pools.seen;
    EXPECT_EQ(pool["used"], 3);
    EXPECT_EQ(pool["void"], 1);
    EXPECT_EQ(pool["reserved"], 0);
    EXPECT_EQ(pools.Wait(), 0);
}

TEST_F(Production, RefusedBeforeAnythingIsSent)
{
    vchip::VirtualChip chip;
    WriteBytes(folder / "lock.txt", {'r', 'd', 'p', ' ', '=', ' ', '2', '\n'});
    WriteBytes(folder / "bad.txt", {'w', 'r', 'p', '=', 'x', '\n'});
    const std::string port = chip.SlavePath();
    struct Case {
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {{"--serial-start", "1"}, "needs --serial-at"},
        {{"--serial-at", "0x08000100", "--serial-start", "1"}, "inside"},
        {{"--serial-at", "0x08003000", "--serial-start", "100000", "--serial-format", "ascii:4"},
         "does not fit"},
        {{"--serial-at", "0x08003000"}, "does not exist: give --serial-start"},
        {{"--serial-at", "0x08003000", "--serial-start", "9", "--serial-end", "5"}, "lies before"},
        {{"--new-serial"}, "--new-serial needs --serial-at"},
        {{"--per-board", "true", "--per-board-timeout", "0"},
         "more than 0 seconds and at most 600"},
        {{"--per-board", "true", "--per-board-timeout", "601"},
         "more than 0 seconds and at most 600"},
        {{"--go", "--reset-after", "-r", "1"}, "give one"},
        {{"--log", "/dev/null"}, "not a regular file"},
        {{"--options-from", "/dev/zero"}, "not a regular file"},
        {{"--options-from", folder / "lock.txt"}, "--yes-lock-chip-forever"},
        {{"--options-from", folder / "bad.txt"}, "bad.txt:1: "},
        {{"--all-ports"}, "exclude each other"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.begin(), {"--port", port});
        Child run(Cli(), Args(extra));
        std::string output = run.Rest();
        EXPECT_EQ(run.Wait(), 2) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    EXPECT_TRUE(chip.Commands().empty());
    EXPECT_EQ(chip.SyncCount(), 0);
}

// The board's log line is worker_test's; here, the command's line and exit status.
TEST_F(Production, WithoutLoopABoardThatDoesNotAnswerFailsWithExitOne)
{
    vchip::VirtualChip chip;
    chip.PulseReset(false);  // its own program runs: the boot loader is deaf
    Child run(Cli(), Args({"--port", chip.SlavePath()}));
    std::string output = run.Rest();
    EXPECT_EQ(run.Wait(), 1) << output;
    EXPECT_NE(output.find("FAIL " + PortName(chip) + " uid=unknown no answer from the boot loader"),
              std::string::npos)
        << output;
}

// Both signals let the current board finish and be logged, as the first Ctrl-C does, but the exit
// code names the signal: 129 for SIGHUP and 143 for SIGTERM, even though the board passed.
TEST_F(Production, HangUpOrTermFinishesTheBoardUnderWayAndLogsIt)
{
    image = Pattern(16 * 1024, 3);
    WriteBytes(folder / "image.bin", image);
    for (int signo : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signo);
        vchip::VirtualChip chip;
        // A log per signal, so that each round can expect exactly one line.
        const std::string log = folder / ("log" + std::to_string(signo));
        const int writes = chip.CommandCount(0x31);
        Child run(Cli(), Args({"--port", chip.SlavePath(), "--loop", "--log", log}));
        ASSERT_TRUE(chip.WaitFor([&] { return chip.CommandCount(0x31) > writes; }, 10s));
        run.Signal(signo);  // a closed terminal, a dropped ssh session; or a TERM
        EXPECT_FALSE(run.LineStarting("PASS").empty()) << run.seen;
        EXPECT_EQ(run.Wait(), 128 + signo) << run.seen;
        EXPECT_EQ(chip.ReadFlash(0, image.size()), image);
        std::vector<std::string> lines = ReadLines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(ParseLine(lines[0])["result"], "pass");
    }
}

TEST_F(Production, ABoardThatLostItsPortBesideOneThatPassedExitsOne)
{
    vchip::VirtualChip good, pulled;
    const std::string goodName = PortName(good), pulledName = PortName(pulled);
    vchip::Fault vanish;
    vanish.kind = vchip::FaultKind::Vanish;
    vanish.command = 0x31;
    // The third write is the one at 0x08000000 + 2 * 0x100 = 0x08000200, the address expected in
    // the failure message.
    vanish.occurrence = 3;
    pulled.AddFault(vanish);
    Swap(pulled, 0x02, false);
    Child run(Cli(), Args({"--port", good.SlavePath(), "--port", pulled.SlavePath()}));
    std::string output = run.Rest();
    EXPECT_EQ(run.Wait(), 1) << output;
    EXPECT_NE(output.find("PASS " + goodName), std::string::npos) << output;
    EXPECT_NE(output.find("FAIL " + pulledName), std::string::npos) << output;
    EXPECT_NE(output.find(" write at 0x08000200: the port went away"), std::string::npos)
        << output;
    EXPECT_NE(output.find("1 passed, 1 failed, 0 skipped"), std::string::npos) << output;
}

TEST_F(Production, AFileNameThatIsNotUtf8IsLoggedEscaped)
{
    vchip::VirtualChip chip;
    const std::string file = folder / "fw-\xff.bin";
    WriteBytes(file, image);
    // A store of the test's own, never the user's.
    Child run(Cli(), {"--json", "program", file, "--port", chip.SlavePath(), "--log",
                      folder / "log", "--db", "sqlite:" + folder / "records.db"});
    std::string output = run.Rest();
    EXPECT_EQ(run.Wait(), 0) << output;
    EXPECT_NE(output.find("\"event\":\"board\""), std::string::npos) << output;
    std::vector<std::string> lines = ReadLines(folder / "log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseLine(lines[0])["file"], folder / "fw-\\xFF.bin");
}

}  // namespace
