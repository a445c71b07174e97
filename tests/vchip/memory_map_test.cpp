// The memory map as the flash size and the product ID set it: the flash-size word, the addresses
// that reach the flash, page erase in the product's pages, the last write-protection sector, the
// 96-bit unique ID, and the settings that are refused.
#include <stdexcept>

#include "chip_fixture.h"

using namespace std::chrono_literals;
using vchip::Outcome;

namespace {

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;

struct MapCase {
    const char* name;
    std::uint16_t chipId;
    unsigned flashKiB;
    std::size_t pageSize;  // as the product's table has it, written out here
};

// Googletest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes, so it has to stay in the namespace of MapCase.
void PrintTo(const MapCase& c, std::ostream* out)
{
    *out << c.name;
}

// Whatever is not set here keeps its default, which is why one unique ID is expected for all the
// cases.
vchip::Settings SettingsOf(const MapCase& c)
{
    vchip::Settings s;
    s.chipId = c.chipId;
    s.flashKiB = c.flashKiB;
    return s;
}

class MemoryMap : public ChipTest, public ::testing::WithParamInterface<MapCase> {
protected:
    // GetParam() is static and googletest sets the parameter before it builds the fixture, so the
    // chip can be configured from it in the base initialiser.
    MemoryMap() : ChipTest(SettingsOf(GetParam())) {}

    std::size_t FlashBytes() const { return std::size_t{GetParam().flashKiB} * 1024; }
    std::size_t Pages() const { return FlashBytes() / GetParam().pageSize; }
    // The first address past the flash. An access may end here but not touch it: 16 KiB gives
    // kFlashBase + 0x4000.
    std::uint32_t End() const
    {
        return vchip::kFlashBase + static_cast<std::uint32_t>(FlashBytes());
    }

    // An Extended Erase of a page list, sent raw: IspLink has only the mass erase.
    std::uint8_t ErasePages(const std::vector<std::size_t>& pages)
    {
        EXPECT_EQ(Send({0x44, 0xBB}, 1), Bytes{ACK});
        // The frame opens with the page count less one, high byte first, so three pages send 0x00,
        // 0x02. With the high byte fixed at 0 the list must hold 1 to 256 pages; an empty one
        // would wrap to 0xFF.
        Bytes list = {0x00, static_cast<std::uint8_t>(pages.size() - 1)};
        for (std::size_t p : pages) {
            // Page numbers go high byte first. The largest case needs both bytes: its first page
            // past the end is 256, sent as 0x01, 0x00.
            list.push_back(static_cast<std::uint8_t>(p >> 8));
            list.push_back(static_cast<std::uint8_t>(p));
        }
        Bytes answer = Send(WithChecksum(list), 1, 5000ms);
        // 0 stands for no answer within the 5 s and differs from both ACK and NACK, so a silent
        // chip fails either expectation.
        return answer.empty() ? 0 : answer[0];
    }
};

}  // namespace

TEST_P(MemoryMap, AddressesFollowTheFlashSize)
{
    const MapCase& c = GetParam();
    std::uint8_t reply[300];
    ASSERT_TRUE(link.GetId(reply));
    // The comparison skips the leading ACK. 0x01 is the number of ID bytes less one, and the ID
    // follows high byte first: 0x0412 reads 0x01, 0x04, 0x12.
    EXPECT_EQ(Bytes(reply + 1, reply + 4),
              (Bytes{0x01, std::uint8_t(c.chipId >> 8), std::uint8_t(c.chipId)}));
    std::uint8_t word[4] = {};
    ASSERT_TRUE(link.ReadMemory(0x1FFFF7CC, 4, word));
    // The size in KiB is little-endian, unlike the product ID: 512 reads 0x00, 0x02.
    EXPECT_EQ(Bytes(word, word + 4),
              (Bytes{std::uint8_t(c.flashKiB), std::uint8_t(c.flashKiB >> 8), 0xFF, 0xFF}));
    std::uint8_t id[12] = {};
    ASSERT_TRUE(link.ReadMemory(0x1FFFF7AC, 12, id));
    EXPECT_EQ(Bytes(id, id + 12),
              (Bytes{0x4B, 0x45, 0x4C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90}));

    const Bytes block = Pattern(256, 3);
    std::uint8_t back[256] = {};
    EXPECT_TRUE(link.WriteMemory(End() - 256, 256, block.data()));
    EXPECT_TRUE(link.ReadMemory(End() - 256, 256, back));
    EXPECT_EQ(Bytes(back, back + 256), block);
    // ReadFlash takes an offset from the start of the flash, where the link takes an address.
    // Reading past the protocol shows that the block landed at the end of the array and not just
    // that it echoes back.
    EXPECT_EQ(chip.ReadFlash(static_cast<std::uint32_t>(FlashBytes() - 256), 256), block);
    EXPECT_EQ(chip.Flash().size(), FlashBytes());

    // The four refusals straddle the end: one byte at it, a read whose 256th byte is at it, a
    // write with four bytes inside and four outside, and a write wholly outside.
    EXPECT_FALSE(link.ReadMemory(End(), 1, back));
    EXPECT_FALSE(link.ReadMemory(End() - 255, 256, back));
    EXPECT_FALSE(link.WriteMemory(End() - 4, 8, block.data()));
    EXPECT_FALSE(link.WriteMemory(End(), 4, block.data()));
    // Sent raw to show which step refuses: the command frame is acknowledged, and the NACK answers
    // the address.
    ASSERT_EQ(Send({0x21, 0xDE}, 1), Bytes{ACK});
    EXPECT_EQ(Send(Address(End()), 1), Bytes{NACK}) << "Go past the flash";
}

TEST_P(MemoryMap, PagesFollowTheProductId)
{
    const std::size_t page = GetParam().pageSize;
    const std::size_t last = Pages() - 1;
    // Zeros make an erased page, all 0xFF, stand out. Page 1 is left between two erased ones, so a
    // wrong page size would spill into it or fall short.
    chip.LoadFlash(Bytes(FlashBytes(), 0x00));
    ASSERT_EQ(ErasePages({0, 2, last}), ACK);
    const Bytes flash = chip.Flash();
    for (std::size_t p = 0; p < Pages(); ++p) {
        const bool erased = p == 0 || p == 2 || p == last;
        ASSERT_EQ(Bytes(flash.begin() + long(p * page), flash.begin() + long((p + 1) * page)),
                  Bytes(page, erased ? 0xFF : 0x00))
            << "page " << p;
    }
    // For an erase the record's length counts pages, not bytes; the mass erase below records the
    // whole page count.
    EXPECT_EQ(chip.Commands().back().length, 3u);

    // Pages are numbered from 0, so Pages() is the first one that does not exist.
    EXPECT_EQ(ErasePages({Pages()}), NACK);
    EXPECT_EQ(chip.ReadFlash(static_cast<std::uint32_t>(page), 1), Bytes{0x00});

    ASSERT_TRUE(link.MassErase());
    EXPECT_EQ(chip.Flash(), Bytes(FlashBytes(), 0xFF));
    EXPECT_EQ(chip.Commands().back().length, Pages());
}

// Sectors 0 to 14 are 4 KiB; the last sector there is holds the rest of the flash.
TEST_P(MemoryMap, TheLastSectorTakesTheRestOfTheFlash)
{
    // 16 KiB gives 16383 / 4096 = sector 3 and 20 KiB gives sector 4, while 128 KiB would give 31
    // and is held at 15, the top bit of the 16-bit mask.
    const std::size_t lastSector = std::min<std::size_t>((FlashBytes() - 1) / 4096, 15);
    chip.SetWriteProtectedSectors(static_cast<std::uint16_t>(1u << lastSector));
    const std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(link.WriteMemory(End() - 4, 4, data));
    // The four bytes just below the protected sector stay writable, which pins down where it
    // starts: offset 12288 for 16 KiB.
    EXPECT_TRUE(
        link.WriteMemory(vchip::kFlashBase + std::uint32_t(lastSector * 4096) - 4, 4, data));
    EXPECT_FALSE(link.MassErase());
    EXPECT_EQ(ErasePages({Pages() - 1}), NACK);

    // A sector past the end of a small flash protects nothing, and keeps nothing from an erase.
    if (lastSector < 15) {
        // Sector 15 starts at 60 KiB, beyond the 16 and 20 KiB flashes that get here. The call
        // replaces the earlier mask, so the real last sector is open again.
        chip.SetWriteProtectedSectors(static_cast<std::uint16_t>(1u << 15));
        EXPECT_TRUE(link.WriteMemory(End() - 4, 4, data));
        EXPECT_TRUE(link.MassErase());
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, MemoryMap,
                         ::testing::Values(MapCase{"default", vchip::kDefaultChipId, 64, 1024},
                                           MapCase{"smallest", 0x0412, 16, 1024},
                                           MapCase{"1KiBPagesPast64KiB", 0x0410, 128, 1024},
                                           MapCase{"2KiBPages", 0x0414, 256, 2048},
                                           MapCase{"largest", 0x0448, 512, 2048},
                                           MapCase{"unknownIdHas1KiBPages", 0x0999, 20, 1024}),
                         [](const ::testing::TestParamInfo<MapCase>& tested) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(tested.param.name);
                         });

TEST(MemoryMapSettings, PageSizeOfEveryProductIdOfTheTable)
{
    using Ids = std::initializer_list<std::uint16_t>;
    for (std::uint16_t id : Ids{0x412, 0x410, 0x420, 0x440, 0x444, 0x445})
        EXPECT_EQ(vchip::PageSize(id), 1024u) << std::hex << id;
    for (std::uint16_t id : Ids{0x414, 0x418, 0x428, 0x430, 0x442, 0x448})
        EXPECT_EQ(vchip::PageSize(id), 2048u) << std::hex << id;
}

TEST(MemoryMapSettings, UnsoundSettingsAreRefusedAndChangesKeepTheFlash)
{
    struct Case {
        std::uint16_t chipId;
        unsigned flashKiB;
        const char* problem;  // part of it; empty: sound
    } cases[] = {
        {0x440, 15, "not within 16 to 512"},
        {0x440, 513, "not within 16 to 512"},
        {0x440, 0, "not within"},
        {0x414, 17, "2 KiB pages of product ID 0x414"},
        {0x440, 17, ""},
        {0x448, 512, ""},
        {0x412, 16, ""},
    };
    // The flash must be a whole number of pages: 17 KiB is refused for 0x414 with its 2 KiB pages
    // but accepted for 0x440, whose pages are 1 KiB.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chipId << " " << std::dec << c.flashKiB);
        vchip::Settings s;
        s.chipId = c.chipId;
        s.flashKiB = c.flashKiB;
        const std::string problem = vchip::SettingsProblem(s);
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_THROW(vchip::VirtualChip{s}, std::invalid_argument);
    }

    vchip::VirtualChip chip;
    chip.WriteFlash(0, {1, 2, 3});
    // Offset 0x8000 is the first byte beyond 32 KiB, so the later shrink to 32 KiB just cuts it
    // off.
    chip.WriteFlash(0x8000, {4});
    vchip::Settings s = chip.GetSettings();
    s.flashKiB = 600;
    // A refused change must leave the old settings in force, hence the size check that follows.
    EXPECT_THROW(chip.SetSettings(s), std::invalid_argument);
    EXPECT_EQ(chip.GetSettings().flashKiB, 64u);
    s.flashKiB = 128;
    chip.SetSettings(s);
    ASSERT_EQ(chip.Flash().size(), 128u * 1024);
    EXPECT_EQ(chip.ReadFlash(0, 4), (Bytes{1, 2, 3, 0xFF}));
    // The half gained by growing from 64 to 128 KiB comes up erased.
    EXPECT_EQ(chip.ReadFlash(0x10000, 0x10000), Bytes(0x10000, 0xFF));
    s.flashKiB = 32;
    chip.SetSettings(s);
    EXPECT_EQ(chip.Flash().size(), 32u * 1024);
    EXPECT_EQ(chip.ReadFlash(0, 3), (Bytes{1, 2, 3}));
    s.flashKiB = 64;
    chip.SetSettings(s);
    EXPECT_EQ(chip.ReadFlash(0x8000, 1), Bytes{0xFF}) << "cut off by the smaller flash";

    vchip::UniqueId id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB};
    chip.SetUniqueId(id);
    EXPECT_EQ(chip.GetSettings().uniqueId, id);
}
