// Read and write protection: what they refuse, how the protection commands change them, and when
// written option bytes take hold.
#include "chip_fixture.h"

using namespace std::chrono_literals;
using vchip::ChipState;
using vchip::Outcome;
using vchip::ReadProtection;
using vchip::ResetCause;

namespace {

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;

using Protection = ChipTest;

}  // namespace

TEST_F(Protection, ReadProtectionRefusesEveryCommandThatTouchesTheFlash)
{
    chip.LoadFlash(Pattern(1024, 9));
    chip.SetReadProtection(ReadProtection::Level1);
    std::uint8_t data[256] = {};
    EXPECT_FALSE(link.ReadMemory(0x08000000, 16, data));
    EXPECT_FALSE(link.WriteMemory(0x08000000, 16, data));
    EXPECT_FALSE(link.MassErase());
    EXPECT_FALSE(link.GoTo(vchip::kFlashBase));
    // Refused at the command frame: no address was taken.
    for (const vchip::CommandRecord& r : chip.Commands()) {
        // Each record must show the refusal, so one command getting through would be caught even
        // if the link reported a failure.
        EXPECT_EQ(r.outcome, Outcome::Nacked) << int(r.code);
        EXPECT_FALSE(r.address);
    }
    EXPECT_EQ(chip.ReadFlash(0, 1024), Pattern(1024, 9));
    EXPECT_EQ(chip.State(), ChipState::Synced);

    std::uint8_t reply[300];
    // The commands that do not touch the flash still answer under Level 1.
    ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0x31, 0x01, 0x01, 0x79}));
    EXPECT_TRUE(link.GetCommands(reply));
    EXPECT_TRUE(link.GetId(reply));
}

TEST_F(Protection, ReadoutUnprotectErasesTheFlashAndRestarts)
{
    chip.LoadFlash(Pattern(vchip::kDefaultFlashSize, 1));
    chip.SetReadProtection(ReadProtection::Level1);
    // Clearing the records lets the reset count below start from zero.
    chip.ClearRecords();
    // The two arguments are the command code and its complement: 0x92 ^ 0x6D = 0xFF.
    ASSERT_TRUE(link.Unprotect(0x92, 0x6D));
    // The restart may come after the call has returned, so the test waits for it before looking at
    // the flash and the option bytes.
    ASSERT_TRUE(chip.WaitFor([&] { return chip.ResetCount() == 1; }, 5s));
    EXPECT_EQ(chip.Resets()[0].cause, ResetCause::Command);
    EXPECT_EQ(chip.Flash(), Bytes(vchip::kDefaultFlashSize, 0xFF));
    EXPECT_FALSE(chip.ReadProtected());
    vchip::OptionBytes options = chip.GetOptionBytes();
    // Option bytes are stored in pairs, a value and then its complement: 0xAA with 0x55 is Level
    // 0.
    EXPECT_EQ(options[0], 0xAA);
    EXPECT_EQ(options[1], 0x55);

    // The restart drops the synchronisation.
    std::uint8_t reply[300];
    EXPECT_FALSE(link.GetId(reply));
    ASSERT_TRUE(link.Sync());
    std::uint8_t data[16];
    EXPECT_TRUE(link.ReadMemory(0x08000000, 16, data));
}

TEST_F(Protection, ReadoutProtectTakesHoldAfterItsRestart)
{
    // Despite its name, Unprotect sends whichever command pair it is given; 0x82 with 0x7D is
    // Readout Protect.
    ASSERT_TRUE(link.Unprotect(0x82, 0x7D));
    ASSERT_TRUE(chip.WaitFor([&] { return chip.ResetCount() == 1; }, 5s));
    EXPECT_EQ(chip.ActiveReadProtection(), ReadProtection::Level1);
    ASSERT_TRUE(link.Sync());
    std::uint8_t reply[300];
    ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_EQ(reply[2], 0x01);
    EXPECT_EQ(reply[3], 0x01);
    EXPECT_FALSE(link.ReadMemory(0x08000000, 4, reply));
}

TEST_F(Protection, WriteProtectionGuardsItsSectorsOnly)
{
    chip.SetWriteProtectedSectors(0x0002);  // sector 1: 0x08001000-0x08001FFF
    const std::uint8_t data[4] = {1, 2, 3, 4};
    struct Case {
        std::uint32_t address;
        bool allowed;
    } writes[] = {
        {0x08000000, true},  {0x08000FFE, false},  // this one reaches into sector 1
        {0x08001000, false}, {0x08001FFC, false}, {0x08002000, true},
    };
    // A write is refused as a whole if any part of it lies in a protected sector: the one at
    // 0x08000FFE has two bytes in sector 0 and two in sector 1.
    for (const Case& c : writes)
        EXPECT_EQ(link.WriteMemory(c.address, 4, data), c.allowed) << std::hex << c.address;

    // Page 4 lies in sector 1, page 8 in sector 2.
    ASSERT_EQ(Send({0x44, 0xBB}, 1), Bytes{ACK});
    // The first two bytes are the count less one, here one page. Page 4 starts at 4 * 1024 =
    // 0x1000, the first byte of sector 1.
    EXPECT_EQ(Send(WithChecksum({0x00, 0x00, 0x00, 0x04}), 1), Bytes{NACK});
    ASSERT_EQ(Send({0x44, 0xBB}, 1), Bytes{ACK});
    EXPECT_EQ(Send(WithChecksum({0x00, 0x00, 0x00, 0x08}), 1), Bytes{ACK});
    EXPECT_FALSE(link.MassErase()) << "a protected sector stops the mass erase";
    // The bytes written at the start of sector 0 are still there, so the refused mass erase did
    // not clear even the unprotected sectors.
    EXPECT_EQ(chip.ReadFlash(0, 4), (Bytes{1, 2, 3, 4}));

    ASSERT_TRUE(link.Unprotect(0x73, 0x8C));
    ASSERT_TRUE(chip.WaitFor([&] { return chip.ResetCount() == 1; }, 5s));
    EXPECT_EQ(chip.WriteProtectedSectors(), 0);
    vchip::OptionBytes options = chip.GetOptionBytes();
    // Bytes 8 to 15 hold the write protection as four value and complement pairs. A set bit means
    // unprotected, so 0xFF in each value frees all the sectors.
    EXPECT_EQ(Bytes(options.begin() + 8, options.begin() + 16),
              (Bytes{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
    ASSERT_TRUE(link.Sync());
    EXPECT_TRUE(link.WriteMemory(0x08001000, 4, data));
    EXPECT_TRUE(link.MassErase());
}

TEST_F(Protection, WriteProtectCommandProtectsTheListedSectors)
{
    ASSERT_EQ(Send({0x63, 0x9C}, 1), Bytes{ACK});
    // Two sectors, 0 and 15.
    ASSERT_EQ(Send(WithChecksum({0x01, 0x00, 0x0F}), 1, 5s), Bytes{ACK});
    ASSERT_TRUE(chip.WaitFor([&] { return chip.ResetCount() == 1; }, 5s));
    EXPECT_EQ(chip.Resets()[0].cause, ResetCause::Command);
    // Bit n stands for sector n, so sectors 0 and 15 give 0x0001 | 0x8000.
    EXPECT_EQ(chip.WriteProtectedSectors(), 0x8001);
    vchip::OptionBytes options = chip.GetOptionBytes();
    // The stored mask is inverted: 0x8001 becomes 0x7FFE, kept low byte first as 0xFE and 0x7F,
    // each followed by its complement.
    EXPECT_EQ(Bytes(options.begin() + 8, options.begin() + 12), (Bytes{0xFE, 0x01, 0x7F, 0x80}));
}

TEST_F(Protection, WrittenOptionBytesReadBackAtOnceAndTakeHoldAtTheNextReset)
{
    // Level 1, sector 0 protected, user data 0x12.
    Bytes written = {0x00, 0xFF, 0x16, 0xE9, 0x12, 0xED, 0x00, 0xFF, 0xFE, 0x01,
                     0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x16, 0xE9};
    ASSERT_TRUE(link.WriteMemory(0x1FFFF800, 20, written.data()));
    std::uint8_t back[20];
    ASSERT_TRUE(link.ReadMemory(0x1FFFF800, 20, back));
    EXPECT_EQ(Bytes(back, back + 20), written);
    // Memory already reads back the new bytes, but the chip goes on obeying those loaded at the
    // last reset.
    EXPECT_FALSE(chip.ReadProtected());
    const std::uint8_t data[2] = {0xAB, 0xCD};
    EXPECT_TRUE(link.WriteMemory(0x08000000, 2, data)) << "not protected before the reset";

    chip.PulseReset();
    EXPECT_EQ(chip.ActiveReadProtection(), ReadProtection::Level1);
    // The stored 0xFE has bit 0 clear, which protects sector 0.
    EXPECT_EQ(chip.WriteProtectedSectors(), 0x0001);
}

TEST_F(Protection, LevelTwoLocksTheBootLoaderOut)
{
    vchip::OptionBytes options = vchip::kDefaultOptionBytes;
    // The level is held twice, at bytes 0 and 16, with the complements at 1 and 17. Both copies
    // are changed together so that they agree: 0xCC ^ 0x33 = 0xFF.
    options[0] = options[16] = 0xCC;
    options[1] = options[17] = 0x33;
    // With false the bytes are stored without taking effect, as the Level 0 check shows; the reset
    // below loads them.
    chip.SetOptionBytes(options, false);
    EXPECT_EQ(chip.ActiveReadProtection(), ReadProtection::Level0);
    chip.PulseReset(true);
    EXPECT_EQ(chip.State(), ChipState::Locked);
    // Even the reset pulsed with true does not reach the boot loader, so the sync that follows
    // gets no answer.
    EXPECT_FALSE(chip.Resets().back().bootLoader);
    EXPECT_FALSE(link.Sync());
}
