// The in-memory line keeps the port's contract (flush before a write, at most 256 bytes a read,
// 257 cleared, waits that end on the first byte or the deadline) on a clock that only moves when
// someone waits, and the model behind it sees the host's opens, line changes and a pulled adapter
// as it would behind a pseudo-terminal.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "support/scripted_peer.h"
#include "vchip/memory/memory_chip.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned kRate = 115200;
const auto kByte = vchip::ByteTime(kRate);

struct Line : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(line.Open(kRate)); }
    vchip::MemoryLine line;
    std::uint8_t buf[600] = {};
};

}  // namespace

TEST_F(Line, ReadsTakeWhatHasArrivedAtMost256AndClear257)
{
    ScriptedPeer peer(line, {{1, Bytes(300, 0x5A)}});
    const std::uint8_t poke = 0x00;
    ASSERT_TRUE(line.WriteFrame(&poke, 1));
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    EXPECT_EQ(line.Read(buf), 0u) << "nothing has arrived yet";
    EXPECT_EQ(buf[256], 0);
    EXPECT_EQ(buf[257], 0xEE);
    line.Elapse(301 * kByte);
    EXPECT_EQ(line.Read(buf), 256u);
    EXPECT_EQ(line.Read(buf), 44u);
    EXPECT_EQ(line.Read(buf), 0u);
}

TEST_F(Line, AWaitEndsOnTheFirstByteOrExactlyAtItsDeadline)
{
    ScriptedPeer peer(line, {{1, {0x79, 0x31}, 7ms}});
    const std::uint8_t poke = 0x00;
    ASSERT_TRUE(line.WriteFrame(&poke, 1));
    const auto start = line.Now();
    EXPECT_EQ(line.ReadBy(buf, start + 1ms), 0u);
    EXPECT_EQ(line.Now(), start + 1ms);
    EXPECT_EQ(line.ReadBy(buf, start + 1s), 1u);
    EXPECT_EQ(line.Now(), start + kByte + 7ms + kByte);
    EXPECT_EQ(line.ReadBy(buf, start), 0u) << "a deadline gone by does not wait";
    EXPECT_EQ(line.ReadBy(buf, start + 1s), 1u);
    EXPECT_EQ(buf[0], 0x31);
    EXPECT_EQ(line.Now(), start + kByte + 7ms + 2 * kByte);
}

TEST_F(Line, AWriteDropsWhatCameUnaskedAndWhatHadNotBegunToGo)
{
    ScriptedPeer peer(line, {{0, {0x79, 0x79, 0x79}}, {4, {}}});
    line.Elapse(1ms);
    const Bytes first(100, 0xAA);
    ASSERT_TRUE(line.WriteFrame(first.data(), first.size()));
    line.Elapse(kByte / 2);  // the first byte is under way, the rest still waits
    const std::uint8_t second[3] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(line.WriteFrame(second, 3));
    EXPECT_EQ(line.ReadBy(buf, line.Now() + 10ms), 0u) << "the unasked ACKs were dropped";
    ASSERT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(peer.received[0], (Bytes{0xAA, 0x01, 0x02, 0x03}));
    EXPECT_TRUE(peer.extra.empty());
}

TEST(MemoryChip, TheModelSeesOpensAndLineChangesAndAPulledAdapter)
{
    vchip::Settings s;
    s.wiring = vchip::WiringForResetMode(DtrLowReset);
    vchip::MemoryChip chip(s);
    IspLink link;
    link.UseLine(&chip.Line());
    std::uint8_t reply[300];

    EXPECT_FALSE(link.Sync()) << "a line that is not open carries nothing";
    EXPECT_EQ(link.lastFailure.kind, LinkError::LineGone);
    ASSERT_TRUE(chip.Open(kRate));
    EXPECT_EQ(chip.HostOpenCount(), 1);
    EXPECT_EQ(link.ApplyResetMode(DtrLowReset), 1);
    EXPECT_EQ(chip.LineChanges(), (std::vector<int>{CLRDTR, SETDTR}));
    ASSERT_EQ(chip.ResetCount(), 1);
    EXPECT_EQ(chip.State(), vchip::ChipState::Starting);
    // The boot loader starts listening on the virtual clock; the sync attempts wait for it.
    ASSERT_TRUE(link.Sync());
    EXPECT_EQ(chip.SyncCount(), 1);

    chip.Vanish();
    EXPECT_FALSE(chip.PortPresent());
    const auto start = chip.Now();
    EXPECT_FALSE(link.GetId(reply));
    EXPECT_EQ(link.lastFailure.kind, LinkError::LineGone);
    EXPECT_EQ(chip.Now(), start) << "a pulled adapter ends every wait at once";
    EXPECT_FALSE(chip.Open(kRate));
    chip.ComeBack();
    ASSERT_TRUE(chip.Open(kRate));
    EXPECT_TRUE(link.GetId(reply)) << "the chip kept its state: still synchronised";
}
