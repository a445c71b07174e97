// Moving firmware: every input format written and read back, verify, erase, read into BIN and
// HEX, and chips other than the default one.
#include <cstdio>

#include "cli_rig.h"
#include "images/images.h"

namespace {

// Size of the default chip's flash. It is 64 pages of 1 KiB, 0x08000000 to 0x0800FFFF, and the
// offsets and page numbers in the tests below are worked out from that.
constexpr std::size_t kFlash = 64 * 1024;

// Two upper-case digits a byte with nothing between them, so {0x08, 0xA0} gives "08A0" and an
// empty input gives an empty string.
std::string HexPairs(const Bytes& bytes)
{
    std::string text;
    // Two digits and the terminating zero that snprintf adds.
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

// S3 records with their checksums worked out here, 32 data bytes a line.
std::string SRecords(std::uint32_t address, const Bytes& data)
{
    // Builds one record: count, four address bytes with the highest first, data, checksum. The
    // count covers the address, the data and the checksum but not itself, so a full line of 32
    // data bytes carries 4 + 32 + 1 = 37, written 25.
    auto record = [](int type, std::uint32_t at, const Bytes& bytes) {
        Bytes body{static_cast<std::uint8_t>(4 + bytes.size() + 1),
                   static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16),
                   static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at)};
        body.insert(body.end(), bytes.begin(), bytes.end());
        unsigned sum = 0;
        // The checksum is the complement of the low byte of the sum over count, address and data.
        // For the closing record at 0x08001100 the sum is 05 + 08 + 00 + 11 + 00 = 1E, which gives
        // E1.
        for (std::uint8_t b : body)
            sum += b;
        body.push_back(static_cast<std::uint8_t>(~sum));
        return "S" + std::to_string(type) + HexPairs(body) + "\n";
    };
    // The header record has a two-byte address, so the lambda above, which writes four, cannot
    // make it. Its count 06 and its checksum 19 follow the same rules.
    std::string text = "S00600004B4C4919\n";
    // The last line may be short: 3000 bytes make 93 lines of 32 and one of 24, and the min keeps
    // the slice inside the data.
    for (std::size_t i = 0; i < data.size(); i += 32)
        text += record(3, address + static_cast<std::uint32_t>(i),
                       Bytes(data.begin() + static_cast<long>(i),
                             data.begin() + static_cast<long>(std::min(i + 32, data.size()))));
    // An S7 record without data closes the file and gives the start address.
    return text + record(7, address, {});
}

// Copies the characters as they are, without a terminating zero, so that text can go through
// WriteFile.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// One row of the format test. The name does double duty: it becomes part of the test's name, and
// the test body compares it to choose how the input file is made.
struct FormatCase {
    const char* name;
    const char* file;
    // Added after the file name on the write command line.
    std::vector<std::string> args;
    const char* format;  // as the command names it
    std::size_t offset;  // where the data lands in the flash
};

// The offsets count from 0x08000000 and must agree with what places the data: the binary row's
// 0x2000 with its own --address, the ELF row's 0x0400 with the prebuilt firmware.elf. The Intel
// HEX row uses the ending .img, so the file name does not give the format away.
const FormatCase kFormats[] = {
    {"IntelHexByContent", "firmware.img", {}, "Intel HEX", 0x0300},
    {"BinaryAtAnAddress", "firmware.bin", {"--address", "0x08002000"}, "binary", 0x2000},
    {"SRecord", "firmware.s37", {}, "S-record", 0x1100},
    {"ArmElf", "firmware.elf", {}, "ELF", 0x0400},
};

// Joins the chip fixture to the rows above, so each format gets a test, and a chip, of its own.
class Formats : public ChipTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, AreWrittenWhereTheyBelongAndReadBackAsTheChipHoldsThem)
{
    const FormatCase& c = GetParam();
    Bytes data = Pattern(3000, 5);
    std::string file = scratch.File(c.file);
    // A row whose name matches none of these comparisons falls through to the last branch and is
    // written as raw bytes, so a renamed row must be renamed here too.
    if (std::string(c.name) == "IntelHexByContent")
        WriteFile(file, EncodeIntelHex(0x08000000 + static_cast<std::uint32_t>(c.offset), data));
    else if (std::string(c.name) == "SRecord")
        WriteFile(file, Text(SRecords(0x08000000 + static_cast<std::uint32_t>(c.offset), data)));
    else if (std::string(c.name) == "ArmElf") {
#ifdef KELBRI_CLI_ELF_DIR
        file = std::string(KELBRI_CLI_ELF_DIR) + "/firmware.elf";
        // firmware.bin stands for what the ELF file should leave in the flash, and it replaces the
        // 3000-byte pattern in the checks below.
        data = ReadFile(std::string(KELBRI_CLI_ELF_DIR) + "/firmware.bin");
#else
        // GTEST_SKIP returns from the test at once, so no chip is started for this row.
        GTEST_SKIP() << "no ARM binutils";
#endif
    } else
        WriteFile(file, data);
    // Old contents elsewhere show that the mass erase ran.
    WriteFile(scratch.File("old.bin"), Pattern(kFlash, 9));
    StartChip({"--load", scratch.File("old.bin")});

    std::vector<std::string> args = {"write", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun write = Cli(args);
    // ASSERT and not EXPECT, since reading back after a failed write would only add misleading
    // failures.
    ASSERT_EQ(write.exit, 0) << write.err;
    EXPECT_NE(write.out.find("wrote " + std::to_string(data.size()) + " bytes of " + c.format),
              std::string::npos)
        << write.out;
    EXPECT_NE(write.out.find("read them back equal"), std::string::npos) << write.out;

    // Without --address and --length the command reads the whole flash, which the comparison with
    // a full 64 KiB image below relies on.
    CliRun read = Cli({"-b", "460800", "read", scratch.File("back.bin")});
    ASSERT_EQ(read.exit, 0) << read.err;
    Bytes back = ReadFile(scratch.File("back.bin"));
    // The expected flash is blank except for the data at its offset. Bytes of old.bin left
    // anywhere else would show up here.
    EXPECT_EQ(back, Erased(kFlash, c.offset, data));
    // Compares the file that the read command made with the rig's own view of the flash, so a
    // fault shared by write and read cannot hide itself.
    EXPECT_EQ(Dumped(), back);
}

// The row's name ends the test's name, as in Cli/Formats.<test>/SRecord. GoogleTest wants these
// names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, Formats, testing::ValuesIn(kFormats),
                         [](const auto& row) { return std::string(row.param.name); });

class Transfer : public ChipTest {};

TEST_F(Transfer, AnObjectWithoutLoadableSegmentsIsRefused)
{
#ifndef KELBRI_CLI_ELF_DIR
    GTEST_SKIP() << "no ARM binutils";
#else
    StartChip();
    // The refusal has to name the file and give the reason, and it counts as a file error, exit 2.
    CliRun run = Cli({"write", std::string(KELBRI_CLI_ELF_DIR) + "/object.o"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("object.o: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("loadable"), std::string::npos) << run.err;
#endif
}

TEST_F(Transfer, AHexRefusalNamesItsLine)
{
    StartChip();
    WriteFile(scratch.File("bad.hex"), Text(":020000040800F2\r\n:0400000001020304F3\r\n"));
    CliRun run = Cli({"write", scratch.File("bad.hex")});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("bad.hex: line 2: "), std::string::npos) << run.err;
    EXPECT_EQ(Dumped(), Erased(kFlash)) << "nothing may be written";
}

TEST_F(Transfer, VerifyFindsTheFirstDifference)
{
    Bytes data = Pattern(0x800, 3);
    WriteFile(scratch.File("chip.bin"), data);
    StartChip({"--load", scratch.File("chip.bin")});
    // With no --address the file is compared from the start of the flash, where --load put it.
    EXPECT_EQ(Cli({"verify", scratch.File("chip.bin")}).exit, 0);

    // Two bytes differ, three apart, and just the lower address may be reported.
    data[0x70D] ^= 0x01;
    data[0x710] ^= 0x01;
    WriteFile(scratch.File("other.bin"), data);
    CliRun differs = Cli({"verify", scratch.File("other.bin")});
    EXPECT_EQ(differs.exit, 1);
    char expected[96];
    // The array now holds the file's bytes. Flipping the same bit once more gives back what the
    // chip has.
    std::snprintf(expected, sizeof expected,
                  "kelbri-cli: verify failed at 0x0800070D: file has %02X, chip has %02X\n",
                  data[0x70D], data[0x70D] ^ 0x01);
    EXPECT_EQ(differs.err, expected);
    // The pattern is made afresh because the array was changed above.
    EXPECT_EQ(Dumped(), Erased(kFlash, 0, Pattern(0x800, 3))) << "verify only reads";
}

TEST_F(Transfer, AWriteThatReadsBackDifferentSaysWhereAndWhat)
{
    // Programming only clears bits: without an erase, 0x79 over 0x78 stays 0x78.
    Bytes old(0x800, 0xFF);
    // This is the one byte that is not blank. Everywhere else 0x79 goes over 0xFF and reads back
    // as 0x79, so the mismatch can only be at 0x70D.
    old[0x70D] = 0x78;
    WriteFile(scratch.File("old.bin"), old);
    WriteFile(scratch.File("new.bin"), Bytes(0x800, 0x79));
    StartChip({"--load", scratch.File("old.bin")});
    CliRun run = Cli({"--json", "write", scratch.File("new.bin"), "--erase", "none"});
    EXPECT_EQ(run.exit, 1);
    // Even under --json the message also goes to standard error, with the program's name in front
    // and a newline after it.
    EXPECT_EQ(run.err, "kelbri-cli: verify failed at 0x0800070D: wrote 79, read 78\n");
    auto lines = JsonLines(run.out);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // printed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["exit"], 1);
    EXPECT_EQ(lines.back()["error"], "verify failed at 0x0800070D: wrote 79, read 78");
}

TEST_F(Transfer, ReadsIntoHexBinaryAndStandardOutput)
{
    Bytes data = Pattern(kFlash, 4);
    WriteFile(scratch.File("chip.bin"), data);
    StartChip({"--load", scratch.File("chip.bin")});
    // The start is inside the flash but the end is not: 0xFF00 + 0x180 = 0x10080, which is 0x80
    // past the end.
    CliRun past =
        Cli({"read", scratch.File("part.hex"), "--address", "0x0800FF00", "--length", "0x180"});
    EXPECT_EQ(past.exit, 2);
    EXPECT_NE(past.err.find("passes the end of the flash at 0x08010000"), std::string::npos)
        << past.err;
    // A refused read must not leave an output file behind. The next read uses the same name, so
    // this check has to come before it.
    EXPECT_FALSE(FileExists(scratch.File("part.hex")));

    CliRun hex =
        Cli({"read", scratch.File("part.hex"), "--address", "0x0800F000", "--length", "0x300"});
    ASSERT_EQ(hex.exit, 0) << hex.err;
    Bytes text = ReadFile(scratch.File("part.hex"));
    // Guards the iterator arithmetic and the index in the next two checks.
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(std::string(text.end() - 2, text.end()), "\r\n");
    // 0xFF would be the first byte of a UTF-16 little-endian byte-order mark.
    EXPECT_NE(text[0], 0xFF) << "8-bit text, no byte-order mark";
    ImageLoad load = LoadImageFile(scratch.File("part.hex"));
    ASSERT_FALSE(load.error) << load.error->Describe();
    // 0x300 bytes without a gap must come back as one segment, not as one for each record.
    ASSERT_EQ(load.image.segments.size(), 1u);
    EXPECT_EQ(load.image.segments[0].address, 0x0800F000u);
    EXPECT_EQ(load.image.segments[0].bytes, Bytes(data.begin() + 0xF000, data.begin() + 0xF300));

    CliRun out = Cli({"read", "-", "--address", "0x08000010", "--length", "64"});
    ASSERT_EQ(out.exit, 0) << out.err;
    // Compares the whole of standard output, so a status line mixed in with the data would fail
    // here. 0x10 + 64 = 0x50.
    EXPECT_EQ(out.out, std::string(data.begin() + 0x10, data.begin() + 0x50));
}

TEST_F(Transfer, EraseTheWholeFlashOrListedPages)
{
    // Covers pages 0 to 7. The list below leaves page 2 standing between erased ones, so a range
    // that reaches too far is noticed.
    Bytes data = Pattern(8 * 1024, 6);
    WriteFile(scratch.File("chip.bin"), data);
    StartChip({"--load", scratch.File("chip.bin")});
    CliRun pages = Cli({"erase", "--pages", "1,3-4"});
    ASSERT_EQ(pages.exit, 0) << pages.err;
    EXPECT_EQ(pages.out, "erased pages 1,3-4 (3 of 1 KiB)\n");
    // One past the last page: 64 KiB in pages of 1 KiB are numbered 0 to 63.
    CliRun beyond = Cli({"erase", "--pages", "64"});
    EXPECT_EQ(beyond.exit, 2);
    EXPECT_NE(beyond.err.find("pages 0 to 63"), std::string::npos) << beyond.err;

    CliRun read = Cli({"read", scratch.File("after.bin"), "--length", "8192"});
    ASSERT_EQ(read.exit, 0) << read.err;
    Bytes expected = data;
    // Page 1 is bytes 0x400 to 0x7FF, and pages 3 and 4 together are 0xC00 to 0x13FF.
    for (std::size_t page : {std::size_t{1}, std::size_t{3}, std::size_t{4}})
        std::fill_n(expected.begin() + static_cast<long>(page * 1024), 1024, 0xFF);
    EXPECT_EQ(ReadFile(scratch.File("after.bin")), expected);

    // Without --pages the command takes the whole flash.
    CliRun all = Cli({"erase"});
    EXPECT_EQ(all.exit, 0) << all.err;
    EXPECT_EQ(all.out, "erased the whole flash\n");
    EXPECT_EQ(Dumped(), Erased(kFlash));
}

TEST_F(Transfer, PageEraseKeepsTheRestOfTheFlash)
{
    Bytes old = Pattern(kFlash, 7);
    WriteFile(scratch.File("old.bin"), old);
    // 1500 is 0x5DC, so from 0x900 the data ends before 0xEDC. It touches pages 2 and 3 and fills
    // neither.
    Bytes data = Pattern(1500, 8);
    WriteFile(scratch.File("new.bin"), data);
    StartChip({"--load", scratch.File("old.bin")});
    CliRun run =
        Cli({"write", scratch.File("new.bin"), "--address", "0x08000900", "--erase", "pages"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("erased pages 2-3 (2 of 1 KiB)"), std::string::npos) << run.out;
    Bytes expected = old;
    // Fill first, then copy: the two pages become blank as a whole, and the data goes over them.
    // 0x800 to 0x8FF and 0xEDC to 0xFFF stay 0xFF.
    std::fill_n(expected.begin() + 0x800, 0x800, 0xFF);
    std::copy(data.begin(), data.end(), expected.begin() + 0x900);
    EXPECT_EQ(Dumped(), expected);
}

TEST_F(Transfer, AnImageOutsideTheFlashIsRefusedBeforeAnythingIsWritten)
{
    Bytes old = Pattern(kFlash, 2);
    WriteFile(scratch.File("old.bin"), old);
    WriteFile(scratch.File("big.bin"), Pattern(0x200, 1));
    StartChip({"--load", scratch.File("old.bin")});
    // The image starts inside the flash and ends outside: 0xFF00 + 0x200 = 0x10100. A check of the
    // start address alone would let it through.
    CliRun run = Cli({"write", scratch.File("big.bin"), "--address", "0x0800FF00"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("outside the chip's flash (0x08000000 to 0x0800FFFF, 64 KiB)"),
              std::string::npos)
        << run.err;
    // The old contents show that the erase did not run either.
    EXPECT_EQ(Dumped(), old);
}

TEST_F(Transfer, PagesOfAnUnknownProductAreRefusedBeforeAnythingIsWritten)
{
    Bytes old = Pattern(kFlash, 2);
    WriteFile(scratch.File("old.bin"), old);
    WriteFile(scratch.File("new.bin"), Pattern(0x200, 1));
    StartChip({"--load", scratch.File("old.bin"), "--chip-id", "0x0999"});
    // The image itself fits the flash, so the product ID is the sole reason for a refusal.
    CliRun run = Cli({"write", scratch.File("new.bin"), "--erase", "pages"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("unknown product ID 0x0999: page erase needs the line's pages or "
                           "sectors"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Dumped(), old);
}

TEST_F(Transfer, ALargerChipWithTwoKibPages)
{
    // 128 pages of 2 KiB, numbered 0 to 127.
    constexpr std::size_t kLarge = 256 * 1024;
    StartChip({"--flash-size", "256", "--chip-id", "0x0414"});
    CliRun info = Cli({"info"});
    ASSERT_EQ(info.exit, 0) << info.err;
    // The product ID tells the largest flash of the line and its page size. How much this chip
    // has, 256 KiB, is the separate line checked next.
    EXPECT_NE(info.out.find("product ID:       0x0414: up to 512 KiB, 2 KiB pages, one bank"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("flash size:       256 KiB"), std::string::npos) << info.out;

    Bytes low = Pattern(0x1000, 1), high = Pattern(0x1000, 2);
    WriteFile(scratch.File("low.bin"), low);
    WriteFile(scratch.File("high.bin"), high);
    // This write has to come first: with no --erase option it wipes the whole chip, and would take
    // the high image with it.
    ASSERT_EQ(Cli({"write", scratch.File("low.bin")}).exit, 0);
    CliRun write =
        Cli({"write", scratch.File("high.bin"), "--address", "0x0803E800", "--erase", "pages"});
    ASSERT_EQ(write.exit, 0) << write.err;
    // 0x3E800 / 0x800 = 125, and 0x1000 bytes are two pages, so the last page, 127, is not
    // touched.
    EXPECT_NE(write.out.find("erased pages 125-126 (2 of 2 KiB)"), std::string::npos) << write.out;
    // Page 1 is 0x800 to 0xFFF on this chip. Counting in 1 KiB pages would blank 0x400 to 0x7FF
    // instead, and the comparison below would show it.
    ASSERT_EQ(Cli({"erase", "--pages", "1"}).exit, 0);

    CliRun read = Cli({"-b", "460800", "read", scratch.File("all.bin")});
    ASSERT_EQ(read.exit, 0) << read.err;
    Bytes expected = Erased(kLarge, 0, low);
    std::fill_n(expected.begin() + 0x800, 0x800, 0xFF);
    std::copy(high.begin(), high.end(), expected.begin() + 0x3E800);
    EXPECT_EQ(ReadFile(scratch.File("all.bin")), expected);
    EXPECT_EQ(Dumped(), expected);
}

}  // namespace

namespace {

class Refused : public ChipTest {};

// Each is a usage error that leaves the flash as it was.
TEST_F(Refused, BeforeAnythingReachesTheFlash)
{
    Bytes data = Pattern(kFlash, 9);
    WriteFile(scratch.File("chip.bin"), data);
    // Both checksums are right, so the missing end record is the one thing wrong with this file.
    WriteFile(scratch.File("cut.hex"), Text(":020000040800F2\n:0400000001020304F2\n"));
    StartChip({"--load", scratch.File("chip.bin")});
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"erase", "--pages", ""}, "empty page list for --pages"},
        {{"erase", "--pages", " "}, "empty page list for --pages"},
        {{"write", scratch.File("cut.hex")},
         "cut.hex: line 2: the file ends without an end-of-file record (truncated?)"},
        {{"read", scratch.File("big.bin"), "--address", "0x1FFFF000", "--length", "0x20000"},
         "--length 0x20000 is more than the chip's flash (64 KiB)"},
    };
    // The cases share one chip, and its contents are compared once, at the end of the test.
    for (const Case& c : cases) {
        CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, 2) << c.args[0] << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // The refused read in the last case named this file.
    EXPECT_FALSE(FileExists(scratch.File("big.bin")));

    // Raw flash bytes are not for a terminal.
    ChildProcess terminal(KELBRI_CLI_EXE, {"-p", Port(), "read", "-", "--length", "64"},
                          {{{"XDG_RUNTIME_DIR", scratch.path}},
                           false,
                           ChildProcess::Stream::Terminal,
                           ChildProcess::Stream::Pipe});
    // This child was started directly because its standard output has to be a terminal. Standard
    // error stays a pipe, so the message can be compared exactly.
    EXPECT_EQ(terminal.Wait(20s), 2) << terminal.err;
    EXPECT_EQ(terminal.err,
              "kelbri-cli: refusing to write binary to a terminal; redirect it or name a file\n");
    EXPECT_EQ(terminal.out, "");
    EXPECT_EQ(Dumped(), data);
}

// Lengths that are neither at most one block nor a whole number of blocks.
TEST_F(Transfer, ReadsLengthsThatEndInAPartialBlock)
{
    Bytes data = Pattern(kFlash, 10);
    WriteFile(scratch.File("chip.bin"), data);
    StartChip({"--load", scratch.File("chip.bin")});
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 300}, {0x123, 513}, {0x2000, 1000}};
    // With blocks of 256 bytes these are 256 + 44, 2 * 256 + 1 and 3 * 256 + 232. The second also
    // starts at an odd address.
    for (const auto& [offset, length] : cases) {
        SCOPED_TRACE(length);
        const std::string out = scratch.File("part" + std::to_string(length) + ".bin");
        // std::to_string writes decimal, so 0x08000123 is passed as 134218019. The option takes
        // that as well as the 0x form used elsewhere.
        CliRun run = Cli({"read", out, "--address", std::to_string(0x08000000u + offset),
                          "--length", std::to_string(length)});
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(ReadFile(out), Bytes(data.begin() + offset, data.begin() + offset + length));
    }
}

}  // namespace
