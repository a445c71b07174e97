// The chip lines from the command line: `chips`, and info, a page erase write, read and erase on
// the executable virtual chip for a row of each erase command, erase unit and option layout.
#include <algorithm>

#include "cli_rig.h"
#include "device/device.h"

namespace {

TEST(ChipsCommand, ListsEveryRowInTextAndJson)
{
    Scratch scratch;
    CliRun text = RunCli({"chips"}, scratch.path);
    ASSERT_EQ(text.exit, 0) << text.err;
    const auto& table = device::ChipTable();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.out.begin(), text.out.end(), '\n')),
              table.size());
    EXPECT_NE(text.out.find("0x0413: up to 1 MiB, 12 sectors (16, 64, 128 KiB), one bank; "
                            "options sector16\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("0x0410: up to 128 KiB, 1 KiB pages, one bank; options pair16-a5; "
                            "Erase 0x43\n"),
              std::string::npos);

    CliRun json = RunCli({"--json", "chips"}, scratch.path);
    ASSERT_EQ(json.exit, 0) << json.err;
    auto lines = JsonLines(json.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& chips = lines.back()["chips"];
    ASSERT_EQ(chips.size(), table.size());
    EXPECT_EQ(chips[0]["productId"], "0x0440");
    EXPECT_EQ(chips[0]["optionArea"], nlohmann::json::parse(R"([["0x1FFFF800","0x1FFFF80F"]])"));
    const auto sector = std::find_if(chips.begin(), chips.end(),
                                     [](const nlohmann::json& c) { return c["productId"] == "0x0419"; });
    ASSERT_NE(sector, chips.end());
    EXPECT_EQ((*sector)["bank2"], "0x00100000");
    EXPECT_EQ((*sector)["runs"].size(), 6u);
}

struct LineCase {
    std::uint16_t id;
    unsigned flashKiB;  // small, for the wire's sake, and ending on a unit boundary
};
void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << std::hex << c.id;
}

class OnLine : public ChipTest, public testing::WithParamInterface<LineCase> {};

// A page erase write that ends in unit 2 leaves units 0 and 3 as they were; info reads the
// line's registers and option bytes; the whole erase blanks it.
TEST_P(OnLine, InfoPageEraseWriteReadAndErase)
{
    const LineCase c = GetParam();
    const device::ChipRow& row = *device::FindChip(c.id);
    const device::Geometry g(row, c.flashKiB * 1024);
    const std::size_t size = g.Size();
    const Bytes before = Pattern(size, 4);
    WriteFile(scratch.File("before.bin"), before);
    char id[8];
    std::snprintf(id, sizeof id, "0x%04X", c.id);
    StartChip({"--chip-id", id, "--flash-size", std::to_string(c.flashKiB), "--erase-scale",
               "0.01", "--load", scratch.File("before.bin")});

    CliRun info = Cli({"-b", "460800", "info"});
    ASSERT_EQ(info.exit, 0) << info.err;
    EXPECT_NE(info.out.find("product ID:       " + device::ChipName(row)), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("flash size:       " + device::SizeText(size) + "\n"),
              std::string::npos)
        << info.out;
    EXPECT_EQ(info.out.find("option bytes:") != std::string::npos, row.optionStart.has_value())
        << info.out;
    if (row.uniqueId) {
        EXPECT_NE(info.out.find("unique ID:        4B454C102030405060708090"), std::string::npos)
            << info.out;
    }

    const auto u1 = *g.UnitNumbered(1), u2 = *g.UnitNumbered(2), u3 = *g.UnitNumbered(3);
    // Small pages are not larger than the margins either.
    const std::uint32_t margin = std::min<std::uint32_t>(0x100, u1.size / 2);
    const std::uint32_t at = g.Base() + u1.offset + u1.size - margin;
    const Bytes image = Pattern(margin + u2.size / 2, 9);
    WriteFile(scratch.File("image.bin"), image);
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", at);
    CliRun write = Cli({"-b", "460800", "write", scratch.File("image.bin"), "--address", address,
                        "--erase", "pages"});
    ASSERT_EQ(write.exit, 0) << write.err;
    const std::string unit = g.Unit() == device::EraseUnit::Sectors ? "sectors" : "pages";
    EXPECT_NE(write.out.find("erased " + unit + " 1-2 (2 of "), std::string::npos) << write.out;

    // From the last bytes of unit 0 to the first of unit 3.
    const std::uint32_t from = g.Base() + u1.offset - margin;
    const std::size_t length = 2 * margin + u1.size + u2.size;
    char fromText[16];
    std::snprintf(fromText, sizeof fromText, "0x%08X", from);
    CliRun read = Cli({"-b", "460800", "read", scratch.File("back.bin"), "--address", fromText,
                       "--length", std::to_string(length)});
    ASSERT_EQ(read.exit, 0) << read.err;
    Bytes expected = before;
    std::fill_n(expected.begin() + u1.offset, u1.size + u2.size, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + (at - g.Base()));
    EXPECT_EQ(ReadFile(scratch.File("back.bin")),
              Bytes(expected.begin() + (from - g.Base()),
                    expected.begin() + (from - g.Base()) + static_cast<long>(length)));
    EXPECT_EQ(expected[u3.offset], before[u3.offset]);

    CliRun erase = Cli({"-b", "460800", "erase"});
    ASSERT_EQ(erase.exit, 0) << erase.err;
    EXPECT_EQ(Dumped(), Bytes(size, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, OnLine,
    testing::Values(LineCase{0x0440, 16},   // pair16, Extended Erase, 1 KiB pages
                    LineCase{0x0410, 16},   // pair16-a5, Erase 0x43
                    LineCase{0x0413, 64},   // sector16, 16 KiB sectors
                    LineCase{0x0419, 64},   // sector16-2bank
                    LineCase{0x0449, 128},  // pair32-boot, 32 KiB sectors
                    LineCase{0x0417, 16},   // word32, 128-byte pages, no mass erase
                    LineCase{0x0436, 16},   // word32-ext, 256-byte pages
                    LineCase{0x0462, 16},   // rec64
                    LineCase{0x0415, 16},   // rec64-2bank
                    LineCase{0x0468, 16},   // rec64-sec
                    LineCase{0x0469, 16},   // rec64-sec-2bank
                    LineCase{0x0495, 32},   // rec64-radio, 4 KiB pages
                    LineCase{0x0466, 16},   // rec32-area
                    LineCase{0x0497, 16},   // rec32-dualcore
                    LineCase{0x0472, 16}),  // registers
    [](const testing::TestParamInfo<LineCase>& param) {
        char name[16];
        std::snprintf(name, sizeof name, "Id%04X", param.param.id);
        return std::string(name);
    });

}  // namespace

namespace {

class Ram : public ChipTest {};

// A loader goes into the RAM the boot loader leaves free and starts there; an image in the boot
// loader's own RAM, or past the end of the free RAM, is refused before anything is sent.
TEST_F(Ram, ALoaderIsWrittenAndStartedWhereTheBootLoaderLeavesRoom)
{
    StartChip({"--chip-id", "0x0440"});  // free RAM 0x20000800 to 0x20001FFF
    const Bytes loader = Pattern(0x200, 5);
    WriteFile(scratch.File("loader.bin"), loader);
    for (const char* at : {"0x20000000", "0x20001F00"}) {
        SCOPED_TRACE(at);
        CliRun refused = Cli({"--json", "write", "--address", at, scratch.File("loader.bin")});
        EXPECT_EQ(refused.exit, 2);
        EXPECT_NE(refused.err.find("the RAM its boot loader leaves free (0x20000800 to "
                                   "0x20001FFF)"),
                  std::string::npos)
            << refused.err;
    }
    CliRun write = Cli({"write", "--address", "0x20001000", scratch.File("loader.bin")});
    ASSERT_EQ(write.exit, 0) << write.err;
    EXPECT_EQ(write.out.find("erased"), std::string::npos) << "RAM is not erased: " << write.out;
    CliRun go = Cli({"go", "0x20001000"});
    EXPECT_EQ(go.exit, 0) << go.err;
    // The flash was not touched: it is still blank.
    EXPECT_EQ(Dumped(), Bytes(64 * 1024, 0xFF));
}

// A page list past the line's last unit is refused before anything is sent.
TEST_F(Ram, APageListPastTheLastSectorIsBadInput)
{
    StartChip({"--chip-id", "0x0413", "--flash-size", "128", "--erase-scale", "0.01"});
    CliRun beyond = Cli({"erase", "--pages", "4-5"});
    EXPECT_EQ(beyond.exit, 2);
    EXPECT_NE(beyond.err.find("sector 5 is beyond the flash (sectors 0 to 4)"), std::string::npos)
        << beyond.err;
    EXPECT_EQ(Dumped(), Bytes(128 * 1024, 0xFF));
}

}  // namespace
