// The chip table and the geometry built from its rows. The expectations are written out by hand
// from the lines' reference figures, not taken from the table.
#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "device/device.h"

namespace {

using device::ChipRow;
using device::FindChip;
using device::Geometry;
using Units = std::vector<std::uint32_t>;

const ChipRow& Row(std::uint16_t id)
{
    const ChipRow* row = FindChip(id);
    if (!row)
        throw std::runtime_error("no row");
    return *row;
}

Geometry Full(std::uint16_t id)
{
    return Geometry(Row(id), Row(id).flashMax);
}

TEST(ChipTable, EveryRowIsWhole)
{
    const auto& table = device::ChipTable();
    ASSERT_GE(table.size(), 80u);
    std::set<std::uint16_t> ids;
    for (const ChipRow& row : table) {
        SCOPED_TRACE(device::ChipName(row));
        EXPECT_TRUE(ids.insert(row.productId).second) << "two rows for one product ID";
        // The runs cover the largest part without a gap.
        std::uint64_t at = 0;
        for (const device::Run& r : row.runs) {
            EXPECT_EQ(r.offset, at);
            at += std::uint64_t{r.unitSize} * r.count;
        }
        EXPECT_EQ(at, row.flashMax);
        const OptionCodec* codec = FindOptionCodec(row.optionLayout);
        ASSERT_NE(codec, nullptr) << row.optionLayout;
        // The codec's windows end where the row's option area ends.
        if (row.optionStart) {
            auto area = device::OptionArea(row);
            ASSERT_FALSE(area.empty());
            EXPECT_EQ(area.front().first, *row.optionStart);
            EXPECT_EQ(area.back().last, *row.optionEnd);
        } else {
            EXPECT_TRUE(device::OptionArea(row).empty());
        }
    }
}

// The fields of one CSV line; a quoted field may hold commas.
std::vector<std::string> CsvFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"')
            quoted = !quoted;
        else if (ch == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += ch;
    }
    return fields;
}

// The copy in the tree holds the facts file's every fact, where the facts file is at hand. Only
// the free-text description may be worded otherwise.
TEST(ChipTable, MatchesTheFactsFileWhereThereIsOne)
{
    std::ifstream facts(KELBRI_SOURCE_DIR "/../shared/chips/chips.csv");
    if (!facts)
        GTEST_SKIP() << "no facts file beside the tree";
    std::ifstream copy(KELBRI_SOURCE_DIR "/src/device/chips.csv");
    std::string a, b;
    std::size_t line = 0;
    std::size_t description = 0;
    while (std::getline(facts, a)) {
        ++line;
        ASSERT_TRUE(std::getline(copy, b)) << "the copy ends at line " << line;
        std::vector<std::string> fa = CsvFields(a), fb = CsvFields(b);
        ASSERT_EQ(fa.size(), fb.size()) << "line " << line;
        if (line == 1) {
            ASSERT_EQ(fa, fb);
            description = static_cast<std::size_t>(std::find(fa.begin(), fa.end(), "description") -
                                                   fa.begin());
            continue;
        }
        for (std::size_t i = 0; i < fa.size(); ++i) {
            if (i != description) {
                EXPECT_EQ(fa[i], fb[i]) << "line " << line << ", column " << i;
            }
        }
    }
    EXPECT_FALSE(std::getline(copy, b)) << "the copy has more lines than the facts file";
}

TEST(ChipTable, RowsAsTheLinesHaveThem)
{
    const ChipRow& r413 = Row(0x413);
    EXPECT_EQ(device::ChipName(r413),
              "0x0413: up to 1 MiB, 12 sectors (16, 64, 128 KiB), one bank");
    EXPECT_EQ(device::ChipName(Row(0x440)), "0x0440: up to 64 KiB, 1 KiB pages, one bank");
    EXPECT_EQ(device::ChipName(Row(0x430)), "0x0430: up to 1 MiB, 2 KiB pages, two banks");
    EXPECT_EQ(device::ChipName(Row(0x463)),
              "0x0463: up to 1.5 MiB, 16 sectors (16, 64, 128 KiB), one bank");
    EXPECT_EQ(r413.runs, (std::vector<device::Run>{
                             {0, 0x4000, 4}, {0x10000, 0x10000, 1}, {0x20000, 0x20000, 7}}));
    EXPECT_EQ(r413.optionLayout, "sector16");
    EXPECT_EQ(r413.optionStart, 0x1FFFC000u);
    EXPECT_EQ(r413.uniqueId, 0x1FFF7A10u);
    EXPECT_EQ(r413.flashSizeRegister, 0x1FFF7A22u);
    // The seven lines whose boot loader is 2.2 erase with 0x43 and keep their registers higher.
    using Ids = std::initializer_list<std::uint16_t>;
    for (std::uint16_t id : Ids{0x410, 0x412, 0x414, 0x418, 0x420, 0x428, 0x430}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Row(id).eraseCommand, 0x43);
        EXPECT_EQ(Row(id).uniqueId, 0x1FFFF7E8u);
        EXPECT_EQ(Row(id).flashSizeRegister, 0x1FFFF7E0u);
        EXPECT_EQ(Row(id).optionLayout, "pair16-a5");
    }
    EXPECT_EQ(Row(0x440).eraseCommand, 0x44);
    EXPECT_TRUE(Row(0x417).noMassErase);
    EXPECT_FALSE(Row(0x413).noMassErase);
    EXPECT_EQ(Row(0x440).FreeRam(), (device::AddressRange{0x20000800, 0x20001FFF}));
    EXPECT_EQ(Row(0x445).FreeRam(), std::nullopt);  // the facts leave it no free RAM
    EXPECT_EQ(Row(0x457).FreeRam(), std::nullopt);  // not known
    EXPECT_EQ(FindChip(0x0999), nullptr);
    // The word32 lines keep the unique ID's third word apart.
    EXPECT_EQ(device::UniqueIdWords(Row(0x417)),
              (std::array<std::uint32_t, 3>{0x1FF80050, 0x1FF80054, 0x1FF80064}));
    EXPECT_EQ(device::UniqueIdWords(Row(0x413)),
              (std::array<std::uint32_t, 3>{0x1FFF7A10, 0x1FFF7A14, 0x1FFF7A18}));
}

TEST(ChipTable, BadCellsAreNamed)
{
    const std::string good =
        "0x440,0x08000000,65536,page:1024,0x44,,3.1,0x20000800,0x20001FFF,0x1FFFEC00,0x1FFFF7FF,"
        "0x1FFFF800,0x1FFFF80F,pair16,0x1FFFF7AC,0x1FFFF7CC,\"a, b\",yes,x";
    std::string error;
    ASSERT_TRUE(device::ParseChipRow(good, error)) << error;
    EXPECT_EQ(device::ParseChipRow(good, error)->description, "a, b");
    struct {
        std::string from, to, error;
    } cases[] = {
        {"page:1024", "page:1000", "bad erase_unit"},
        {"page:1024", "sectors:2x16K", "erase_unit does not cover flash_max"},
        {",0x44,", ",0x45,", "bad erase_cmd"},
        {"0x1FFFF80F", "0x1FFFF7FF,", "expected 19 cells, found 20"},
        {"0x1FFFF7AC", "0x1FFFF7XY", "bad uid_addr"},
        {",yes,x", ",maybe,x", "bad confirmed"},
    };
    for (const auto& c : cases) {
        std::string line = good;
        line.replace(line.find(c.from), c.from.size(), c.to);
        EXPECT_FALSE(device::ParseChipRow(line, error)) << line;
        EXPECT_EQ(error, c.error) << line;
    }
}

TEST(Geometry, SectorsAnImageTouches)
{
    const Geometry g = Full(0x413);  // 4 x 16 KiB, 64 KiB, 7 x 128 KiB
    struct {
        std::uint32_t address;
        std::uint64_t length;
        std::optional<Units> want;
    } cases[] = {
        {0x08003F00, 0x200, Units{0, 1}},         // across the first sector boundary
        {0x08000000, 40 * 1024, Units{0, 1, 2}},  // nothing at 0x08010000 is touched
        {0x0800FFFF, 2, Units{3, 4}},
        {0x08010000, 0x10001, Units{4, 5}},
        {0x080E0000, 0x20000, Units{11}},     // the last sector, to the last byte
        {0x080E0000, 0x20001, std::nullopt},  // one byte past the flash
        {0x07FFFFFF, 2, std::nullopt},        // below it
        {0x08000100, 0, Units{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(g.UnitsTouched(c.address, c.length), c.want)
            << std::hex << c.address << " +" << c.length;
}

TEST(Geometry, BankTwoKeepsItsNumbers)
{
    // 512 pages of 2 KiB in two banks: bank 2 begins with page 256 at +0x80000.
    const Geometry g430 = Full(0x430);
    EXPECT_EQ(g430.Banks(), 2);
    EXPECT_EQ(g430.UnitNumbered(256)->offset, 0x80000u);
    EXPECT_EQ(g430.UnitNumbered(256)->bank, 2);
    EXPECT_EQ(g430.UnitNumbered(255)->bank, 1);
    // An image across the bank boundary erases the last page of one and the first of the other.
    EXPECT_EQ(g430.UnitsTouched(0x0807FF00, 0x200), (Units{255, 256}));
    // 24 sectors in two banks of 1 MiB: bank 2 begins with sector 12 at +0x100000.
    const Geometry g419 = Full(0x419);
    EXPECT_EQ(g419.UnitNumbered(12)->offset, 0x100000u);
    EXPECT_EQ(g419.UnitNumbered(12)->size, 16u * 1024);
    EXPECT_EQ(g419.LastUnit(), 23u);
    // 256-byte pages, two banks of 256 KiB: bank 2 begins with page 1024.
    EXPECT_EQ(Full(0x437).BankUnits(2).front(), 1024u);
    EXPECT_EQ(Full(0x437).UnitNumbered(1024)->offset, 0x40000u);
}

TEST(Geometry, ASmallerPartKeepsWhatFits)
{
    // The register says 512 KiB on a line of up to 1 MiB: sectors 0 to 7.
    const Geometry g(Row(0x413), 512 * 1024);
    EXPECT_EQ(g.Size(), 512u * 1024);
    EXPECT_EQ(g.UnitCount(), 8u);
    EXPECT_EQ(g.LastUnit(), 7u);
    EXPECT_EQ(g.UnitsTouched(0x08080000, 1), std::nullopt);
    // 768 KiB of a two-bank page line: bank 2 keeps page 256 at +0x80000, up to page 383.
    const Geometry half(Row(0x430), 768 * 1024);
    EXPECT_EQ(half.Banks(), 2);
    EXPECT_EQ(half.UnitNumbered(256)->offset, 0x80000u);
    EXPECT_EQ(half.LastUnit(), 383u);
    EXPECT_FALSE(half.UnitNumbered(384));
    // Only bank 1 of it: one bank.
    EXPECT_EQ(Geometry(Row(0x430), 256 * 1024).Banks(), 1);
}

TEST(Geometry, EraseWindowsFollowWhatIsErased)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // A 128 KiB sector takes up to about 4 s; a 128-byte page milliseconds; 2 MiB tens of seconds.
    EXPECT_GT(device::EraseWindow(128 * 1024, 1), seconds(4));
    EXPECT_LT(device::EraseWindow(128 * 1024, 1), seconds(10));
    EXPECT_LT(device::EraseWindow(128, 1), seconds(1));
    EXPECT_GT(device::EraseWindow(2 * 1024 * 1024, 1), seconds(64));
    EXPECT_LT(device::EraseWindow(2 * 1024 * 1024, 1), seconds(120));
}

}  // namespace
