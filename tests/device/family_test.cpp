// What the core knows of the chip family: pages, flash size, protected sectors.
#include <gtest/gtest.h>

#include "device/device.h"

using device::PagesTouched;
using Pages = std::vector<std::uint16_t>;

TEST(Family, PageSizeByProductId)
{
    using Ids = std::initializer_list<std::uint16_t>;
    for (std::uint16_t id : Ids{0x412, 0x410, 0x420, 0x440, 0x444, 0x445})
        EXPECT_EQ(device::PageSize(id), 1024u) << std::hex << id;
    for (std::uint16_t id : Ids{0x414, 0x418, 0x428, 0x430, 0x442, 0x448})
        EXPECT_EQ(device::PageSize(id), 2048u) << std::hex << id;
    for (std::uint16_t id : Ids{0x000, 0x411, 0x413, 0x441, 0x449, 0xFFFF})
        EXPECT_EQ(device::PageSize(id), std::nullopt) << std::hex << id;
}

TEST(Family, FlashSizeFromItsWord)
{
    // The first two bytes hold the size in KiB, low byte first: 0x40, 0x00 is 64.
    EXPECT_EQ(device::FlashSize({0x40, 0x00, 0xFF, 0xFF}), 64u * 1024);
    EXPECT_EQ(device::FlashSize({0x00, 0x02, 0x00, 0x00}), 512u * 1024);  // little-endian
    EXPECT_EQ(device::FlashSize({0x10, 0x00, 0x12, 0x34}), 16u * 1024);   // high half ignored
    // A count of 0xFFFF or 0 means no size. In the second of these rows the 0x40 lies in the
    // ignored high half, so the count is still 0.
    EXPECT_EQ(device::FlashSize({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt);
    EXPECT_EQ(device::FlashSize({0x00, 0x00, 0x40, 0x00}), std::nullopt);
}

TEST(Family, PagesTouchedByARange)
{
    constexpr std::uint32_t base = kFlashAddress;
    // Pages are numbered from the flash base, and the last byte decides the last page: 0x400 +
    // 0x801 ends at offset 0xC00, which is page 1 of 2 KiB. An empty range gives an empty list,
    // while a range that cannot be mapped gives nullopt.
    struct {
        std::uint32_t address;
        std::uint64_t length;
        std::uint32_t pageSize;
        std::optional<Pages> want;
    } cases[] = {
        {base, 1, 1024, Pages{0}},
        {base + 1023, 2, 1024, Pages{0, 1}},  // straddles a boundary
        {base + 0x400, 0x800, 1024, Pages{1, 2}},
        {base + 0x400, 0x801, 2048, Pages{0, 1}},
        {base + 0xFC00, 0x400, 1024, Pages{63}},
        {base + 0x100, 0, 1024, Pages{}},
        {base - 1, 16, 1024, std::nullopt},                 // below the flash
        {base, 16, 0, std::nullopt},                        // no page size
        {base, 0x10000ull * 1024 + 1, 1024, std::nullopt},  // more pages than can be numbered
    };
    for (const auto& c : cases)
        EXPECT_EQ(PagesTouched(c.address, c.length, c.pageSize), c.want)
            << std::hex << c.address << " +" << c.length << " /" << c.pageSize;
}

TEST(Family, ProtectedSectorsFromTheOptionBytes)
{
    device::OptionRecord options;
    options.fill(0xFF);
    EXPECT_EQ(device::ProtectedSectors(options), 0u);
    // A cleared bit means protected: 0xFE clears bit 0, sector 0. Byte 10 carries sectors 8 to 15,
    // so 0x7F there gives 0x8000.
    options[8] = 0xFE;
    EXPECT_EQ(device::ProtectedSectors(options), 0x0001u);
    options[8] = 0xFF;
    options[10] = 0x7F;
    EXPECT_EQ(device::ProtectedSectors(options), 0x8000u);
    options[12] = 0x00;  // beyond the 16 sectors: not read
    EXPECT_EQ(device::ProtectedSectors(options), 0x8000u);
}
