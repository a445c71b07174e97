// Connect and device information, programming, erase and read-back over a virtual chip, driven
// through the panel as the operations see it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/addresses.h"
#include "operations/fake_panel.h"

namespace {

using namespace std::chrono_literals;
using vchip::Fault;
using vchip::FaultKind;

// What ReadDeviceInfo logs for an unprotected chip.
std::string InfoLog(const vchip::MemoryChip& chip)
{
    // Taken from the chip itself, so a row that changes the options or the ID gets a matching
    // text. The call below needs its leading ::, because this function hides the helper of the
    // same name.
    const auto options = chip.GetOptionBytes();
    const auto id = chip.GetUniqueId();
    return ::InfoLog(options, id);
}

// The term i >> 8 keeps 256-byte blocks apart: 13 * 256 is a multiple of 256, so without it each
// block would repeat the first. With it byte 0 is 1 and byte 256 is 2, and a block written to the
// wrong place shows up in a comparison.
std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 1 + (i >> 8));
    return data;
}

// Base of the fixtures here: a chip with default settings and a panel wired to it in reset mode 0.
// The chip must be declared before the panel, which keeps a reference to it and so has to be built
// after it and destroyed before it.
class Operation : public ::testing::Test {
protected:
    Operation() { panel.rateText = "921600"; }
    vchip::MemoryChip chip;
    FakePanel panel{chip};
};

// ---- Connect and device information -----------------------------------------------------------

TEST_F(Operation, DeviceInformationOfAnUnprotectedChip)
{
    ASSERT_TRUE(ops::Connect(panel));
    EXPECT_EQ(panel.log, InfoLog(chip));
    EXPECT_EQ(panel.fields.readProtected, 0);
    EXPECT_EQ(panel.fields.writeProtected, 0);
    EXPECT_TRUE(chip.LineChanges().empty());  // reset mode 0 touches no line
}

// One state of the chip and what Connect must make of it. The expected text is a function of the
// chip because it is worked out after `arrange` has changed it.
struct InfoCase {
    const char* name;
    std::function<void(vchip::MemoryChip&)> arrange;
    std::function<std::string(const vchip::MemoryChip&)> log;
    int readProtected;
    int writeProtected;
};
// Test lists show the row by its name.
void PrintTo(const InfoCase& row, std::ostream* out)
{
    *out << row.name;
}

class DeviceInfo : public Operation, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(DeviceInfo, ShowsWhatTheChipAnswers)
{
    GetParam().arrange(chip);
    // Neither 0 nor 1, so a 7 found afterwards proves that Connect left the field alone.
    panel.fields.writeProtected = 7;  // kept when the options cannot be read
    ASSERT_TRUE(ops::Connect(panel));
    EXPECT_EQ(panel.log, GetParam().log(chip));
    EXPECT_EQ(panel.fields.readProtected, GetParam().readProtected);
    EXPECT_EQ(panel.fields.writeProtected, GetParam().writeProtected);
}

// Rows that expect 7 are those where the option bytes cannot be read: read protection, an unknown
// chip ID and refused reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfo,
    ::testing::Values(
        InfoCase{
            "ReadProtected", [](auto& c) { c.SetReadProtection(vchip::ReadProtection::Level1); },
            [](auto&) {
                // Under read protection the log stops at the chip ID; the entries that need a
                // memory read are absent.
                return Entry("BootLoader版本：3.1") + Entry("芯片读保护") + Entry("芯片ID：0440");
            },
            1, 7},
        InfoCase{"OneSectorWriteProtected", [](auto& c) { c.SetWriteProtectedSectors(0x0001); },
                 [](auto& c) { return InfoLog(c); }, 0, 1},
        // An ID with letter digits: printed in capitals, four digits wide. No row of the chip
        // table knows it, so nothing is read at addresses that no row gives, and the write
        // protection stays unknown.
        InfoCase{"ChipIdWithLetterDigits",
                 [](auto& c) {
                     // The settings are copied, changed in one place and put back, so the rest of
                     // the chip stays as it was.
                     auto settings = c.GetSettings();
                     settings.chipId = 0x043C;
                     c.SetSettings(settings);
                 },
                 [](auto& c) {
                     // Starts from the full text of a known chip, swaps the ID, then cuts at the
                     // option line. What stands before that line is still expected.
                     std::string log = InfoLog(c);
                     const std::string id = "芯片ID：0440";
                     log.replace(log.find(id), id.size(), "芯片ID：043C");
                     return log.substr(0, log.find("Options : "));
                 },
                 0, 7},
        // Version byte 0x31 turned into 0x10 on the wire.
        InfoCase{
            "VersionOnePointZero",
            [](auto& c) {
                // The mask is XORed into the byte: 0x31 ^ 0x21 = 0x10, shown as 1.0. Byte 0 of the
                // reply is the first acknowledgement and byte 1 the length, which puts the version
                // at 2.
                c.AddFault(
                    {.kind = FaultKind::Corrupt, .command = 0x00, .byteIndex = 2, .mask = 0x21});
            },
            [](auto& c) {
                std::string log = InfoLog(c);
                return log.replace(log.find("3.1"), 3, "1.0");
            },
            0, 0},
        InfoCase{
            "GetWithoutItsClosingAck",
            [](auto& c) {
                // Byte 14 is the acknowledgement after the version at 2 and the eleven command
                // codes at 3 to 13. Inverting it spoils the end of the reply only.
                c.AddFault(
                    {.kind = FaultKind::Corrupt, .command = 0x00, .byteIndex = 14, .mask = 0xFF});
            },
            [](auto& c) {
                // The version entry comes first in the log, so cutting its length off the front
                // leaves the rest. A spoilt Get costs that one entry; Connect still goes on to the
                // ID and the options.
                std::string log = InfoLog(c);
                return log.substr(Entry("BootLoader版本：3.1").size());
            },
            0, 0},
        InfoCase{"ReadMemoryRefused",
                 [](auto& c) {
                     // Persistent, since the device information makes several reads and a single
                     // refusal would let the later ones through.
                     c.AddFault({.kind = FaultKind::Nack, .command = 0x11, .persistent = true});
                 },
                 [](auto&) { return Entry("BootLoader版本：3.1") + Entry("芯片ID：0440"); }, 0, 7}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(Operation, ConnectToASilentChipFails)
{
    // Persistent, so that a repeated sync attempt stays unanswered too.
    chip.AddFault({.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    EXPECT_FALSE(ops::Connect(panel));
    EXPECT_EQ(panel.log, Entry("连接失败"));
    // No command may follow a sync that got no answer.
    EXPECT_TRUE(chip.Commands().empty());
}

TEST_F(Operation, TimedAttemptLogsItsNumberThenSuccessAndTheInformation)
{
    panel.AppendOutput("", OutputClear);
    // Set directly in `fields`, where TryConnect looks. The check boxes go through `controls`
    // instead, which UpdateData copies over.
    panel.fields.connectAttempt = 3;
    ASSERT_TRUE(ops::TryConnect(panel));
    EXPECT_EQ(panel.log, "    开始连接 ... 3 ，" + Entry("成功") + InfoLog(chip));
}

// A catalogue is outside text: one whose printf texts carry other conversions than the source
// (a %s for a %d, a %n) is never handed to printf; one with the same conversions is used.
TEST_F(Operation, TranslatedFormatsAreUsedOnlyWithTheSourcesPlaceholders)
{
    // Three texts get a translation and any other comes back unchanged. Only the chip ID keeps its
    // source's conversion, so it alone may appear translated in the log.
    op_texts::SetTranslation([](const char* text) -> std::string {
        const std::string source = text;
        if (source == op_texts::kChipId)
            return "Chip ID: %04X";
        if (source == op_texts::kVersion)
            return "Boot loader %s.%s%n";
        // The source text takes a single number; given to printf, these eight %s would read
        // arguments that were never passed.
        if (source == op_texts::kConnectAttempt)
            return "Attempt %s%s%s%s%s%s%s%s ";
        return source;
    });
    panel.AppendOutput("", OutputClear);
    panel.fields.connectAttempt = 3;
    // The result is kept and asserted only after the translation is reset. A failing ASSERT leaves
    // the test at once, and the translation, being shared by the whole process, would then leak
    // into later tests.
    const bool connected = ops::TryConnect(panel);
    op_texts::SetTranslation(nullptr);
    ASSERT_TRUE(connected);
    std::string expected = "    开始连接 ... 3 ，" + Entry("成功") + InfoLog(chip);
    // The version and attempt texts stay as in the source; just the prefix of the chip ID changes.
    // Both find and strlen count bytes, so the multi-byte prefix is replaced whole and the digits
    // after it remain.
    const std::size_t chipId = expected.find("芯片ID：");
    ASSERT_NE(chipId, std::string::npos);
    expected.replace(chipId, std::strlen("芯片ID："), "Chip ID: ");
    EXPECT_EQ(panel.log, expected);

    struct Case {
        const char* source;
        const char* translation;
        const char* why;  // empty: usable
    };
    // The text around the conversions may change, as may the spacing before %%, but the
    // conversions must match in number, order and spelling. A lost zero flag (%4X for %04X), a
    // lone % at the end and a positional %1$d are each refused.
    const Case cases[] = {
        {"%08X: %02X -- %02X", "%08X -- %02X / %02X!", ""},
        {"%d%%", "%d %%", ""},
        {"%d.%d", "%d", "\"%d\" has the placeholders %d where \"%d.%d\" has %d %d"},
        {"%04X", "%4X", "has the placeholders %4X"},
        {"%s 已经存在", "%s exists %", "has the placeholders %s %"},
        {"%d", "%1$d", "has the placeholders %1$d"},
        {"no placeholder", "%s", "has the placeholders %s where \"no placeholder\" has none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.translation);
        // An empty result means the translation may be used. Otherwise it is the reason, of which
        // a row gives only the telling part.
        const std::string why = op_texts::PlaceholderMismatch(c.source, c.translation);
        if (*c.why == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// ---- Programming ------------------------------------------------------------------------------

struct ProgramRow {
    // One run of OnProgram: what is changed beforehand, the expected log and what must hold
    // afterwards.
    const char* name;
    // Runs after SetUp, so a row can undo any of the fixture's choices.
    std::function<void(vchip::MemoryChip&, FakePanel&)> arrange;
    std::function<std::string(const std::string& info)> log;  // info: the Connect texts
    // Returns void so that a row may use ASSERT_. A failed one leaves only the row's check, and
    // the lock checks after it still run.
    std::function<void(const vchip::MemoryChip&, const FakePanel&)> check;
};
// Test lists show the row by its name.
void PrintTo(const ProgramRow& row, std::ostream* out)
{
    *out << row.name;
}

// 600 bytes make two full blocks of 256 and a last one of 88, so a run writes three blocks and a
// short one is among them.
const std::vector<std::uint8_t> kImage = Pattern(600);

class Program : public Operation, public ::testing::WithParamInterface<ProgramRow> {
protected:
    void SetUp() override
    {
        // The other boxes are on by default: the row EveryBoxSet arranges nothing and still
        // expects flash, options and verify.
        panel.controls.runAfterProgramming = 1;
        panel.fileField = WriteTempFile("image.hex", MakeHex(kFlashAddress, kImage));
        panel.options.userData1 = 0x5A;
        panel.options.sectorProtect[2] = 0;
    }
};

TEST_P(Program, RunsItsStepsAndLogsThem)
{
    GetParam().arrange(chip, panel);
    // Must come after `arrange` and before the run. OnProgram rewrites the option bytes, so a text
    // made afterwards would show the new ones and not those that Connect logged.
    const std::string info = InfoLog(chip);
    ops::OnProgram(panel);
    // The four spaces are there even when the run stops before connecting, as in NoFileChosen.
    EXPECT_EQ(panel.log, "    " + GetParam().log(info));
    GetParam().check(chip, panel);
    // Every path that locked the panel unlocked it again.
    if (!panel.lockCalls.empty()) {
        EXPECT_TRUE(panel.lockCalls.back());
    }
    EXPECT_FALSE(panel.locked);
}

// Erased flash reads as 0xFF.
std::vector<std::uint8_t> Erased(std::size_t n)
{
    return std::vector<std::uint8_t>(n, 0xFF);
}

// `end` is the outcome of the programming step alone; the erase before it is taken as done. Rows
// with a failed or absent erase spell out their own text.
std::string FlashPhase(const std::string& end)
{
    return "擦除 ... " + Entry("完成") + "烧录Flash ... " + Entry(end);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Program,
    ::testing::Values(
        ProgramRow{"EveryBoxSet", [](auto&, auto&) {},
                   [](const std::string& connect) {
                       // A Go that works adds no line to the log. Only the chip's state, checked
                       // below, shows that the program was started.
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto& p) {
                       EXPECT_EQ(c.ReadFlash(0, 600), kImage);
                       EXPECT_EQ(c.ReadFlash(600, 1000), Erased(1000));
                       const auto want = EncodeOptionBytes(p.options);
                       EXPECT_EQ(c.GetOptionBytes(), vchip::OptionBytes(want));
                       EXPECT_EQ(c.State(), vchip::ChipState::UserProgram);
                       // The values are the `enable` argument, so this is one lock followed by one
                       // unlock.
                       EXPECT_EQ(p.lockCalls, (std::vector<bool>{false, true}));
                       // Erase, 3 blocks and the option block, each read back.
                       EXPECT_EQ(c.CommandCount(0x44), 1);
                       // Three blocks of the image and one of option bytes.
                       EXPECT_EQ(c.CommandCount(0x31), 4);
                       // The device information makes three reads; verifying the four written
                       // blocks makes the other four.
                       EXPECT_EQ(c.CommandCount(0x11), 3 + 4);
                   }},
        // Options go on without verify; the only reads are the device information's.
        ProgramRow{"OptionsWithoutVerify", [](auto&, auto& p) { p.controls.verify = 0; },
                   [](const std::string& connect) {
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto& p) {
                       EXPECT_EQ(c.ReadFlash(0, 600), kImage);
                       const auto want = EncodeOptionBytes(p.options);
                       EXPECT_EQ(c.GetOptionBytes(), vchip::OptionBytes(want));
                       const auto commands = c.Commands();
                       // The record is taken once, since both iterators must belong to the same
                       // sequence. Searching from the first write on leaves out the reads made
                       // while connecting.
                       const auto firstWrite = std::find_if(commands.begin(), commands.end(),
                                                            [](auto& r) { return r.code == 0x31; });
                       EXPECT_EQ(std::count_if(firstWrite, commands.end(),
                                               [](auto& r) { return r.code == 0x11; }),
                                 0);
                       EXPECT_EQ(c.CommandCount(0x31), 3 + 1);
                       EXPECT_EQ(c.CommandCount(0x11), 3);
                   }},
        ProgramRow{"NoAnswer",
                   [](auto& c, auto&) {
                       c.AddFault({.kind = FaultKind::Silence,
                                   .command = vchip::kSyncCommand,
                                   .persistent = true});
                   },
                   [](const std::string&) { return Entry("连接失败"); },
                   [](auto& c, auto& p) {
                       EXPECT_TRUE(c.Commands().empty());
                       // The panel is locked only after the chip has answered, so a failed
                       // connection has nothing to unlock.
                       EXPECT_TRUE(p.lockCalls.empty());
                   }},
        ProgramRow{"NoFileChosen", [](auto&, auto& p) { p.fileField.clear(); },
                   [](const std::string&) { return std::string(); },
                   [](auto& c, auto& p) {
                       ASSERT_EQ(p.owner.messages.size(), 1u);
                       EXPECT_EQ(p.owner.messages[0].text, "请先导入烧录文件");
                       // The file is asked for before the port is opened.
                       EXPECT_EQ(c.HostOpenCount(), 0);
                   }},
        ProgramRow{"WriteProtectedWithoutOptions",
                   [](auto& c, auto& p) {
                       c.SetWriteProtectedSectors(0x0001);
                       p.controls.programOptions = 0;
                   },
                   [](const std::string& connect) { return connect; },
                   [](auto& c, auto& p) {
                       // The refusal is a message box and not a log entry, which is why the log
                       // ends with the connect texts. The count is asserted first because the next
                       // line indexes the list.
                       ASSERT_EQ(p.owner.messages.size(), 1u);
                       EXPECT_EQ(p.owner.messages[0].text, "芯片写保护，不能单独编程FALSH");
                       EXPECT_EQ(c.CommandCount(0x44), 0);
                       // Lifting the protection would also change the option bytes, which the user
                       // did not ask for, so neither the unprotect nor the erase may go out.
                       EXPECT_EQ(c.CommandCount(0x73), 0);
                   }},
        ProgramRow{"WriteProtectedWithOptions",
                   [](auto& c, auto&) { c.SetWriteProtectedSectors(0x0001); },
                   [](const std::string& connect) {
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto&) {
                       // With the options box set the protection is lifted once, then erase and
                       // programming follow. The chip resets after an unprotect, yet the connect
                       // texts are expected only once.
                       EXPECT_EQ(c.CommandCount(0x73), 1);
                       EXPECT_EQ(c.ReadFlash(0, 600), kImage);
                   }},
        ProgramRow{"ReadProtected",
                   [](auto& c, auto&) {
                       // Old contents, so that the 0xFF bytes found behind the image prove that
                       // the unprotect wiped the flash.
                       c.LoadFlash(Pattern(0x10000));
                       c.SetReadProtection(vchip::ReadProtection::Level1);
                   },
                   [](const std::string&) {
                       // There is no erase line, because the programming step follows the
                       // unprotect directly.
                       return Entry("BootLoader版本：3.1") + Entry("芯片读保护") +
                              Entry("芯片ID：0440") + "烧录Flash ... " + Entry("完成") +
                              "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto&) {
                       EXPECT_EQ(c.CommandCount(0x92), 1);
                       EXPECT_EQ(c.CommandCount(0x44), 0);  // the unprotect erased the flash
                       EXPECT_EQ(c.ReadFlash(0, 600), kImage);
                       EXPECT_EQ(c.ReadFlash(600, 1000), Erased(1000));
                   }},
        ProgramRow{"EraseRefused",
                   [](auto& c, auto&) { c.AddFault({.kind = FaultKind::Nack, .command = 0x44}); },
                   [](const std::string& connect) { return connect + "擦除 ... " + Entry("失败"); },
                   [](auto& c, auto& p) {
                       // Nothing is written after a refused erase, and the panel is still
                       // unlocked.
                       EXPECT_EQ(c.CommandCount(0x31), 0);
                       EXPECT_EQ(p.lockCalls, (std::vector<bool>{false, true}));
                   }},
        ProgramRow{"BlockRefused",
                   [](auto& c, auto&) {
                       c.AddFault({.kind = FaultKind::Nack, .command = 0x31, .occurrence = 2});
                   },
                   [](const std::string& connect) { return connect + FlashPhase("失败"); },
                   [](auto& c, auto&) {
                       // The refused write is counted too, so 2 also means that the block was not
                       // sent again.
                       EXPECT_EQ(c.CommandCount(0x31), 2);  // no options phase
                       EXPECT_EQ(c.CommandCount(0x21), 0);  // no Go
                   }},
        ProgramRow{"VerifyDifferenceAtByte2OfBlock2",
                   [](auto& c, auto&) {
                       // The second block starts at offset 256, so its byte 2 is image byte 258,
                       // at 0x08000102. The write itself is acknowledged; only reading back can
                       // show the flipped bit.
                       c.AddFault({.kind = FaultKind::FlipOnProgram,
                                   .command = 0x31,
                                   .occurrence = 2,
                                   .byteIndex = 2,
                                   .mask = 0x80});
                   },
                   [](const std::string& connect) {
                       // The phase line gets its ending first, then the differing byte has an
                       // entry of its own. Byte 258 is (258 * 13 + 1 + 1) mod 256 = 0x1C, and with
                       // the top bit flipped it reads 0x9C.
                       return connect + FlashPhase("失败") +
                              Entry(ops::Format("地址08000102烧录错误：%02X(Write) -- %02X(Read) ",
                                                unsigned(kImage[258]),
                                                unsigned(kImage[258] ^ 0x80)));
                   },
                   [](auto& c, auto&) { EXPECT_EQ(c.CommandCount(0x21), 0); }},
        ProgramRow{"OptionBlockRefused",
                   [](auto& c, auto&) {
                       // The address limits the fault to the option block; the three flash writes
                       // before it pass.
                       c.AddFault({.kind = FaultKind::Nack,
                                   .command = 0x31,
                                   .address = vchip::kOptionBase});
                   },
                   [](const std::string& connect) {
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("失败");
                   },
                   [](auto& c, auto&) {
                       // A refused block leaves the old option bytes in place, and the program is
                       // not started.
                       EXPECT_EQ(c.GetOptionBytes(), vchip::kDefaultOptionBytes);
                       EXPECT_EQ(c.CommandCount(0x21), 0);
                   }},
        ProgramRow{"GoRefused",
                   [](auto& c, auto&) { c.AddFault({.kind = FaultKind::Nack, .command = 0x21}); },
                   [](const std::string& connect) {
                       // The finished phases keep their endings; the refused Go adds a failure of
                       // its own behind them.
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成") +
                              Entry("运行失败");
                   },
                   [](auto& c, auto&) { EXPECT_NE(c.State(), vchip::ChipState::UserProgram); }},
        ProgramRow{"OnlyAnEndOfFileRecord",
                   [](auto&, auto& p) { p.fileField = WriteTempFile("eof.hex", ":00000001FF\n"); },
                   [](const std::string& connect) {
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto&) {
                       // A file without data still has the flash erased and the phase reported as
                       // done, with no flash block sent.
                       EXPECT_EQ(c.CommandCount(0x31), 1);  // the option block only
                       EXPECT_EQ(c.ReadFlash(0, 0x10000), Erased(0x10000));
                   }},
        ProgramRow{"FirstRecordAt0x08000400",
                   [](auto&, auto& p) {
                       p.fileField =
                           WriteTempFile("late.hex", MakeHex(kFlashAddress + 0x400, kImage));
                   },
                   [](const std::string& connect) {
                       return connect + FlashPhase("完成") + "烧录Options ... " + Entry("完成");
                   },
                   [](auto& c, auto&) {
                       const auto commands = c.Commands();
                       auto write = std::find_if(commands.begin(), commands.end(),
                                                 [](auto& r) { return r.code == 0x31; });
                       // Checked before the iterator is used, which must not point past the end.
                       ASSERT_NE(write, commands.end());
                       // Writing starts at the file's first address instead of filling up from the
                       // flash base, and the 0x400 bytes before it stay erased.
                       EXPECT_EQ(write->address, kFlashAddress + 0x400);
                       EXPECT_EQ(c.ReadFlash(0x400, 600), kImage);
                       EXPECT_EQ(c.ReadFlash(0, 0x400), Erased(0x400));
                   }},
        ProgramRow{"NeitherFlashNorOptions",
                   [](auto&, auto& p) {
                       p.controls.programFlash = 0;
                       p.controls.programOptions = 0;
                   },
                   [](const std::string& connect) { return connect; },
                   [](auto& c, auto&) {
                       EXPECT_EQ(c.CommandCount(0x44), 0);
                       EXPECT_EQ(c.CommandCount(0x31), 0);
                       // The run box is set by the fixture and does not depend on the other two,
                       // so the program in flash is started without any write.
                       EXPECT_EQ(c.CommandCount(0x21), 1);
                   }},
        ProgramRow{"PermanentLockDeclined",
                   [](auto&, auto& p) {
                       // Level 2 cannot be taken back, so OnProgram asks first. Declining ends the
                       // run before the port is opened.
                       p.options.readProtection = 2;
                       p.owner.answers = {MessageAnswer::No};
                   },
                   [](const std::string&) { return std::string(); },
                   [](auto& c, auto& p) {
                       ASSERT_EQ(p.owner.messages.size(), 1u);
                       EXPECT_EQ(p.owner.messages[0].text, op_texts::kLevel2Warning);
                       // No is the preselected answer, so confirming the box without reading it
                       // does not lock the chip for good.
                       EXPECT_EQ(p.owner.messages[0].defaultAnswer, MessageAnswer::No);
                       EXPECT_EQ(c.HostOpenCount(), 0);
                   }}),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- Erase ------------------------------------------------------------------------------------

TEST_F(Operation, EraseAppendsItsLineAfterTheConnectTexts)
{
    // Without old contents the comparison with 0xFF below would prove nothing.
    chip.LoadFlash(Pattern(0x10000));
    panel.controls = PanelFields{0, 0, 0, 0};  // the erase goes out whatever the boxes say
    // Text already in the log must survive, as an erase adds to it and does not clear it.
    panel.AppendOutput("earlier", OutputInline);
    ops::OnEraseChip(panel);
    EXPECT_EQ(panel.log, "earlier" + InfoLog(chip) + "擦除 ... " + Entry("完成"));
    EXPECT_EQ(chip.Flash(), std::vector<std::uint8_t>(0x10000, 0xFF));
    EXPECT_EQ(panel.lockCalls, (std::vector<bool>{false, true}));
}

TEST_F(Operation, EraseIsSentToAProtectedChipToo)
{
    chip.SetWriteProtectedSectors(0x8000);
    ops::OnEraseChip(panel);
    EXPECT_EQ(panel.fields.writeProtected, 1);
    // Only the sending is checked. Unlike programming, the erase is neither refused nor preceded
    // by an unprotect.
    EXPECT_EQ(chip.CommandCount(0x44), 1);
}

TEST_F(Operation, EraseWithNoChipOnlySaysTheConnectionFailed)
{
    chip.AddFault({.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    ops::OnEraseChip(panel);
    EXPECT_EQ(panel.log, Entry("连接失败"));
    // The erase line is absent as well, since that phase begins only after a connection.
    EXPECT_EQ(chip.CommandCount(0x44), 0);
}

TEST_F(Operation, ASlowEraseIsWaitedForWithTheWindowLive)
{
    auto settings = chip.GetSettings();
    // Nearly the whole window that the line's 64 KiB give a mass erase.
    const auto slow = std::chrono::duration_cast<std::chrono::microseconds>(
        device::EraseWindow(64 * 1024, 1) - 100ms);
    // 100 ms short of the window: a wait that gives up early fails here, while a correct one gets
    // its answer in time.
    settings.timings.massErase = slow;
    chip.SetSettings(settings);
    const auto start = chip.Now();
    ops::OnEraseChip(panel);
    EXPECT_EQ(panel.log, InfoLog(chip) + "擦除 ... " + Entry("完成"));
    EXPECT_EQ(panel.jobs, 1);  // it waited on the worker
    // Measured on the chip's virtual clock, so the long erase costs hardly any real time.
    EXPECT_GE(chip.Now() - start, slow);
}

// ---- Read-back --------------------------------------------------------------------------------

TEST(SavePath, TheExtensionRuleIsASubstringTest)
{
    struct Case {
        const char* name;
        int filter;
        const char* expected;
    };
    // Filter 1 stands for .bin and 2 for .hex. The extension is added unless the name already has
    // it somewhere, in either case: a.bin.txt stays as it is, while dump.hex under filter 1
    // becomes dump.hex.bin.
    for (const Case& c :
         {Case{"dump", 1, "/d/dump.bin"}, Case{"DUMP.BIN", 1, "/d/DUMP.BIN"},
          Case{"dump.hex", 1, "/d/dump.hex.bin"}, Case{"a.bin.txt", 1, "/d/a.bin.txt"},
          Case{"image", 2, "/d/image.hex"}, Case{"image.HEX", 2, "/d/image.HEX"}}) {
        SaveChoice choice{std::string("/d/") + c.name, c.name, c.filter};
        EXPECT_EQ(ops::SavePathFor(choice), c.expected) << c.name;
    }
}

// A file that is missing gives an empty vector, so a save that never happened fails the comparison
// with the flash.
std::vector<std::uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReadBack : public Operation {
protected:
    void SetUp() override
    {
        chip.LoadFlash(Pattern(0x10000));
        // The helper returns the path of a file in a fresh folder; dropping the two characters
        // "/x" leaves the folder itself.
        folder = WriteTempFile("x", "");
        folder.resize(folder.size() - 2);
    }
    // The name goes in as typed, with or without an extension; SavePathFor completes it.
    SaveChoice Choice(const std::string& name, int filter)
    {
        return {folder + "/" + name, name, filter};
    }
    std::string folder;
};

TEST_F(ReadBack, SavesTheFlashAsBinAndAsHexAndShowsThePages)
{
    panel.saveAnswers = {Choice("dump", 1)};
    ops::OnReadFlash(panel);
    EXPECT_EQ(panel.log, InfoLog(chip) + "读FLASH ... " + Entry("完成"));
    EXPECT_EQ(FileBytes(folder + "/dump.bin"), chip.Flash());
    EXPECT_EQ(panel.saveFilters,
              std::vector<std::string>{"BIN Files (*bin)|*bin|HEX File (*hex)|*hex||"});
    const auto flash = chip.Flash();
    EXPECT_EQ(panel.pages[PageRead], RenderHexDump(FlashArea(flash.data(), 0x10000)));
    // The chip model has an option byte type of its own, so the bytes are copied into the one that
    // the report takes.
    OptionBytes options{};
    const auto chipOptions = chip.GetOptionBytes();
    std::copy(chipOptions.begin(), chipOptions.end(), options.begin());
    EXPECT_EQ(panel.pages[PageOptionRead], RenderOptionReport(options));

    panel.saveAnswers = {Choice("image", 2)};
    panel.controls.programOptions = 0;
    // Removes the page left by the first read, so that its absence below proves the second one did
    // not show it.
    panel.pages.erase(PageOptionRead);
    ops::OnReadFlash(panel);
    // The hex file is loaded again and compared as bytes, which leaves its record layout open.
    FlashImage image;
    ASSERT_TRUE(LoadHexFile(nullptr, folder + "/image.hex", image));
    EXPECT_EQ(std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.begin() + 0x10000),
              chip.Flash());
    EXPECT_EQ(panel.pages.count(PageOptionRead), 0u);
}

TEST_F(ReadBack, DeclinedOrCancelledSavesWriteNothingAndStillSayDone)
{
    const std::string existing = folder + "/keep.bin";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the read starts.
    std::ofstream(existing) << "old";
    // One answer for each of the two reads: the first picks an existing file and declines to
    // replace it, the second cancels the dialog.
    panel.saveAnswers = {Choice("keep.bin", 1), std::nullopt};
    panel.owner.answers = {MessageAnswer::No};
    ops::OnReadFlash(panel);
    ASSERT_EQ(panel.owner.messages.size(), 1u);
    EXPECT_EQ(panel.owner.messages[0].text, existing + " 已经存在，要替换它吗？");
    EXPECT_EQ(panel.owner.messages[0].caption, "文件覆盖询问");
    EXPECT_EQ(FileBytes(existing), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    panel.log.clear();
    ops::OnReadFlash(panel);
    EXPECT_EQ(panel.log, InfoLog(chip) + "读FLASH ... " + Entry("完成"));
    // One dialog per read: declining the replacement does not ask for another name.
    EXPECT_EQ(panel.saveFilters.size(), 2u);
}

TEST_F(ReadBack, TheReplaceQuestionKeepsALongPathWhole)
{
    // Grows in steps of 121 characters until the path has at least 600, while each folder name
    // stays within the usual limit of 255. A question built in a short fixed buffer would lose its
    // end.
    std::string deep = folder;
    while (deep.size() < 600)
        deep += "/" + std::string(120, 'd');
    std::filesystem::create_directories(deep);
    const std::string existing = deep + "/keep.bin";
    std::ofstream(existing) << "old";
    panel.saveAnswers = {SaveChoice{existing, "keep.bin", 1}};
    panel.owner.answers = {MessageAnswer::No};
    ops::OnReadFlash(panel);
    ASSERT_EQ(panel.owner.messages.size(), 1u);
    EXPECT_EQ(panel.owner.messages[0].text, existing + " 已经存在，要替换它吗？");
}

TEST_F(ReadBack, AFailedReadOffersNoSave)
{
    // Halfway through the 64 KiB: the device information and the first half are read before the
    // refusal.
    chip.AddFault({.kind = FaultKind::Nack, .command = 0x11, .address = kFlashAddress + 0x8000});
    ops::OnReadFlash(panel);
    EXPECT_EQ(panel.log, InfoLog(chip) + "读FLASH ... " + Entry("失败"));
    // A partial image is not offered for saving; the dialog is not even opened.
    EXPECT_TRUE(panel.saveFilters.empty());
    EXPECT_EQ(panel.lockCalls, (std::vector<bool>{false, true}));
}

}  // namespace

// On a chip of another line the window's erase, device information and option programming go by
// the session's row: Erase 0x43 on a 2.2 boot loader, the unique ID at that line's address, and
// a box instead of option bytes in a layout the dialog does not show.
TEST(OtherLines, TheWindowUsesTheSessionsRow)
{
    vchip::Settings settings = vchip::LineSettings(0x0410);
    // Twelve different bytes, so an ID read from the wrong address or in another order cannot
    // match.
    settings.uniqueId = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
    vchip::MemoryChip chip(settings);
    FakePanel panel{chip};
    panel.rateText = "921600";
    chip.LoadFlash(Pattern(128 * 1024));
    ops::OnEraseChip(panel);
    EXPECT_NE(panel.log.find("ID : 10 20 30 40 50 60 70 80 90 A0 B0 C0 "), std::string::npos)
        << panel.log;
    EXPECT_NE(panel.log.find("擦除 ... " + Entry("完成")), std::string::npos) << panel.log;
    EXPECT_EQ(chip.CommandCount(0x43), 1);
    EXPECT_EQ(chip.CommandCount(0x44), 0);
    // All 128 KiB are erased, twice the 64 KiB area that the window works with.
    EXPECT_EQ(chip.Flash(), std::vector<std::uint8_t>(128 * 1024, 0xFF));

    panel.controls.programFlash = 0;
    panel.controls.programOptions = 1;
    // Drops the commands of the erase run, so the count of writes below belongs to the option run
    // alone.
    chip.ClearRecords();
    ops::OnProgram(panel);
    ASSERT_EQ(panel.owner.messages.size(), 1u);
    EXPECT_EQ(panel.owner.messages[0].text,
              "此芯片的Options格式（pair16-a5）与选项对话框不同，不能在此编程Options");
    // The message takes the place of the write; no option byte is sent.
    EXPECT_EQ(chip.CommandCount(0x31), 0);
}

// The window's 64 KiB area begins where the flash of every chip line does.
TEST(OtherLines, TheWindowsAreaBeginsAtTheLinesFlashBase)
{
    // The window uses one fixed base for its area whichever chip is connected. A row added to the
    // table with another base would put that area at the wrong addresses, and the loop names that
    // row.
    EXPECT_EQ(static_cast<std::uint32_t>(FlashBase), device::CommonFlashBase());
    for (const device::ChipRow& row : device::ChipTable())
        EXPECT_EQ(row.flashBase, device::CommonFlashBase()) << device::ChipName(row);
}
