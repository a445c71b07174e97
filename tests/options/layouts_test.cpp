// The option-layout codecs: where read and write protection sit in each layout, and how the
// layouts modelled field by field encode a change. Expectations written from the layouts' text.
#include <gtest/gtest.h>

#include "options/options.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<std::uint32_t>;

const OptionCodec& Codec(std::string_view name)
{
    const OptionCodec* codec = FindOptionCodec(name);
    if (!codec)
        throw std::runtime_error("no codec");
    return *codec;
}

// 16 bytes of value/complement pairs: RDP `rdp`, WRP0..3 from `wrp` (a cleared bit protects).
Bytes Pairs(std::uint8_t rdp, std::uint32_t wrp = 0xFFFFFFFF)
{
    Bytes b(16);
    const std::uint8_t values[8] = {rdp,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    static_cast<std::uint8_t>(wrp),
                                    static_cast<std::uint8_t>(wrp >> 8),
                                    static_cast<std::uint8_t>(wrp >> 16),
                                    static_cast<std::uint8_t>(wrp >> 24)};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = values[i];
        b[2 * i + 1] = static_cast<std::uint8_t>(~values[i]);
    }
    return b;
}

TEST(Layouts, EveryLayoutHasItsShape)
{
    struct {
        const char* name;
        std::size_t size;
        std::size_t windows;
        bool writable;
    } cases[] = {
        {"pair16", 16, 1, true},           {"pair16-a5", 16, 1, true},
        {"sector16", 16, 1, true},         {"sector16-2bank", 32, 2, false},
        {"pair32-boot", 32, 1, false},     {"word32", 32, 1, false},
        {"word32-ext", 64, 2, false},      {"rec64", 40, 1, false},
        {"rec64-2bank", 80, 2, false},     {"rec64-sec", 48, 1, false},
        {"rec64-sec-2bank", 96, 2, false}, {"rec64-radio", 128, 1, false},
        {"rec32-area", 128, 1, false},     {"rec32-dualcore", 128, 1, false},
        {"registers", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OptionCodec& codec = Codec(c.name);
        EXPECT_EQ(codec.Size(), c.size);
        EXPECT_EQ(codec.Windows().size(), c.windows);
        EXPECT_EQ(codec.Writable(), c.writable);
    }
    EXPECT_EQ(FindOptionCodec("pair17"), nullptr);
    // The two windows of the two-bank sector layout are 64 KiB apart, never read across.
    EXPECT_EQ(Codec("sector16-2bank").Windows()[1].offset, 0x10000u);
}

TEST(Layouts, ReadProtectionLevelOfEachLayout)
{
    struct {
        const char* name;
        std::size_t at;  // the RDP byte
        std::uint8_t value;
        std::optional<int> level;
    } cases[] = {
        {"pair16", 0, 0xAA, 0},          {"pair16", 0, 0xCC, 2},      {"pair16", 0, 0x00, 1},
        {"pair16-a5", 0, 0xA5, 0},       {"pair16-a5", 0, 0xAA, 1},   {"pair16-a5", 0, 0xCC, 1},
        {"sector16", 1, 0xAA, 0},        {"sector16", 1, 0xCC, 2},    {"sector16", 1, 0x55, 1},
        {"sector16-2bank", 17, 0xCC, 2}, {"pair32-boot", 1, 0xAA, 0}, {"word32", 0, 0xCC, 2},
        {"word32-ext", 0, 0x00, 1},      {"rec64", 0, 0xAA, 0},       {"rec64-2bank", 0, 0xBB, 1},
        {"rec32-area", 0, 0xCC, 2},      {"rec64-radio", 0, 0xAA, 0}, {"rec64-sec", 0, 0xAA, 0},
        {"rec32-dualcore", 0, 0x12, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        const OptionCodec& codec = Codec(c.name);
        Bytes area(codec.Size(), 0xFF);
        area[c.at] = c.value;
        EXPECT_EQ(codec.ReadProtectionLevel(area), c.level);
    }
    EXPECT_EQ(Codec("registers").ReadProtectionLevel({}), std::nullopt);
}

TEST(Layouts, WriteProtectionWhereTheLayoutPlacesIt)
{
    EXPECT_EQ(Codec("pair16").ProtectedUnits(Pairs(0xAA, ~0x80000003u)), (Units{0, 1, 31}));
    EXPECT_EQ(Codec("pair16-a5").ProtectedUnits(Pairs(0xA5)), Units{});
    Bytes sector(16, 0xFF);
    sector[8] = 0xFE;  // sector 0
    sector[9] = 0x7B;  // sector 10; bit 15 is the protection mode, not a sector
    EXPECT_EQ(Codec("sector16").ProtectedUnits(sector), (Units{0, 10}));
    Bytes twoBanks(32, 0xFF);
    twoBanks[8] = 0xFD;       // the bank-2 block comes first: sector 13
    twoBanks[16 + 8] = 0xFB;  // sector 2
    EXPECT_EQ(Codec("sector16-2bank").ProtectedUnits(twoBanks), (Units{2, 13}));
    // Layouts whose write protection is not known for sure decode none.
    EXPECT_EQ(Codec("word32").ProtectedUnits(Bytes(32, 0)), std::nullopt);
    EXPECT_EQ(Codec("rec64").ProtectedUnits(Bytes(40, 0)), std::nullopt);
}

TEST(Layouts, EncodeChangesOnlyWhatItNames)
{
    std::string error;
    // pair16-a5: level 0 is A5, and every value keeps its complement.
    Bytes current = Pairs(0x00);
    current[4] = 0x12;
    current[5] = 0xED;
    OptionChange change;
    change.readProtection = 0;
    change.protectedUnits = Units{0, 9};
    auto next = Codec("pair16-a5").Encode(current, change, error);
    ASSERT_TRUE(next) << error;
    Bytes want = Pairs(0xA5, ~((1u << 0) | (1u << 9)));
    want[4] = 0x12;
    want[5] = 0xED;
    EXPECT_EQ(*next, want);
    change = {};
    change.readProtection = 2;
    EXPECT_FALSE(Codec("pair16-a5").Encode(current, change, error));
    EXPECT_EQ(error, "read protection level 0 or 1 (this layout has no level 2)");

    // sector16: RDP at +1, nWRP at +8/+9 with bit 15 kept, USER raw at +0, the rest untouched.
    Bytes sector(16, 0x33);
    sector[9] = 0x80;
    change = {};
    change.readProtection = 0;
    change.protectedUnits = Units{1, 11};
    change.fields = {{"user", 0xEC}};
    next = Codec("sector16").Encode(sector, change, error);
    ASSERT_TRUE(next) << error;
    Bytes sectorWant(16, 0x33);
    sectorWant[0] = 0xEC;
    sectorWant[1] = 0xAA;
    sectorWant[8] = 0xFD;
    sectorWant[9] = 0x80 | 0x77;
    EXPECT_EQ(*next, sectorWant);
    EXPECT_EQ(Codec("sector16").ProtectedUnits(*next), (Units{1, 11}));
    change = {};
    change.protectedUnits = Units{15};
    EXPECT_FALSE(Codec("sector16").Encode(sector, change, error));

    // A layout not modelled field by field encodes nothing.
    EXPECT_FALSE(Codec("word32").Encode(Bytes(32), {}, error));
    EXPECT_EQ(error, "layout word32 is not modelled field by field");
}

}  // namespace
