// IspLink against the virtual chip on a real pseudo-terminal: full blocks at every rate of the
// list, with the chip's thread keeping each byte's wire time at the rate the host set.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "vchip/vchip.h"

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
        EXPECT_TRUE(serial.Open(chip.SlavePath(), rate));
    }
    vchip::VirtualChip chip;
    SerialPort serial;
    IspLink link{serial};
};

class EveryRate : public ::testing::TestWithParam<unsigned> {};

}  // namespace

// The rate list of the program panel.
INSTANTIATE_TEST_SUITE_P(RateList, EveryRate,
                         ::testing::Values(600u, 1200u, 4800u, 9600u, 14400u, 19200u, 38400u,
                                           57600u, 76800u, 115200u, 128000u, 230400u, 256000u,
                                           460800u),
                         [](const auto& tested) { return std::to_string(tested.param); });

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
