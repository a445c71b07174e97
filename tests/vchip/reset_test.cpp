// Resets: the thirteen reset modes through the modem-line seam against the wiring each expects,
// wrong wiring, resets on open and mid-reply, and reopening the port.
#include <sys/wait.h>
#include <unistd.h>

#include "chip_fixture.h"

using namespace std::chrono_literals;
using vchip::ChipState;
using vchip::ResetCause;

namespace {

// The line operations of each mode, as the reset-mode table gives them (SETRTS 3, CLRRTS 4,
// SETDTR 5, CLRDTR 6).
const std::vector<int> kSequences[13] = {
    {},     {6, 5},       {4, 6, 5, 3}, {3, 6, 5, 4}, {5, 6},       {4, 5, 6, 3}, {3, 5, 6, 4},
    {4, 3}, {6, 4, 3, 5}, {5, 4, 3, 6}, {3, 4},       {6, 3, 4, 5}, {5, 3, 4, 6},
};

// A chip wired for `wiringMode`, synchronised and then sent off to its user program, so that only a
// reset can bring the boot loader back.
struct WiredChip {
    explicit WiredChip(int wiringMode)
        : chip([wiringMode] {
              vchip::Settings s;
              s.wiring = vchip::WiringForResetMode(wiringMode);
              return s;
          }())
    {
        EXPECT_TRUE(serial.Open(chip.SlavePath(), "115200"));
        EXPECT_TRUE(link.Sync());
        EXPECT_TRUE(link.GoTo(vchip::kFlashBase));
        EXPECT_TRUE(chip.WaitFor([&] { return chip.State() == ChipState::UserProgram; }, 5s));
        chip.ClearRecords();
    }
    vchip::VirtualChip chip;
    SerialPort serial;
    IspLink link{serial};
};

}  // namespace

TEST(ResetModes, EachModeResetsTheBoardWiredForIt)
{
    for (int mode = 0; mode < 13; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        WiredChip board(mode);
        board.serial.ApplyResetMode(mode);
        EXPECT_EQ(board.chip.LineChanges(), kSequences[mode]);
        std::vector<vchip::ResetRecord> resets = board.chip.Resets();
        if (mode == 0) {
            EXPECT_TRUE(resets.empty());
            EXPECT_EQ(board.chip.State(), ChipState::UserProgram);
            continue;
        }
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0].cause, ResetCause::Line);
        EXPECT_TRUE(resets[0].bootLoader);
        EXPECT_TRUE(board.link.Sync());
        EXPECT_EQ(board.chip.State(), ChipState::Synced);
    }
}

TEST(ResetModes, AModeThatDoesNotFitTheWiringMisses)
{
    enum Expect { NoReset, UserProgram, HeldInReset, BootLoader };
    struct Case {
        int wiring;
        int mode;
        Expect expect;
    } cases[] = {
        {2, 3, UserProgram},  // boot line driven to the wrong level
        {9, 8, UserProgram},
        {1, 7, NoReset},  // the other line
        {12, 4, NoReset},
        {1, 4, HeldInReset},  // opposite polarity: the sequence ends with the line at reset level
        {10, 7, HeldInReset},
        {10, 12, BootLoader},  // boot pin tied: any boot line level will do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wiring " << c.wiring << ", mode " << c.mode);
        WiredChip board(c.wiring);
        board.serial.ApplyResetMode(c.mode);
        std::vector<vchip::ResetRecord> resets = board.chip.Resets();
        switch (c.expect) {
        case NoReset:
            EXPECT_TRUE(resets.empty());
            EXPECT_EQ(board.chip.State(), ChipState::UserProgram);
            break;
        case UserProgram:
            ASSERT_EQ(resets.size(), 1u);
            EXPECT_FALSE(resets[0].bootLoader);
            EXPECT_FALSE(board.link.Sync());
            break;
        case HeldInReset:
            EXPECT_EQ(board.chip.State(), ChipState::InReset);
            EXPECT_FALSE(board.link.Sync());
            break;
        case BootLoader:
            ASSERT_EQ(resets.size(), 1u);
            EXPECT_TRUE(board.link.Sync());
            break;
        }
    }
}

TEST(ResetModes, LinesOfAnotherPortDoNotReachTheChip)
{
    vchip::VirtualChip watched;
    WiredChip board(1);
    board.serial.ApplyResetMode(1);
    EXPECT_EQ(board.chip.ResetCount(), 1);
    EXPECT_TRUE(watched.LineChanges().empty());
    EXPECT_EQ(watched.ResetCount(), 0);
}

TEST(ResetOnOpen, OnlyBoardsThatResetOnOpenRestartWhenTheHostOpens)
{
    for (bool resetOnOpen : {false, true}) {
        SCOPED_TRACE(resetOnOpen ? "resets on open" : "plain");
        vchip::Settings s;
        s.resetOnOpen = resetOnOpen;
        vchip::VirtualChip chip(s);
        chip.PulseReset(false);
        chip.ClearRecords();
        SerialPort port;
        for (int open = 1; open <= 2; ++open) {
            ASSERT_TRUE(port.Open(chip.SlavePath(), "115200"));
            ASSERT_TRUE(chip.WaitFor([&] { return chip.HostOpenCount() == open; }, 5s));
        }
        std::vector<vchip::ResetRecord> resets = chip.Resets();
        if (!resetOnOpen) {
            EXPECT_TRUE(resets.empty());
            continue;
        }
        ASSERT_EQ(resets.size(), 2u);
        EXPECT_EQ(resets[0].cause, ResetCause::PortOpen);
        EXPECT_TRUE(resets[0].bootLoader);
    }
}

TEST(ResetMidReply, AResetStopsTheReplyThatIsStillGoingOut)
{
    vchip::VirtualChip chip;
    chip.LoadFlash(Pattern(256, 1));
    SerialPort serial;
    IspLink link{serial};
    ASSERT_TRUE(serial.Open(chip.SlavePath(), "9600"));
    ASSERT_TRUE(link.Sync());
    auto send = [&](const Bytes& frame) { ASSERT_TRUE(serial.Write(frame.data(), frame.size())); };
    std::uint8_t buffer[257];
    send({0x11, 0xEE});
    ASSERT_EQ(serial.ReadUntilAck(buffer, kAck, kNack), 1u);
    send(Address(0x08000000));
    ASSERT_EQ(serial.ReadUntilAck(buffer, kAck, kNack), 1u);
    send({0xFF, 0x00});
    // 257 bytes take 294 ms at 9600 baud; reset once the first have come.
    std::size_t got = serial.ReadBy(buffer, Clock::now() + 5s);
    ASSERT_GT(got, 0u);
    chip.PulseReset();
    auto deadline = Clock::now() + 500ms;
    while (std::size_t n = serial.ReadBy(buffer, deadline))
        got += n;
    EXPECT_LT(got, 100u);
    EXPECT_EQ(chip.Commands().back().outcome, vchip::Outcome::Abandoned);
}

TEST(Reopen, AUserOtherThanRootOpensThePortAgainAndAgain)
{
    auto body = [] {
        vchip::VirtualChip chip;
        SerialPort serial;
        IspLink link{serial};
        for (int i = 0; i < 5; ++i) {
            if (!serial.Open(chip.SlavePath(), "115200") || !link.Sync())
                return false;
            serial.Close();
        }
        return true;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(body());
        return;
    }
    // Root passes every exclusive check; the rule has to hold for everyone else.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
