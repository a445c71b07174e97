// Every row of the chip table on the in-memory line: the session learns the row, reads the
// registers and option bytes at the line's addresses, and writes, erases and reads its flash.
// The chip is the virtual chip's model of the row, from its own table.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/device.h"
#include "device/rig.h"
#include "vchip/memory/memory_chip.h"

namespace {

using device::EraseMode;
using device::JobOptions;
using device::Session;
using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 29 + seed + (i >> 9));
    return b;
}

const vchip::UniqueId kId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                             0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

struct Connected {
    explicit Connected(const vchip::Settings& settings) : rig(settings), session(rig.link)
    {
        if (!session.Sync() || !session.ReadDeviceInfo(info, device::kUniqueIdBytes))
            throw std::runtime_error("cannot connect");
    }
    Rig rig;
    Session session;
    device::DeviceInfo info;
};

vchip::Settings LineOf(const device::ChipRow& row)
{
    vchip::Settings settings = vchip::LineSettings(row.productId);
    settings.uniqueId = kId;
    return settings;
}

TEST(EveryLine, TheSessionLearnsItsRowAndReadsAtTheLinesAddresses)
{
    for (const device::ChipRow& row : device::ChipTable()) {
        SCOPED_TRACE(device::ChipName(row));
        Connected c(LineOf(row));
        const device::ChipFacts& chip = c.session.Chip();
        EXPECT_EQ(c.info.productId, row.productId);
        ASSERT_EQ(chip.row, &row);
        if (row.eraseCommand) {
            EXPECT_EQ(chip.eraseCommand, row.eraseCommand);
            EXPECT_FALSE(chip.eraseCommandDisagrees);
        }
        // The flash size comes from the line's register where it has one.
        EXPECT_EQ(chip.flashSizeFromRow, !row.flashSizeRegister);
        EXPECT_EQ(chip.geometry.Size(), row.flashMax);
        EXPECT_EQ(c.info.uniqueIdRead, row.uniqueId.has_value());
        if (row.uniqueId) {
            EXPECT_EQ(c.info.uniqueId, Bytes(kId.begin(), kId.end()));
        }
        // The option area is read window by window at the line's address, and says level 0.
        const bool hasArea = row.optionStart.has_value();
        EXPECT_EQ(c.info.optionBytesRead, hasArea);
        if (hasArea) {
            EXPECT_EQ(c.info.optionArea.size(), chip.codec->Size());
            EXPECT_EQ(chip.codec->ReadProtectionLevel(c.info.optionArea), 0);
            EXPECT_FALSE(c.info.writeProtected);
        }
    }
}

TEST(EveryLine, WritesErasesAndReadsItsFlash)
{
    for (const device::ChipRow& row : device::ChipTable()) {
        SCOPED_TRACE(device::ChipName(row));
        Connected c(LineOf(row));
        const device::Geometry& g = c.session.Chip().geometry;
        // An image that starts 0x100 before the end of unit 1 and runs into unit 2.
        const auto second = *g.UnitNumbered(1);
        const std::uint32_t at = g.Base() + second.offset + second.size - 0x100;
        const Bytes image = Pattern(0x300, row.productId);
        const Bytes before = Pattern(g.Size(), 7);
        c.rig.chip.LoadFlash(before);

        JobOptions pages;
        pages.erase = EraseMode::Pages;
        ASSERT_TRUE(device::Program(c.session, {{at, image}}, pages, nullptr));
        Bytes expected = before;
        const auto third = *g.UnitNumbered(2);
        std::fill_n(expected.begin() + second.offset, second.size + third.size, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin() + (at - g.Base()));
        // Only units 1 and 2 were erased: unit 0 and unit 3 keep their bytes.
        EXPECT_EQ(c.rig.chip.Flash(), expected);

        Bytes back(image.size());
        ASSERT_TRUE(c.session.Read(at, back));
        EXPECT_EQ(back, image);

        // The whole erase: a mass erase, or bank by bank or unit by unit where it is refused.
        ASSERT_TRUE(device::Program(c.session, {{g.Base(), image}}, {}, nullptr));
        Bytes whole(g.Size(), 0xFF);
        std::copy(image.begin(), image.end(), whole.begin());
        EXPECT_EQ(c.rig.chip.Flash(), whole);

        ASSERT_TRUE(c.session.EraseAll());
        EXPECT_EQ(c.rig.chip.Flash(), Bytes(g.Size(), 0xFF));
    }
}

TEST(EveryLine, APartSmallerThanTheLinesLargest)
{
    // The register of a 512 KiB part on a line of up to 1 MiB: its flash ends at sector 7.
    vchip::Settings settings = vchip::LineSettings(0x0413);
    settings.flashKiB = 512;
    Connected c(settings);
    EXPECT_EQ(c.session.Chip().geometry.Size(), 512u * 1024);
    EXPECT_EQ(c.session.Chip().geometry.LastUnit(), 7u);
    device::JobPlan plan;
    const device::Result r = device::PlanJob(c.session, {{0x08080000, Bytes(16, 1)}}, {}, plan);
    EXPECT_EQ(r.kind, device::ErrorKind::BadRequest);
    EXPECT_EQ(r.address, 0x08080000u);
}

TEST(EveryLine, ARowsFactsAgreeWithTheVirtualChipsOwnTable)
{
    // Two tables written apart: a slip in one shows against the other.
    ASSERT_EQ(device::ChipTable().size(), vchip::ChipLines().size());
    for (const device::ChipRow& row : device::ChipTable()) {
        SCOPED_TRACE(device::ChipName(row));
        const vchip::ChipLine* line = vchip::FindChipLine(row.productId);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->flashBase, row.flashBase);
        EXPECT_EQ(line->flashMax, row.flashMax);
        ASSERT_EQ(line->geometry.size(), row.runs.size());
        for (std::size_t i = 0; i < row.runs.size(); ++i) {
            EXPECT_EQ(line->geometry[i].offset, row.runs[i].offset) << i;
            EXPECT_EQ(line->geometry[i].unitSize, row.runs[i].unitSize) << i;
            EXPECT_EQ(line->geometry[i].count, row.runs[i].count) << i;
        }
        EXPECT_EQ(line->bank2Offset, row.bank2.value_or(0));
        EXPECT_EQ(line->noMassErase, row.noMassErase);
        if (row.eraseCommand) {
            EXPECT_EQ(static_cast<std::uint8_t>(line->eraseCommand), *row.eraseCommand);
        }
        EXPECT_EQ(line->ramFreeStart, row.ramFree.value_or(0));
        EXPECT_EQ(line->ramEnd, row.ramEnd.value_or(0));
        EXPECT_EQ(vchip::LayoutName(line->optionLayout), row.optionLayout);
        const auto area = device::OptionArea(row);
        ASSERT_EQ(line->optionWindows.size(), area.size());
        for (std::size_t i = 0; i < area.size(); ++i) {
            EXPECT_EQ(line->optionWindows[i].address, area[i].first) << i;
            EXPECT_EQ(line->optionWindows[i].size, area[i].Size()) << i;
        }
        EXPECT_EQ(line->uniqueIdAddress, row.uniqueId.value_or(0));
        EXPECT_EQ(line->flashSizeAddress, row.flashSizeRegister.value_or(0));
    }
}

TEST(EveryLine, AProductIdNoRowKnows)
{
    vchip::Settings settings;
    settings.chipId = 0x0999;
    Connected c(settings);
    const device::ChipFacts& chip = c.session.Chip();
    EXPECT_EQ(chip.row, nullptr);
    EXPECT_EQ(chip.Unknown(), "unknown product ID 0x0999");
    // Nothing is read at addresses no row gives.
    EXPECT_FALSE(c.info.optionBytesRead);
    EXPECT_FALSE(c.info.uniqueIdRead);
    EXPECT_FALSE(chip.geometry.Known());
    // Write and read go on within what the chip answers; page erase and option writes do not.
    const Bytes image = Pattern(300, 3);
    ASSERT_TRUE(device::Program(c.session, {{0x08000000, image}}, {}, nullptr));
    Bytes back(image.size());
    ASSERT_TRUE(c.session.Read(0x08000000, back));
    EXPECT_EQ(back, image);
    c.rig.chip.ClearRecords();
    JobOptions pages;
    pages.erase = EraseMode::Pages;
    EXPECT_EQ(device::Program(c.session, {{0x08000000, image}}, pages, nullptr).kind,
              device::ErrorKind::BadRequest);
    JobOptions options;
    options.writeFlash = false;
    options.optionBytes = OptionImage{FindOptionCodec("pair16"), Bytes(16, 0xFF)};
    EXPECT_EQ(device::Program(c.session, {}, options, nullptr).kind, device::ErrorKind::BadRequest);
    EXPECT_TRUE(c.rig.chip.Commands().empty());
}

}  // namespace

namespace {

// An image across the bank boundary of a two-bank page line erases the last page of bank 1 and
// the first of bank 2, and is written whole across it.
TEST(EveryLine, AnImageOverTheBankBoundaryIsWrittenAcrossIt)
{
    Connected c(vchip::LineSettings(0x0415));  // 2 KiB pages, bank 2 at +0x80000, page 256
    const Bytes before = Pattern(1024 * 1024, 2);
    c.rig.chip.LoadFlash(before);
    const Bytes image = Pattern(0x1000, 6);
    JobOptions pages;
    pages.erase = EraseMode::Pages;
    device::JobPlan plan;
    ASSERT_TRUE(device::PlanJob(c.session, {{0x0807F800, image}}, pages, plan));
    EXPECT_EQ(plan.pages, (std::vector<std::uint32_t>{255, 256}));
    ASSERT_TRUE(device::RunJob(c.session, plan, nullptr));
    Bytes expected = before;
    std::fill_n(expected.begin() + 0x7F800, 0x1000, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + 0x7F800);
    EXPECT_EQ(c.rig.chip.Flash(), expected);
}

// Where the line refuses the global mass erase, the whole erase goes bank by bank (two banks)
// or by pages (one bank), and its events count them.
TEST(EveryLine, TheWholeEraseWhereTheMassEraseIsRefused)
{
    struct {
        std::uint16_t id;
        std::uint64_t units;
    } cases[] = {{0x0437, 2}, {0x0417, 512}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        Connected c(vchip::LineSettings(k.id));
        const std::size_t size = c.session.Chip().geometry.Size();
        c.rig.chip.LoadFlash(Pattern(size, 1));
        std::vector<device::Progress> events;
        device::FunctionSink sink([&events](const device::Progress& e) { events.push_back(e); });
        c.session.SetSink(&sink);
        EXPECT_EQ(c.session.EraseAllUnits(), k.units);
        ASSERT_TRUE(c.session.EraseAll());
        EXPECT_EQ(c.rig.chip.Flash(), Bytes(size, 0xFF));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().done, k.units);
        EXPECT_EQ(events.back().total, k.units);
        c.session.SetSink(nullptr);
    }
}

}  // namespace

namespace {

// Each erase waits as long as what it erases may take on its line: a 128 KiB sector's seconds
// are waited for, and a page that never answers is given up in well under the longest window.
TEST(EveryLine, EraseWindowsComeFromTheUnitsErased)
{
    {
        Connected c(vchip::LineSettings(0x0413));
        const auto start = c.rig.chip.Now();
        ASSERT_TRUE(c.session.ErasePages({5}));  // 128 KiB, about 2 s on this model
        EXPECT_GT(c.rig.chip.Now() - start, std::chrono::seconds(1));
    }
    {
        Connected c(vchip::LineSettings(0x0440));
        c.rig.chip.AddFault({.kind = vchip::FaultKind::Silence, .command = 0x44});
        const auto start = c.rig.chip.Now();
        const device::Result r = c.session.ErasePages({0});
        EXPECT_EQ(r.kind, device::ErrorKind::NoAnswer);
        const auto waited = c.rig.chip.Now() - start;
        EXPECT_GE(waited, device::EraseWindow(1024, 1));
        EXPECT_LT(waited, std::chrono::seconds(2));
    }
}

}  // namespace
