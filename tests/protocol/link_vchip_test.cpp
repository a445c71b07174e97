// IspLink against the virtual chip: full blocks at every rate of the list, synchronising twice
// without a reset, slow acknowledgements waited for and taken the moment they come, and windows
// no shorter than the boot loader's protocol allows.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "vchip/vchip.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = std::uint8_t(i * 29 + seed);
    return b;
}

struct LinkOnChip {
    explicit LinkOnChip(const vchip::Settings& settings = {}, const char* rate = "115200")
        : chip(settings)
    {
        EXPECT_TRUE(link.port.Open(chip.SlavePath(), rate, &owner));
    }
    vchip::VirtualChip chip;
    IspLink link;
    RecordingOwner owner;
};

class EveryRate : public ::testing::TestWithParam<unsigned> {};

}  // namespace

// The rate list of the program panel.
INSTANTIATE_TEST_SUITE_P(RateList, EveryRate,
                         ::testing::Values(600u, 1200u, 4800u, 9600u, 14400u, 19200u, 38400u,
                                           57600u, 76800u, 115200u, 128000u, 230400u, 256000u,
                                           460800u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_P(EveryRate, FullBlocksAreWrittenAndReadBack)
{
    unsigned rate = GetParam();
    LinkOnChip t({}, std::to_string(rate).c_str());
    EXPECT_EQ(t.chip.CurrentRate(), rate);
    ASSERT_TRUE(t.link.Sync());
    Bytes block = Pattern(256, rate & 0xFF);
    ASSERT_TRUE(t.link.WriteMemory(0x0800FF00, 256, block.data()));
    EXPECT_EQ(t.chip.ReadFlash(0xFF00, 256), block);
    std::uint8_t back[256] = {};
    ASSERT_TRUE(t.link.ReadMemory(0x0800FF00, 256, back));
    EXPECT_EQ(Bytes(back, back + 256), block);
}

TEST(SyncAgain, ASecondSyncWithoutResetSucceedsWhateverTheChipAnswers)
{
    for (bool ackRepeated : {false, true}) {
        SCOPED_TRACE(ackRepeated ? "chip answers ACK" : "chip reads it as a command");
        vchip::Settings s;
        s.ackRepeatedSync = ackRepeated;
        LinkOnChip t(s);
        ASSERT_TRUE(t.link.Sync());
        ASSERT_TRUE(t.link.Sync());
        ASSERT_TRUE(t.link.Sync());
        // Only the chip that answers ACK counted the later ones as synchronisations.
        EXPECT_EQ(t.chip.SyncCount(), ackRepeated ? 3 : 1);
        std::uint8_t reply[300];
        EXPECT_TRUE(t.link.GetId(reply)) << "the chip is left ready for a command";
        Bytes block = Pattern(256, 1);
        EXPECT_TRUE(t.link.WriteMemory(0x08000000, 256, block.data()));
    }
}

TEST(SyncAgain, AStrayZeroBeforeTheAnswerIsSkipped)
{
    LinkOnChip t;
    vchip::Fault noise;
    noise.kind = vchip::FaultKind::Noise;
    noise.command = vchip::kSyncCommand;
    noise.noise = {0x00};
    int id = t.chip.AddFault(noise);
    EXPECT_TRUE(t.link.SyncOnce());
    EXPECT_EQ(t.chip.FaultHits(id), 1);
    EXPECT_EQ(t.chip.SyncCount(), 1);
}

TEST(SlowAcknowledgements, AreWaitedForAndTakenTheMomentTheyCome)
{
    vchip::Settings s;
    s.timings.massErase = 1500ms;
    s.timings.optionRewrite = 700ms;
    LinkOnChip t(s);
    ASSERT_TRUE(t.link.Sync());
    struct Case {
        const char* what;
        std::function<bool()> run;
        std::chrono::milliseconds chipTime;
    } cases[] = {
        {"mass erase", [&] { return t.link.MassErase(); }, 1500ms},
        {"write unprotect", [&] { return t.link.Unprotect(0x73, 0x8C); }, 700ms},
        {"readout unprotect", [&] { return t.link.Unprotect(0x92, 0x6D); }, 2200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(t.link.Sync());
        auto start = Clock::now();
        EXPECT_TRUE(c.run());
        auto took = Clock::now() - start;
        EXPECT_GE(took, c.chipTime);
        EXPECT_LT(took, c.chipTime + 500ms);
    }

    // A refusal is final at once: a write-protected sector stops the mass erase.
    t.chip.SetWriteProtectedSectors(0x0001);
    ASSERT_TRUE(t.link.Sync());
    auto start = Clock::now();
    EXPECT_FALSE(t.link.MassErase());
    EXPECT_LT(Clock::now() - start, 80ms);
}

TEST(Windows, AcknowledgementsAndRepliesMayComeAsLateAsTheProtocolAllows)
{
    LinkOnChip t;
    t.chip.LoadFlash(Pattern(256, 3));
    ASSERT_TRUE(t.link.Sync());
    // Every acknowledgement of a Read Memory 60 ms late.
    for (int ack = 0; ack < 3; ++ack) {
        vchip::Fault late;
        late.kind = vchip::FaultKind::LateAck;
        late.command = 0x11;
        late.ack = ack;
        late.delay = 60ms;
        t.chip.AddFault(late);
    }
    std::uint8_t dest[256];
    ASSERT_TRUE(t.link.ReadMemory(0x08000000, 256, dest));
    EXPECT_EQ(Bytes(dest, dest + 256), Pattern(256, 3));

    // The closing ACK of Get, 60 ms behind the rest of its reply.
    vchip::Fault lateTail;
    lateTail.kind = vchip::FaultKind::LateAck;
    lateTail.command = 0x00;
    lateTail.ack = vchip::kLastAck;
    lateTail.delay = 60ms;
    t.chip.AddFault(lateTail);
    std::uint8_t reply[300] = {};
    ASSERT_TRUE(t.link.GetCommands(reply));
    EXPECT_EQ(reply[14], 0x79);
}
