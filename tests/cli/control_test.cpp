// The device information, the option bytes, protection, Go, and the reset lines.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "cli_rig.h"
#include "serial/serial.h"
#include "vchip/vchip.h"

namespace {

// These tests each start a virtual chip with StartChip and reach it through Cli, which runs the
// command line as a separate process on the chip's port. The fixture is built anew for each test,
// so option bytes or protection set in one do not reach the next.
class Control : public ChipTest {};

// Takes the last JSON line as the outcome, whatever events came before it. Empty output, or a last
// line with another event, gives a null value, so callers check is_object() before they look up
// fields.
nlohmann::json ResultOf(const CliRun& run)
{
    auto lines = JsonLines(run.out);
    if (lines.empty() || lines.back()["event"] != "result")
        return {};
    return lines.back();
}

TEST_F(Control, InfoInWordsAndAsJson)
{
    StartChip();
    CliRun text = Cli({"info"});
    ASSERT_EQ(text.exit, 0) << text.err;
    // The whole text is compared, so a changed column, wording or line order fails here. The
    // option bytes come as value and complement: AA with 55, and 16 with E9, add up to FF. The
    // flash range agrees with the sizes: 64 pages of 1 KiB from 0x08000000 end at 0x0800FFFF.
    EXPECT_EQ(text.out,
              "port:             " + Port() +
                  " at 115200 baud\n"
                  "boot loader:      version 3.1, commands 00 01 02 11 21 31 44 63 73 82 92\n"
                  "erase command:    Extended Erase (0x44)\n"
                  "product ID:       0x0440: up to 64 KiB, 1 KiB pages, one bank\n"
                  "read protection:  off\n"
                  "option bytes:     AA 55 16 E9 00 FF 00 FF FF 00 FF 00 FF 00 FF 00\n"
                  "  layout pair16 at 0x1FFFF800 to 0x1FFFF80F\n"
                  "  read protection:  level 0\n"
                  "  write protection: none\n"
                  "  watchdog:         software\n"
                  "  reset on STOP:    off\n"
                  "  reset on STANDBY: off\n"
                  "  nBoot1:           1 (BOOT0 high starts the system memory)\n"
                  "  VDDA monitor:     off\n"
                  "  user data 0:      0x00\n"
                  "  user data 1:      0x00\n"
                  "unique ID:        4B454C102030405060708090\n"
                  "flash size:       64 KiB\n"
                  "flash:            0x08000000 to 0x0800FFFF, 64 KiB: pages 0 to 63\n"
                  "free RAM:         0x20000800 to 0x20001FFF (for write --address and go)\n");

    nlohmann::json result = ResultOf(Cli({"--json", "info"}));
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["exit"], 0);
    const nlohmann::json& info = result["info"];
    EXPECT_EQ(info["productId"], "0x0440");
    EXPECT_EQ(info["pageSize"], 1024);
    EXPECT_EQ(info["uniqueId"], "4B454C102030405060708090");
    EXPECT_EQ(info["flashSizeKiB"], 64);
    EXPECT_EQ(info["readProtected"], false);
    EXPECT_EQ(info["options"]["rdp"], 0);
    EXPECT_EQ(info["options"]["iwdg"], "sw");
}

TEST_F(Control, OptionsSetChangesOnlyTheNamedFields)
{
    StartChip();
    CliRun set = Cli({"options", "set", "--data0", "0x5A", "--wrp", "0-1,15", "--iwdg", "hw",
                      "--stop-reset", "on"});
    ASSERT_EQ(set.exit, 0) << set.err;
    EXPECT_NE(set.out.find("read back equal"), std::string::npos) << set.out;

    nlohmann::json result = ResultOf(Cli({"--json", "options", "show"}));
    ASSERT_TRUE(result.is_object());
    const nlohmann::json& o = result["options"];
    // A protected sector clears its bit: sectors 0 and 1 turn FF into FC, and sector 15 clears bit
    // 7 of the second byte, which gives 7F. Data byte 0 becomes 5A with its complement A5, while
    // data byte 1, not named in the command, stays 00 FF.
    EXPECT_EQ(o["bytes"], "AA 55 15 EA 5A A5 00 FF FC 03 7F 80 FF 00 FF 00");
    EXPECT_EQ(o["consistent"], true);
    EXPECT_EQ(o["data0"], 0x5A);
    EXPECT_EQ(o["data1"], 0);
    EXPECT_EQ(o["wrp"], nlohmann::json({0, 1, 15}));
    EXPECT_EQ(o["iwdg"], "hw");
    EXPECT_EQ(o["stop-reset"], "on");
    EXPECT_EQ(o["standby-reset"], "off");
    EXPECT_EQ(o["boot1"], 1);
    EXPECT_EQ(o["rdp"], 0);
}

TEST_F(Control, LevelTwoNeedsItsOwnFlag)
{
    StartChip();
    // Without the second flag the request ends as a usage error, exit 2. The same chip then takes
    // the same request with the flag.
    CliRun refused = Cli({"options", "set", "--rdp", "2"});
    EXPECT_EQ(refused.exit, 2);
    CliRun locked = Cli({"options", "set", "--rdp", "2", "--yes-lock-chip-forever"});
    EXPECT_EQ(locked.exit, 0) << locked.err;
    EXPECT_NE(locked.out.find("  read protection:  level 2\n"), std::string::npos) << locked.out;
}

TEST_F(Control, WriteProtectionAndItsRelease)
{
    StartChip();
    CliRun protect = Cli({"protect", "--write", "0-1"});
    ASSERT_EQ(protect.exit, 0) << protect.err;
    EXPECT_EQ(protect.out, "write-protected sectors 0-1\n");
    EXPECT_NE(Cli({"info"}).out.find("  write protection: sectors 0-1\n"), std::string::npos);

    CliRun erase = Cli({"erase"});
    EXPECT_EQ(erase.exit, 1);
    EXPECT_NE(erase.err.find("erase refused: sectors 0-1 are write-protected"), std::string::npos)
        << erase.err;
    WriteFile(scratch.File("small.bin"), Pattern(16, 1));
    // With --erase none there is no erase to be refused first, so the write command itself reaches
    // protected sector 0 and the message carries the chip's NACK.
    CliRun write = Cli({"write", scratch.File("small.bin"), "--erase", "none"});
    EXPECT_EQ(write.exit, 1);
    EXPECT_NE(write.err.find("write failed at 0x08000000: the chip answered NACK (0x1F) (sectors "
                             "0-1 are write-protected"),
              std::string::npos)
        << write.err;

    // The same file goes in once the protection is lifted, this time with the default erase, so
    // both the erase and the write are shown to work again.
    ASSERT_EQ(Cli({"unprotect", "--write"}).exit, 0);
    EXPECT_EQ(Cli({"write", scratch.File("small.bin")}).exit, 0);
}

TEST_F(Control, ReadProtectionAndItsReleaseThatErasesTheFlash)
{
    // The chip starts with 4096 patterned bytes. On a chip that was blank from the start, the
    // comparison with an erased flash at the end would prove nothing.
    WriteFile(scratch.File("chip.bin"), Pattern(4096, 3));
    StartChip({"--load", scratch.File("chip.bin")});
    ASSERT_EQ(Cli({"protect", "--read"}).exit, 0);
    CliRun read = Cli({"read", scratch.File("out.bin")});
    EXPECT_EQ(read.exit, 1);
    EXPECT_NE(read.err.find("read refused: the chip is read-protected"), std::string::npos)
        << read.err;
    EXPECT_NE(Cli({"info"}).out.find("read protection:  on"), std::string::npos);

    CliRun unprotect = Cli({"unprotect", "--read"});
    ASSERT_EQ(unprotect.exit, 0) << unprotect.err;
    EXPECT_EQ(unprotect.err, "read unprotect erases the whole flash\n");
    EXPECT_EQ(unprotect.out, "read protection lifted; the flash was erased\n");
    // Dumped() stops the chip to get its flash, so it has to come after the last command.
    EXPECT_EQ(Dumped(), Erased(64 * 1024));
}

TEST_F(Control, GoStartsTheProgramAndTheBootLoaderIsGone)
{
    StartChip();
    CliRun go = Cli({"go", "0x08000100"});
    ASSERT_EQ(go.exit, 0) << go.err;
    EXPECT_EQ(go.out, "started the program at 0x08000100\n");
    // The program now runs in place of the boot loader, so nothing answers the connection and the
    // command ends with exit 3.
    EXPECT_EQ(Cli({"info"}).exit, 3);
}

// The reset lines reach no other process through a pseudo-terminal, so this runs the command line
// in the test's own process beside an in-process chip that sees them.
int RunInProcess(std::vector<std::string> args)
{
    // The pointers lead into `name` and into the strings of `args`, which is taken by value so
    // that they are writable and live until Main returns. The argument count is the bound of the
    // list.
    std::vector<char*> argv;
    std::string name = "kelbri-cli";
    argv.push_back(name.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    return cli::Main(static_cast<int>(argv.size()), argv.data());
}

TEST(ResetLines, RunAndBootDriveTheModesLines)
{
    vchip::Settings settings;
    settings.wiring =
        vchip::WiringForResetMode(2);  // DTR low resets, RTS low enters the boot loader
    vchip::VirtualChip chip(settings);
    const std::string port = chip.SlavePath();

    // The records are cleared before each command, so LineChanges holds the changes of that
    // command alone and can be compared as an exact sequence.
    chip.ClearRecords();
    EXPECT_EQ(RunInProcess({"-p", port, "-r", "dtr-low,rts-low", "reset", "--run"}), 0);
    // RTS goes high first, so the boot line is already inactive when DTR falls and rises again to
    // reset the chip. In the other order the chip could sample the boot line while it still asks
    // for the boot loader.
    EXPECT_EQ(chip.LineChanges(), (std::vector<int>{SETRTS, CLRDTR, SETDTR}));
    EXPECT_EQ(chip.State(), vchip::ChipState::UserProgram);

    chip.ClearRecords();
    EXPECT_EQ(RunInProcess({"-p", port, "-r", "2", "reset", "--boot"}), 0);
    // The mirror image: RTS is low before the DTR pulse and is released after it. "-r 2" and
    // "dtr-low,rts-low" name the same wiring, the one this chip was built with.
    EXPECT_EQ(chip.LineChanges(), (std::vector<int>{CLRRTS, CLRDTR, SETDTR, SETRTS}));
    // The boot loader needs some time after the reset before it awaits its first byte, so the
    // state is waited for and not read once.
    EXPECT_TRUE(chip.WaitFor([&] { return chip.State() == vchip::ChipState::AwaitingSync; }, 5s));

    // --reset-after: the command's own work, then the same lines as reset --run.
    chip.ClearRecords();
    EXPECT_EQ(RunInProcess({"-p", port, "-r", "dtr-low,rts-low", "--reset-after", "-q", "info"}),
              0);
    std::vector<int> lines = chip.LineChanges();
    // The command may drive the lines before its own work too, so the last three changes are what
    // counts. The size check comes first because end() - 3 on a shorter list would be out of
    // range.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<int>(lines.end() - 3, lines.end()),
              (std::vector<int>{SETRTS, CLRDTR, SETDTR}));
    EXPECT_EQ(chip.State(), vchip::ChipState::UserProgram);
}

// Every mode with a reset line: --boot always ends in the boot loader; --run ends in the program
// where the mode has a boot line, and where it has none the board's tied boot pin decides.
class ResetModes : public testing::TestWithParam<int> {};

TEST_P(ResetModes, RunAndBootEndWhereTheyShould)
{
    const int mode = GetParam();
    vchip::Settings settings;
    settings.wiring = vchip::WiringForResetMode(mode);
    vchip::VirtualChip chip(settings);
    const std::string m = std::to_string(mode);
    auto state = [&] { return chip.State(); };
    // Waits until the chip has left Starting, then returns the state it is in. After a timeout
    // that is still Starting, which fails the comparison at the caller.
    auto settled = [&] {
        chip.WaitFor([&] { return state() != vchip::ChipState::Starting; }, 5s);
        return state();
    };

    ASSERT_EQ(RunInProcess({"-q", "-p", chip.SlavePath(), "-r", m, "reset", "--run"}), 0);
    const bool bootLine = settings.wiring.bootLine != vchip::Line::None;
    // With no boot line the command cannot choose what starts, so even --run ends in the boot
    // loader on this wiring.
    EXPECT_EQ(settled(), bootLine ? vchip::ChipState::UserProgram : vchip::ChipState::AwaitingSync);
    // One reset per command: the count is 1 here and 2 after --boot. A command that pulsed the
    // line twice would end in the right state and still fail.
    EXPECT_EQ(chip.ResetCount(), 1);
    ASSERT_EQ(RunInProcess({"-q", "-p", chip.SlavePath(), "-r", m, "reset", "--boot"}), 0);
    EXPECT_EQ(settled(), vchip::ChipState::AwaitingSync);
    EXPECT_EQ(chip.ResetCount(), 2);
}

// Range leaves out its end, so the modes are 1 to 12, and the tests carry names such as Mode1 and
// Mode12.
INSTANTIATE_TEST_SUITE_P(Cli, ResetModes, testing::Range(1, 13),
                         [](const auto& row) { return "Mode" + std::to_string(row.param); });

}  // namespace

namespace {

// A product ID with letter digits, in the capitals of every other hexadecimal number.
TEST_F(Control, InfoShowsAProductIdWithLetterDigits)
{
    // The ID is given with three digits and shown with four, 0x044A. An unknown chip is no error
    // for info: it exits with 0 and reports what it could not learn.
    StartChip({"--chip-id", "0x44A"});
    CliRun text = Cli({"info"});
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find("\nproduct ID:       0x044A, unknown\n"), std::string::npos)
        << text.out;
    // No row knows it: nothing is read at addresses no row gives, and info says what is missing.
    EXPECT_EQ(text.out.find("option bytes:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nmissing:          unknown product ID 0x044A: no row of the chip "
                            "table knows it"),
              std::string::npos)
        << text.out;
    nlohmann::json result = ResultOf(Cli({"--json", "info"}));
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["info"]["productId"], "0x044A");
    EXPECT_EQ(result["info"]["known"], false);
}

// A pseudo-terminal carries no modem lines: the changes fail, and so does the command.
TEST_F(Control, LineChangesThePortRefusesAreExitThree)
{
    StartChip();
    // The expected text uses strerror, so it follows the system's own wording for ENOTTY. Standard
    // error is compared as a whole, which means no second message may follow the refusal.
    const std::string refused =
        "kelbri-cli: cannot drive DTR/RTS on " + Port() + ": " + std::strerror(ENOTTY) + "\n";
    const std::vector<std::vector<std::string>> cases = {
        {"-r", "1", "reset"},
        {"-r", "dtr-low,rts-high", "reset", "--boot"},
        {"-r", "1", "--reset-after", "-q", "info"},
        {"-r", "2", "-q", "erase", "--reset-after"},
    };
    for (const auto& args : cases) {
        CliRun run = Cli(args);
        EXPECT_EQ(run.exit, 3) << args.back();
        EXPECT_EQ(run.err, refused) << args.back();
        // Standard output must not claim a reset that did not take place.
        EXPECT_EQ(run.out.find("reset the chip"), std::string::npos) << run.out;
    }
}

// The boot loader answers the connection, then falls silent in the middle of a read.
TEST(SilentChip, AfterTheConnectionIsExitThree)
{
    // The fault sits 256 bytes into the flash, within the 1024 bytes asked for, so the connection
    // succeeds and the silence comes later. It is persistent, so a repeated read of that address
    // meets the same silence.
    vchip::VirtualChip chip;
    vchip::Fault silence;
    silence.kind = vchip::FaultKind::Silence;
    silence.command = CmdReadMemory;
    silence.address = 0x08000100;
    silence.persistent = true;
    chip.AddFault(silence);
    Scratch scratch;
    EXPECT_EQ(RunInProcess({"-q", "-p", chip.SlavePath(), "read", scratch.File("out.bin"),
                            "--length", "1024"}),
              3);
    // A read that broke off leaves no output file, so a partial one cannot be taken for the whole.
    EXPECT_FALSE(FileExists(scratch.File("out.bin")));
}

}  // namespace
