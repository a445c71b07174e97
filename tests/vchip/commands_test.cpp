// The boot loader's commands as the host sees them: replies byte for byte, the memory map, the
// checks on every frame, erasing, Go and synchronisation.
#include "chip_fixture.h"

using namespace std::chrono_literals;
using vchip::ChipState;
using vchip::Outcome;

namespace {

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;

using Commands = ChipTest;

}  // namespace

TEST_F(Commands, IdentificationRepliesAreByteExact)
{
    std::uint8_t reply[2000] = {};
    ASSERT_TRUE(link.GetCommands(reply));
    // The second byte is a count less one: 0x0B announces 12 bytes, the version 0x31 and 11
    // command codes. With the two ACKs and the count itself that makes 15.
    EXPECT_EQ(Bytes(reply, reply + 15), (Bytes{0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                               0x44, 0x63, 0x73, 0x82, 0x92, 0x79}));
    ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0x31, 0x00, 0x00, 0x79}));
    ASSERT_TRUE(link.GetId(reply));
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0x01, 0x04, 0x40, 0x79}));

    // A second ID shows that the reply follows the chip's settings and is no constant. It goes out
    // high byte first, after a count of 0x01 for two bytes.
    vchip::Settings s = chip.GetSettings();
    s.chipId = 0x0410;
    chip.SetSettings(s);
    ASSERT_TRUE(link.GetId(reply));
    EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0x01, 0x04, 0x10, 0x79}));
    // Nothing follows a complete reply.
    EXPECT_TRUE(Collect(1, 30ms).empty());
}

TEST_F(Commands, ReadMemoryServesEveryArea)
{
    Bytes image = Pattern(vchip::kDefaultFlashSize, 5);
    chip.LoadFlash(image);
    vchip::UniqueId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    chip.SetUniqueId(id);
    struct Case {
        std::uint32_t address;
        int count;
        Bytes expected;
    } cases[] = {
        {0x08000000, 256, Bytes(image.begin(), image.begin() + 256)},
        {0x0800FF00, 256, Bytes(image.end() - 256, image.end())},
        {0x0800FFFF, 1, Bytes{image.back()}},
        {0x1FFFF800, 20,
         Bytes(vchip::kDefaultOptionBytes.begin(), vchip::kDefaultOptionBytes.end())},
        {0x1FFFF7AC, 12, Bytes(id.begin(), id.end())},
        {0x1FFFF7CC, 4, Bytes{0x40, 0x00, 0xFF, 0xFF}},
        {0x1FFFF7CE, 2, Bytes{0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        std::uint8_t dest[256] = {};
        ASSERT_TRUE(link.ReadMemory(c.address, c.count, dest));
        EXPECT_EQ(Bytes(dest, dest + c.count), c.expected);
        // The newest record belongs to the read just made, so the chip's own log must agree with
        // what the host asked for, not only the data.
        vchip::CommandRecord last = chip.Commands().back();
        EXPECT_EQ(last.code, 0x11);
        EXPECT_EQ(last.address, c.address);
        EXPECT_EQ(last.length, std::size_t(c.count));
        EXPECT_EQ(last.outcome, Outcome::Acked);
    }
}

// Several cases miss by a single byte: 256 bytes from 0x0800FF01 end one past the flash, and 9
// bytes from 0x1FFFF80C end one past the 20 option bytes. Others start exactly at the first
// address after an area.
TEST_F(Commands, AddressesOutsideTheMapAreRefused)
{
    std::uint8_t data[256] = {};
    struct Case {
        const char* what;
        std::uint8_t code;
        std::uint32_t address;
        int count;
    } cases[] = {
        {"below flash", 0x11, 0x07FFFFFF, 1},
        {"past flash", 0x11, 0x08010000, 1},
        {"block running past flash", 0x11, 0x0800FF01, 256},
        {"past the option bytes", 0x11, 0x1FFFF814, 1},
        {"option read running past them", 0x11, 0x1FFFF80C, 9},
        {"past the unique ID", 0x11, 0x1FFFF7B8, 1},
        {"RAM", 0x11, 0x20000000, 4},
        {"write to the unique ID", 0x31, 0x1FFFF7AC, 4},
        {"write to the flash size", 0x31, 0x1FFFF7CC, 4},
        {"write running past flash", 0x31, 0x0800FFF0, 32},
        {"Go to the option bytes", 0x21, 0x1FFFF800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Go case yields a placeholder here and gets its real result in the branch below.
        bool ok = c.code == 0x11   ? link.ReadMemory(c.address, c.count, data)
                  : c.code == 0x31 ? link.WriteMemory(c.address, c.count, data)
                                   : false;
        // 0xDE is the complement of 0x21, so the command byte itself is accepted and the refusal
        // can come only from the address frame.
        if (c.code == 0x21) {
            // Go has no address of the host's choosing; send its frames raw.
            ASSERT_EQ(Send({0x21, 0xDE}, 1), Bytes{ACK});
            ok = Send(Address(c.address), 1) == Bytes{ACK};
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(chip.Commands().back().outcome, Outcome::Nacked);
        // A refused command must not leave the parser in the middle of a frame; a GetId that works
        // right after shows that it did not.
        std::uint8_t reply[300];
        EXPECT_TRUE(link.GetId(reply)) << "the chip must be ready for the next command";
    }
    // The refused writes carried zeros, so even a partial write, such as the 16 bytes of the last
    // case that still lie inside the flash, would show up here.
    EXPECT_EQ(chip.Flash(), Bytes(vchip::kDefaultFlashSize, 0xFF));
}

TEST_F(Commands, ProgrammingOnlyClearsBits)
{
    // The four bytes cover the combinations of old and new bits. Programming ANDs them: F0 with 0F
    // gives 00, F0 with FF stays F0, 00 with FF stays 00, and FF with 5A gives 5A.
    chip.WriteFlash(0, {0xF0, 0xF0, 0x00, 0xFF});
    const std::uint8_t data[4] = {0x0F, 0xFF, 0xFF, 0x5A};
    ASSERT_TRUE(link.WriteMemory(0x08000000, 4, data));
    EXPECT_EQ(chip.ReadFlash(0, 4), (Bytes{0x00, 0xF0, 0x00, 0x5A}));
    vchip::CommandRecord last = chip.Commands().back();
    EXPECT_EQ(last.code, 0x31);
    EXPECT_EQ(last.length, 4u);
}

TEST_F(Commands, FramesWithAWrongCheckAreRefused)
{
    // A marker in the first part of the flash, which a mass erase that went through would wipe.
    chip.WriteFlash(0x100, {0x11, 0x22});
    // Each case: frames sent in order and what each must get; the last always gets NACK.
    struct Step {
        Bytes frame;
        std::uint8_t answer;
    };
    // Where the check itself is the fault, it is off by one bit: 01^12^34 is 27, but 26 is sent.
    // The page, bank and sector cases carry correct checksums (FF^FE is 01), so there the refusal
    // must come from the value: page 0x40, the bank code 0xFFFE or sector 0x10.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"command complement", {{{0x11, 0xEF}, NACK}}},
        {"unknown command", {{{0x03, 0xFC}, NACK}}},
        {"address checksum", {{{0x11, 0xEE}, ACK}, {{0x08, 0x00, 0x00, 0x00, 0x09}, NACK}}},
        {"count complement",
         {{{0x11, 0xEE}, ACK}, {Address(0x08000000), ACK}, {{0xFF, 0x01}, NACK}}},
        {"data checksum",
         {{{0x31, 0xCE}, ACK}, {Address(0x08000000), ACK}, {{0x01, 0x12, 0x34, 0x26}, NACK}}},
        {"mass erase checksum", {{{0x44, 0xBB}, ACK}, {{0xFF, 0xFF, 0x01}, NACK}}},
        {"page list checksum", {{{0x44, 0xBB}, ACK}, {{0x00, 0x00, 0x00, 0x00, 0x01}, NACK}}},
        {"page past the flash",
         {{{0x44, 0xBB}, ACK}, {WithChecksum({0x00, 0x00, 0x00, 0x40}), NACK}}},
        {"bank erase", {{{0x44, 0xBB}, ACK}, {{0xFF, 0xFE, 0x01}, NACK}}},
        {"write-protect sector past 15", {{{0x63, 0x9C}, ACK}, {WithChecksum({0x00, 0x10}), NACK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The steps stop the test at the first wrong answer, since later frames mean something
        // only if the earlier ones were taken.
        for (const Step& step : c.steps)
            ASSERT_EQ(Send(step.frame, 1), Bytes{step.answer});
        // The refusal is a single byte; anything more would be read as the answer to the next
        // command.
        EXPECT_TRUE(Collect(1, 20ms).empty());
        std::uint8_t reply[300];
        EXPECT_TRUE(link.GetId(reply));
    }
    // Nothing refused changed anything.
    EXPECT_EQ(chip.ReadFlash(0x100, 2), (Bytes{0x11, 0x22}));
    // The data checksum case aimed 0x12 at this address, so a chip that programmed before checking
    // would fail here.
    EXPECT_EQ(chip.ReadFlash(0, 1), Bytes{0xFF});
    EXPECT_EQ(chip.WriteProtectedSectors(), 0);
    EXPECT_EQ(chip.ResetCount(), 0);
    // A broken complement is no command at all; the rest were taken and refused.
    std::vector<vchip::CommandRecord> records = chip.Commands();
    // Ten cases ran and the first leaves no record, hence 9. The unknown command 0x03 counts
    // because its complement FC is right. The GetId calls in between were acknowledged and do not
    // match.
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(),
                      [](const vchip::CommandRecord& r) { return r.outcome == Outcome::Nacked; }),
        9);
}

TEST_F(Commands, GoLeavesTheBootLoaderUntilTheNextReset)
{
    ASSERT_TRUE(link.GoTo(vchip::kFlashBase));
    EXPECT_EQ(chip.Commands().back().address, 0x08000000u);
    // The chip changes state in its own time after acknowledging, so the test waits for the change
    // before it expects silence.
    ASSERT_TRUE(WaitForState(ChipState::UserProgram));
    EXPECT_FALSE(link.Sync());
    std::uint8_t reply[300];
    EXPECT_FALSE(link.GetId(reply));

    // The same calls that just failed must work again, which ties the silence to the running user
    // program and not to a broken line.
    chip.PulseReset();
    EXPECT_TRUE(link.Sync());
    EXPECT_TRUE(link.GetId(reply));
}

TEST(Synchronisation, ARepeatedSyncIsACommandByteUnlessSetToAck)
{
    for (bool ackRepeated : {false, true}) {
        SCOPED_TRACE(ackRepeated ? "answers ACK" : "classic");
        vchip::Settings s;
        s.ackRepeatedSync = ackRepeated;
        vchip::VirtualChip chip(s);
        SerialPort port;
        ASSERT_TRUE(port.Open(chip.SlavePath(), "115200"));
        // Sends single bytes past IspLink, so that no retry or clean-up of the host's hides what
        // the chip does. An empty result means that nothing came in time, so expected silence gets
        // a short wait and expected answers a long one.
        auto exchange = [&port](std::uint8_t byte, std::chrono::milliseconds within) {
            EXPECT_TRUE(port.Write(&byte, 1));
            std::uint8_t buffer[257];
            std::size_t n = port.ReadBy(buffer, Clock::now() + within);
            return Bytes(buffer, buffer + n);
        };
        ASSERT_EQ(exchange(0x7F, 5s), Bytes{ACK});
        if (ackRepeated) {
            EXPECT_EQ(exchange(0x7F, 5s), Bytes{ACK});
            EXPECT_EQ(chip.SyncCount(), 2);
        } else {
            // The chip now waits for the complement of command 0x7F, which the next 0x7F is not.
            EXPECT_EQ(exchange(0x7F, 30ms), Bytes{});
            // The complement would have been 0x80, so the pair 7F 7F is refused, and the sync
            // count stays at 1.
            EXPECT_EQ(exchange(0x7F, 5s), Bytes{NACK});
            EXPECT_EQ(chip.SyncCount(), 1);
        }
        // 0x02 and 0xFD form a complete GetId command. Silence after the first byte shows that the
        // chip holds no leftover byte to pair it with.
        EXPECT_EQ(exchange(0x02, 30ms), Bytes{});
        Bytes answer = exchange(0xFD, 5s);
        // A single read may return just part of the reply, so only its first byte is compared.
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], ACK) << "a clean command state afterwards";
    }
}

TEST(Synchronisation, BytesBeforeStartUpAreLostAndOnlySyncWakesTheBootLoader)
{
    vchip::Settings s;
    // Long enough for the state check and the 30 ms of silence below to fall within the start-up
    // time.
    s.timings.startup = std::chrono::milliseconds(200);
    vchip::VirtualChip chip(s);
    SerialPort port;
    ASSERT_TRUE(port.Open(chip.SlavePath(), "115200"));
    auto exchange = [&port](std::uint8_t byte, std::chrono::milliseconds within) {
        EXPECT_TRUE(port.Write(&byte, 1));
        std::uint8_t buffer[257];
        std::size_t n = port.ReadBy(buffer, Clock::now() + within);
        return Bytes(buffer, buffer + n);
    };
    chip.PulseReset();
    EXPECT_EQ(chip.State(), ChipState::Starting);
    EXPECT_EQ(exchange(0x7F, 30ms), Bytes{});
    ASSERT_TRUE(chip.WaitFor([&] { return chip.State() == ChipState::AwaitingSync; }, 5s));
    // None of these is 0x7F, so the chip must stay silent and keep waiting. 0x79 and 0xFF are
    // there as an ACK and an idle-looking byte.
    for (std::uint8_t noise : Bytes{0x00, 0x55, 0x79, 0xFF})
        EXPECT_EQ(exchange(noise, 20ms), Bytes{});
    EXPECT_EQ(exchange(0x7F, 5s), Bytes{ACK});
    EXPECT_EQ(chip.State(), ChipState::Synced);
    // One, not two: the 0x7F sent during start-up was dropped and not kept for later.
    EXPECT_EQ(chip.SyncCount(), 1);
}
