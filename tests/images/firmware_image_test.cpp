// The command line's firmware files: every format to the same segments, their refusals with the
// line or segment at fault, the segments' pages and bounds, and the writers of any address.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "test_support.h"

#include "support/elf_builder.h"

using namespace images_test;

namespace {

// Two upper-case digits per byte with no separators, the body shared by both record builders
// below. The three-character buffer holds the two digits and the terminating null that snprintf
// writes.
std::string HexDigits(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

// Intel HEX and S-record lines with their checksums worked out here, apart from the readers.
std::string HexRec(int type, int address, const Bytes& data)
{
    // The body is length, address high byte, address low byte, type, then the data, and the casts
    // keep only the low 8 bits of each. So the address is just the low 16 bits, the upper half
    // needing its own type 4 record, and data must stay within 255 bytes or the length byte would
    // no longer match it.
    Bytes body{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    int sum = 0;
    for (std::uint8_t b : body)
        sum += b;
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. For the end record 00 00 00 01 the sum is 1 and the checksum 0xFF, which gives
    // ":00000001FF".
    body.push_back(static_cast<std::uint8_t>(-sum));
    return ":" + HexDigits(body);
}

// Builds one S-record of the given type. For types 5 and 6 the address field carries the number of
// data records instead of an address, so a caller passes that count as the address.
std::string SRec(int type, std::uint32_t address, const Bytes& data)
{
    // The type fixes the width of the address field: three bytes for S2, S6 and S8, four for S3
    // and S7, two for the others used here (S0, S1, S5, S9).
    const int addressBytes = type == 2 || type == 6 || type == 8 ? 3
                             : type == 3 || type == 7            ? 4
                                                                 : 2;
    // Unlike the length in Intel HEX, this count covers the address and the checksum as well as
    // the data: an S3 record with 2 data bytes has 4 + 2 + 1 = 7.
    Bytes body{static_cast<std::uint8_t>(static_cast<std::size_t>(addressBytes) + data.size() + 1)};
    // Most significant byte first; with two address bytes, 0x1000 goes out as 10 and then 00.
    for (int i = addressBytes - 1; i >= 0; --i)
        body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    int sum = 0;
    for (std::uint8_t b : body)
        sum += b;
    // Ones' complement here, not the two's complement of Intel HEX. SRec(9, 0, {}) has the bytes
    // 03 00 00, a sum of 3 and so a checksum of 0xFC: "S9030000FC".
    body.push_back(static_cast<std::uint8_t>(~sum));
    return "S" + std::to_string(type) + HexDigits(body);
}

// Test data that differs from byte to byte, so a shifted, swapped or lost piece shows in a
// comparison. As 29 is odd, the values repeat only after 256 bytes; another seed adds a constant
// to each of them.
Bytes Pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 29 + seed);
    return b;
}

// Copies n bytes beginning at from. The range isn't checked, so from + n must not exceed the size
// of b.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Ends each line, the last one too, with the given line end, CR LF by default. An empty string in
// the list becomes a blank line, which the tests of line numbers use.
std::string Lines(const std::vector<std::string>& lines, const char* end = "\r\n")
{
    std::string text;
    for (const std::string& line : lines)
        text += line + end;
    return text;
}

// Compares segments in order, address and bytes both. The ASSERT on the count keeps the loop from
// indexing past the shorter list, but it leaves only this helper: the calling test goes on after
// it.
void ExpectSegments(const FirmwareImage& image, const std::vector<ImageSegment>& expected)
{
    ASSERT_EQ(image.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(image.segments[i].address, expected[i].address);
        EXPECT_EQ(image.segments[i].bytes, expected[i].bytes);
    }
}

#ifdef KELBRI_ELF_FIXTURES_DIR
std::string ElfFixture(const std::string& name)
{
    return std::string(KELBRI_ELF_FIXTURES_DIR) + "/" + name;
}
#endif

// The same three pieces in every text format: two in the first 64 KiB, one past it.
const Bytes kA = Pattern(20, 1);
const Bytes kB = Pattern(5, 2);
const Bytes kC = Pattern(7, 3);
// What every reader must make of the two line lists below. The definitions in this file are
// initialised from top to bottom, so the three pieces have to stay above this list and above the
// lines built from them.
const std::vector<ImageSegment> kSegments = {{0x08000000, kA}, {0x08000400, kB}, {0x08012340, kC}};

// The type 4 records give the upper 16 address bits for the data records after them: under 0x0800
// the offset 0x0400 means 0x08000400, under 0x0801 the offset 0x2340 means 0x08012340. The 20
// bytes of kA are split 16 + 4 over two records, so a reader has to join them to give one segment.
const std::vector<std::string> kHexLines = {":020000040800F2",
                                            HexRec(0, 0x0000, Slice(kA, 0, 16)),
                                            HexRec(0, 0x0010, Slice(kA, 16, 4)),
                                            HexRec(0, 0x0400, kB),
                                            ":020000040801F1",
                                            HexRec(0, 0x2340, kC),
                                            ":00000001FF"};

// The S5 record says 4 because it counts only the four S3 records, not the S0 header. Adding or
// removing a data line means changing that number too, since the reader refuses a count that
// doesn't match.
const std::vector<std::string> kS3Lines = {SRec(0, 0, ToBytes("fixture")),
                                           SRec(3, 0x08000000, Slice(kA, 0, 16)),
                                           SRec(3, 0x08000010, Slice(kA, 16, 4)),
                                           SRec(3, 0x08000400, kB),
                                           SRec(3, 0x08012340, kC),
                                           SRec(5, 4, {}),
                                           SRec(7, 0x08000000, {})};

}  // namespace

TEST(FirmwareFiles, EachFormatLoadsToItsSegments)
{
    // The S1 and S2 case lies at 0x1000 and 0x012345, below the 0x08000000 at which data is
    // otherwise refused, so it needs the lower bound taken away.
    ImageReadOptions anywhere;
    anywhere.lowest = 0;
    ImageReadOptions binaryAt;
    binaryAt.binaryAddress = 0x08004001;
    // Some file names contradict the content on purpose, such as S-records named .bin: the
    // expected format shows that content decides. Raw binaries carry no address, so theirs comes
    // from the options or, when none is given, is FlashBase.
    struct Case {
        const char* name;
        Bytes file;
        std::string fileName;
        ImageReadOptions options;
        ImageFormat format;
        std::vector<ImageSegment> segments;
    } cases[] = {
        {"HEX, CR LF", ToBytes(Lines(kHexLines)), "a.hex", {}, ImageFormat::IntelHex, kSegments},
        {"HEX, LF, no extension",
         ToBytes(Lines(kHexLines, "\n")),
         "firmware",
         {},
         ImageFormat::IntelHex,
         kSegments},
        {"HEX, UTF-16 as the window writes it",
         Utf16File(Lines(kHexLines)),
         "a.hex",
         {},
         ImageFormat::IntelHex,
         kSegments},
        {"S3 with header, count and end",
         ToBytes(Lines(kS3Lines)),
         "a.s37",
         {},
         ImageFormat::SRecord,
         kSegments},
        {"S3, LF, named .bin",
         ToBytes(Lines(kS3Lines, "\n")),
         "a.bin",
         {},
         ImageFormat::SRecord,
         kSegments},
        {"S1 and S2, with S9 and S8",
         ToBytes(Lines(
             {SRec(1, 0x1000, kA), SRec(2, 0x012345, kB), SRec(9, 0x1000, {}), SRec(8, 0, {})})),
         "a.srec",
         anywhere,
         ImageFormat::SRecord,
         {{0x1000, kA}, {0x012345, kB}}},
        {"binary at an odd address",
         Pattern(3000, 9),
         "a.bin",
         binaryAt,
         ImageFormat::Binary,
         {{0x08004001, Pattern(3000, 9)}}},
        // An erased vector table looks like nothing but binary.
        {"binary of 0xFF",
         Bytes(64, 0xFF),
         "dump",
         {},
         ImageFormat::Binary,
         {{FlashBase, Bytes(64, 0xFF)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLoad load = LoadImageData(c.file, c.fileName, c.options);
        // ASSERT stops the whole test at the first format that fails to load, before its empty
        // result is compared. The message is built only on failure, so the error is read only when
        // there is one.
        ASSERT_FALSE(load.error) << load.error->Describe();
        EXPECT_EQ(load.image.format, c.format);
        ExpectSegments(load.image, c.segments);
    }
}

TEST(FirmwareFiles, ElfLoadsItsSegmentsByPhysicalAddress)
{
#ifndef KELBRI_ELF_FIXTURES_DIR
    // Without the macro there are no files to read, and the test reports itself as skipped instead
    // of passing without having checked anything.
    GTEST_SKIP() << "no ELF fixtures: arm-none-eabi binutils were not found";
#else
    // The data segment runs at 0x20000000 and is stored at 0x08012000; its zeroed RAM is not
    // in the file and must not be written.
    ImageLoad load = LoadImageFile(ElfFixture("app.elf"));
    ASSERT_FALSE(load.error) << load.error->Describe();
    EXPECT_EQ(load.image.format, ImageFormat::Elf);
    // The expected bytes come from separate files next to the ELF file, so they don't depend on
    // the reader under test.
    ExpectSegments(load.image, {{0x08000000, ReadBytes(ElfFixture("code.bin"))},
                                {0x08012000, ReadBytes(ElfFixture("data.bin"))}});

    // Recognised by content under any name.
    const Bytes elf = ReadBytes(ElfFixture("app.elf"));
    EXPECT_EQ(LoadImageData(elf, "firmware.hex").image.format, ImageFormat::Elf);

    // Keeps the first 0x1010 = 4112 bytes, so the headers can still be read while segment data
    // they name is cut off. The fixture must be at least that long, or the end iterator would lie
    // outside it.
    Bytes truncated(elf.begin(), elf.begin() + 0x1010);
    const std::pair<Bytes, std::string> refused[] = {
        {ReadBytes(ElfFixture("object.o")), "object file"},
        {truncated, "past the end of the file"},
    };
    for (const auto& [file, reason] : refused) {
        ImageLoad bad = LoadImageData(file, "x.elf");
        ASSERT_TRUE(bad.error);
        EXPECT_NE(bad.error->Describe().find(reason), std::string::npos) << bad.error->Describe();
    }
    // An object file is a proper ELF file with nothing placed to load, hence NoData and not
    // Format.
    EXPECT_EQ(LoadImageData(ReadBytes(ElfFixture("object.o")), "x").error->kind,
              ImageErrorKind::NoData);
    // A flash smaller than where the data segment is stored: refused at that segment.
    ImageReadOptions small;
    // The end is exclusive: the last allowed byte is at 0x0800FFFF. The code at 0x08000000 fits,
    // while the data stored from 0x08012000 to 0x08012028 doesn't, and segments are numbered from
    // 0, so the message names segment 1.
    small.end = FlashBase + 0x10000;
    ImageLoad tooHigh = LoadImageData(elf, "app.elf", small);
    ASSERT_TRUE(tooHigh.error);
    EXPECT_EQ(tooHigh.error->kind, ImageErrorKind::BeyondRange);
    EXPECT_EQ(tooHigh.error->Describe(), "segment 1: data up to 0x08012028 runs past 0x08010000");
#endif
}

TEST(FirmwareFiles, RefusalsSayWhatAndWhere)
{
    // A 64 KiB flash that ends at 0x08010000. Nine bytes at offset 0xFFF8 reach 0x08010001, one
    // byte too far, and that end is what the message gives.
    ImageReadOptions flash64;
    flash64.end = FlashBase + 0x10000;
    ImageReadOptions binaryHigh;
    // Only 16 bytes remain below 4 GiB from here, so the 32-byte binary would end at 0x100000010.
    // The sum needs more than 32 bits to be seen as too large.
    binaryHigh.binaryAddress = 0xFFFFFFF0;
    std::string badSum = HexRec(0, 0x10, {1, 2});
    // Changes the last checksum digit to '0', or to '1' if it was '0' already, so the record is
    // wrong whatever the builder produced. Here the sum is 0x15 and the checksum 0xEB, which
    // becomes 0xE0.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    std::string badSRec = SRec(3, 0x08000000, {1, 2});
    badSRec.back() = badSRec.back() == '0' ? '1' : '0';
    const std::string head = ":020000040800F2";
    struct Case {
        const char* name;
        Bytes file;
        std::string fileName;
        ImageReadOptions options;
        ImageErrorKind kind;
        std::string described;  // Describe(), or the part of it that matters
    } cases[] = {
        {"empty", {}, "a.hex", {}, ImageErrorKind::Empty, "the file is empty"},
        {"HEX checksum",
         ToBytes(Lines({head, HexRec(0, 0, {1}), "", badSum})),
         "a.hex",
         {},
         ImageErrorKind::Format,
         "line 4: checksum mismatch"},
        {"HEX without extended address",
         ToBytes(Lines({HexRec(0, 0x10, {1})})),
         "a.hex",
         {},
         ImageErrorKind::BelowRange,
         "line 1: data at 0x00000010 is below 0x08000000"},
        // As the window's reader has it: a record of no bytes still names an address.
        {"HEX empty record below the flash",
         ToBytes(Lines({HexRec(0, 0x1000, {})})),
         "a.hex",
         {},
         ImageErrorKind::BelowRange,
         "line 1: data at 0x00001000 is below 0x08000000"},
        {"HEX past the flash given", ToBytes(Lines({head, HexRec(0, 0xFFF8, Bytes(9, 0))})),
         "a.hex", flash64, ImageErrorKind::BeyondRange,
         "line 2: data up to 0x08010001 runs past 0x08010000"},
        {"HEX four-byte linear address",
         ToBytes(Lines({":04000004FFFFFFFFFC"})),
         "a.hex",
         {},
         ImageErrorKind::Format,
         "line 1: an extended address record holds 2 bytes, not 4"},
        {"HEX unknown record type",
         ToBytes(Lines({head, HexRec(6, 0, {1, 2})})),
         "a.hex",
         {},
         ImageErrorKind::Format,
         "line 2: unknown record type 06"},
        {"HEX, nothing but the end",
         ToBytes(Lines({head, ":00000001FF"})),
         "a.hex",
         {},
         ImageErrorKind::NoData,
         "no data in this Intel HEX file"},
        {"named .hex, binary inside",
         Pattern(100, 0),
         "a.hex",
         {},
         ImageErrorKind::Format,
         "line 1: "},
        {"S-record checksum",
         ToBytes(Lines({SRec(0, 0, {}), badSRec})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 2: checksum mismatch"},
        {"S-record longer than its count",
         ToBytes(Lines({SRec(3, 0x08000000, {1}).insert(4, "00")})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 1: longer than its byte count"},
        {"S-record shorter than its count",
         ToBytes(Lines({SRec(3, 0x08000000, {1}).substr(0, 14)})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 1: shorter than its byte count"},
        {"S-record count too small for its address",
         ToBytes(Lines({"S3030000FC"})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 1: byte count too small for an S3 record"},
        {"S-record lost a record",
         ToBytes(Lines({SRec(3, 0x08000000, {1}), SRec(3, 0x08000001, {2}), SRec(5, 3, {})})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 3: the record count says 3, but 2 data records came before it"},
        {"S4 is reserved",
         ToBytes(Lines({SRec(3, 0x08000000, {1}), "S4030000FC"})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 2: not a record type: S4"},
        {"S and a byte that is no text",
         ToBytes("S\xFF"),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 1: not a record type: S\\xFF"},
        {"S9 with data",
         ToBytes(Lines({SRec(3, 0x08000000, {1}), SRec(9, 0, {7})})),
         "a.srec",
         {},
         ImageErrorKind::Format,
         "line 2: an S9 record holds no data"},
        {"S1 below the flash",
         ToBytes(Lines({SRec(1, 0x1000, {1})})),
         "a.s19",
         {},
         ImageErrorKind::BelowRange,
         "line 1: data at 0x00001000 is below 0x08000000"},
        {"S-record with a blank first",
         ToBytes(" " + SRec(1, 0x1000, {1})),
         "a.s19",
         {},
         ImageErrorKind::Format,
         "line 1: a record begins with 'S'"},
        {"named .elf, text inside",
         ToBytes("hello"),
         "a.elf",
         {},
         ImageErrorKind::Format,
         "not an ELF file"},
        {"binary past 4 GiB", Bytes(32, 0), "a.bin", binaryHigh, ImageErrorKind::BeyondRange,
         "binary at 0xFFFFFFF0: data up to 0x100000010 runs past 0x100000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLoad load = LoadImageData(c.file, c.fileName, c.options);
        ASSERT_TRUE(load.error);
        EXPECT_EQ(load.error->kind, c.kind);
        EXPECT_EQ(load.error->Describe().substr(0, c.described.size()), c.described);
        // A refusal hands back no partial data, even if good records came first, as in the case
        // whose count record says 3 after two valid ones.
        EXPECT_TRUE(load.image.segments.empty());
    }

    // A file that can't be opened gives CannotRead with the system's own text, not Empty as for a
    // file of no bytes.
    ImageLoad missing = LoadImageFile("/nonexistent/kelbri/a.hex");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind, ImageErrorKind::CannotRead);
    EXPECT_EQ(missing.error->Describe(), "cannot read the file: No such file or directory");
}

// Hostile ELF files: an address that would wrap past the range check, and one file's bytes
// named by tens of thousands of segments, which would gather far more than any flash.
TEST(FirmwareFiles, HostileElfFilesAreRefusedWithoutWrappingOrGatheringWithoutEnd)
{
    const Bytes small = Pattern(0x200, 4);
    const Bytes big(3400u << 10, 0x5A);
    // All entries name the same 3400 KiB from the start of the data. Twenty of them already come
    // to 68,000 KiB, above the 65,535 KiB of the message, and all 60,000 would need about 209 GB,
    // so the total has to be checked while gathering.
    std::vector<ElfSegment> many(60000, ElfSegment{FlashBase, 0, big.size()});
    ImageReadOptions hundred;
    // A limit in bytes, small enough to test the exact edge: 60 + 41 = 101 is refused and 60 + 40
    // = 100 is accepted. The message shows whole KiB, so 100 bytes appear as 0.
    hundred.maxTotal = 100;
    // In the first case 0xFFFFFFFFFFFFFF00 + 0x200 is 0x100 in 64 bits, which would look like a
    // small end address; the start must be checked before the sum is trusted.
    const struct {
        const char* name;
        Bytes file;
        ImageReadOptions options;
        ImageErrorKind kind;
        std::string described;
    } cases[] = {
        {"64-bit address that wraps", MakeElf64({{0xFFFFFFFFFFFFFF00, 0, 0x200}}, small), {},
         ImageErrorKind::BeyondRange, "segment 0: data at 0xFFFFFFFFFFFFFF00 runs past"},
        {"address past 32 bits", MakeElf64({{0x1'0000'0000, 0, 0x10}}, small), {},
         ImageErrorKind::BeyondRange, "segment 0: data up to 0x100000010 runs past 0x100000000"},
        {"60,000 segments over one file", MakeElf64(many, big), {}, ImageErrorKind::TooLarge,
         "more than 65535 KiB of data in all"},
        {"overlaps counted each time",
         MakeElf64({{FlashBase, 0, 60}, {FlashBase, 0, 41}}, small), hundred,
         ImageErrorKind::TooLarge, "segment 1: more than 0 KiB of data in all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLoad load = LoadImageData(c.file, "hostile.elf", c.options);
        ASSERT_TRUE(load.error.has_value());
        EXPECT_EQ(load.error->kind, c.kind);
        EXPECT_NE(load.error->Describe().find(c.described), std::string::npos)
            << load.error->Describe();
    }
    // Exactly at the limit is still allowed. Both segments start at the same address, so merged
    // they'd fill only 60 bytes, yet the total counts 100.
    ImageLoad within =
        LoadImageData(MakeElf64({{FlashBase, 0, 60}, {FlashBase, 0, 40}}, small), "a.elf", hundred);
    EXPECT_FALSE(within.error.has_value()) << within.error->Describe();
}

// Content that is recognised wins over the name, and the extension, in either case, decides only
// for the rest. With neither, as for a file called just "hex" without a dot, the format is Binary.
TEST(FirmwareFiles, FormatByContentThenByName)
{
    struct Case {
        // Filled from string literals, so content stops at the first null byte; the inputs with
        // nulls are tested as Bytes below. The ELF literal is split after \x7F because the E would
        // otherwise be read as another hex digit. Blanks, line ends and a UTF-8 mark may come
        // before the ':', and an 'S' counts only with a digit after it, so "SX" is Binary.
        std::string content;
        const char* fileName;
        ImageFormat format;
    } cases[] = {
        {"\x7F"
         "ELF\x01",
         "a.hex", ImageFormat::Elf},
        {"\r\n  :00000001FF", "a.bin", ImageFormat::IntelHex},
        {"S00600004844521B", "A.BIN", ImageFormat::SRecord},
        {"SX", "a.bin", ImageFormat::Binary},
        {"\xEF\xBB\xBF:00000001FF", "a.bin", ImageFormat::IntelHex},
        {"\x01\x02", "A.HEX", ImageFormat::IntelHex},
        {"\x01\x02", "a.ihx", ImageFormat::IntelHex},
        {"\x01\x02", "a.S19", ImageFormat::SRecord},
        {"\x01\x02", "a.mot", ImageFormat::SRecord},
        {"\x01\x02", "a.elf", ImageFormat::Elf},
        {"\x01\x02", "hex", ImageFormat::Binary},
        {":", "", ImageFormat::IntelHex},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DetectImageFormat(ToBytes(c.content), c.fileName), c.format)
            << c.fileName << ": " << c.content;
    // The window's UTF-16 files; a byte-order mark alone does not make a binary text.
    EXPECT_EQ(DetectImageFormat(Utf16File(" :00000001FF"), "x"), ImageFormat::IntelHex);
    // After the mark, the bytes 00 20 form the little-endian unit 0x2000, which begins no record
    // of either text format.
    EXPECT_EQ(DetectImageFormat(Bytes{0xFF, 0xFE, 0x00, 0x20}, "x"), ImageFormat::Binary);
}

// ---- Segments ---------------------------------------------------------------------------------

TEST(FirmwareImage, LaterRecordsWinAndDataThatMeetsIsOneSegment)
{
    // Out of order, overlapping, touching, and one apart by a single byte.
    const std::string file = Lines({":020000040800F2", HexRec(0, 0x0010, {1, 2, 3, 4}),
                                    HexRec(0, 0x0000, Bytes(16, 0xAA)), HexRec(0, 0x0012, {9}),
                                    HexRec(0, 0x0000, {0x55}), HexRec(0, 0x0016, {7})});
    ImageLoad load = LoadImageData(ToBytes(file), "a.hex");
    ASSERT_FALSE(load.error) << load.error->Describe();
    // The expected result, record by record: sixteen 0xAA at 0x00 meet the 1, 2, 3, 4 at 0x10,
    // then the later 9 replaces the 3 at 0x12 and the later 0x55 replaces the byte at 0x00.
    Bytes first(16, 0xAA);
    first[0] = 0x55;
    first.insert(first.end(), {1, 2, 9, 4});
    // The first segment ends at 0x08000014 and the next byte written is at 0x08000016, so the two
    // aren't joined and the unwritten gap isn't filled in.
    ExpectSegments(load.image, {{0x08000000, first}, {0x08000016, {7}}});
    EXPECT_EQ(load.image.FirstAddress(), 0x08000000u);
    // The end is one past the last byte, which is the 7 at 0x08000016.
    EXPECT_EQ(load.image.EndAddress(), 0x08000017u);
}

// ---- The window's reader, typed ---------------------------------------------------------------

TEST(ReadHexData, RefusalsAreTypedWithTheirLineAndEnglishReason)
{
    const std::string head = ":020000040800F2";
    struct Case {
        Bytes file;
        ImageErrorKind kind;
        std::string described;
    } cases[] = {
        {{}, ImageErrorKind::Empty, "the file is empty"},
        {ToBytes(Lines({head, "", ":0100010043BA"})), ImageErrorKind::Format,
         "line 3: checksum mismatch"},
        {ToBytes(Lines({HexRec(0, 0x10, {1})})), ImageErrorKind::BelowRange,
         "line 1: address 0x00000010 is below the flash"},
        {ToBytes(Lines({head, HexRec(0, 0xFFFF, {1, 2})})), ImageErrorKind::BeyondRange,
         "line 2: data up to 0x08010001 does not fit the image"},
        {Bytes{':', 0, '1'}, ImageErrorKind::Format, "line 1: record too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        // A fresh image for each case, so nothing left by one refused file can affect the next.
        FlashImage image;
        std::optional<ImageError> error = ReadHexData(c.file, image);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind);
        EXPECT_EQ(error->Describe(), c.described);
    }
    FlashImage image;
    std::optional<ImageError> missing = ReadHexFile("/nonexistent/kelbri/a.hex", image);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, ImageErrorKind::CannotRead);
    // The image passed to the failed read above can be used again, and success is an empty
    // optional.
    EXPECT_EQ(ReadHexData(ToBytes(Lines({head, HexRec(0, 2, {7})})), image), std::nullopt);
    // The bytes are indexed by offset from the start of the flash: address 0x08000002 is index 2.
    EXPECT_EQ(image.bytes[2], 7);
}

// ---- Writers ----------------------------------------------------------------------------------

TEST(EncodeIntelHex, RecordsOnSixteenByteLinesAndEveryUpperAddress)
{
    const Bytes data = {0x00, 0xFF, 0x11, 0x22};
    // The four bytes straddle 0x08020000. A data record holds only a 16-bit offset, so the writer
    // must split there and give the new upper half, 0x0802, before going on at offset 0.
    EXPECT_EQ(EncodeIntelHex(0x0801FFFE, data),
              ToBytes(Lines({HexRec(4, 0, {0x08, 0x01}), HexRec(0, 0xFFFE, {0x00, 0xFF}),
                             HexRec(4, 0, {0x08, 0x02}), HexRec(0, 0x0000, {0x11, 0x22}),
                             ":00000001FF"})));
    // No data means no address record either, just the end record.
    EXPECT_EQ(EncodeIntelHex(0x08000000, {}), ToBytes(Lines({":00000001FF"})));
    // The very last 32-bit address can still be written. The lengths are those of the address,
    // data and end records, each with its CR LF: 15 + 2, 13 + 2 and 11 + 2 characters.
    EXPECT_EQ(EncodeIntelHex(0xFFFFFFFF, Bytes{1}).size(), 17u + 15u + 13u);
    // A second byte would lie at 0x100000000, which the format can't express, so the writer throws
    // instead of wrapping round to address 0.
    EXPECT_THROW(EncodeIntelHex(0xFFFFFFFF, Bytes{1, 2}), std::invalid_argument);
}

// Written at an odd address across a 64 KiB boundary, read back by our reader and by objcopy.
TEST(EncodeIntelHex, ReadsBackToTheSameBytes)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(5);
    Bytes data(0x12345);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    // Thirteen bytes before 0x08010000. The 0x12345 bytes end at 0x08022338, so the file crosses
    // two 64 KiB boundaries and needs three upper addresses.
    const std::uint32_t address = 0x0800FFF3;
    const Bytes file = EncodeIntelHex(address, data);
    // The name has no extension, so the reader has to recognise the writer's output by its
    // content.
    ImageLoad load = LoadImageData(file, "x");
    ASSERT_FALSE(load.error) << load.error->Describe();
    ExpectSegments(load.image, {{address, data}});

    // Checked only after our own round trip, so a machine without objcopy has still tested that
    // half.
    if (RunProgram({"objcopy", "--version"}) != 0)
        GTEST_SKIP() << "objcopy is not installed";
    ScratchDir dir;
    WriteBytes(dir.Path("a.hex"), file);
    ASSERT_EQ(
        RunProgram({"objcopy", "-I", "ihex", "-O", "binary", dir.Path("a.hex"), dir.Path("a.bin")}),
        0);
    // For binary output objcopy starts the file at the lowest loaded address, so no padding comes
    // before the data and the two can be compared directly.
    EXPECT_EQ(ReadBytes(dir.Path("a.bin")), data);
}

TEST(SaveFiles, CompleteFilesOrAReason)
{
    ScratchDir dir;
    const Bytes data = Pattern(100, 4);
    // The old file is much longer than the 100 new bytes, so any tail left from it would show in
    // the comparison.
    WriteBytes(dir.Path("old.bin"), Bytes(5000, 0));
    EXPECT_EQ(SaveBinaryFile(dir.Path("old.bin"), data), std::nullopt);
    EXPECT_EQ(ReadBytes(dir.Path("old.bin")), data);
    EXPECT_EQ(SaveIntelHexFile(dir.Path("a.hex"), 0x08000010, data), std::nullopt);
    EXPECT_EQ(ReadBytes(dir.Path("a.hex")), EncodeIntelHex(0x08000010, data));
    // The complete list of names: a helper file left behind by either save would make this fail.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.hex", "old.bin"}));

    // Both writers must report a missing parent folder in the same way, and neither may create it.
    for (const auto& error : {SaveBinaryFile(dir.Path("no/such/folder.bin"), data),
                              SaveIntelHexFile(dir.Path("no/such/folder.hex"), 0, data)}) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->cannotCreate);
        EXPECT_EQ(error->reason, "No such file or directory");
    }
    std::filesystem::create_directory(dir.Path("folder"));
    // Saving over an existing folder has to fail and leave the folder in place. Only the presence
    // of an error is checked, not its text.
    std::optional<FileWriteError> onFolder = SaveBinaryFile(dir.Path("folder"), data);
    ASSERT_TRUE(onFolder);
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("folder")));
}
