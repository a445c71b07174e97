/*
 * Checks reading Intel HEX from three levels up: ParseNumber on bare digit strings, ParseHexRecord
 * on single lines, and LoadHexData on whole files held in memory. Rec builds valid lines, which
 * the tests then damage, reorder or encode as 8-bit or UTF-16 text. Results come back in a
 * FlashImage, whose bytes start as 0xFF, while refusals are read from the messages a
 * RecordingOwner has collected. ParseHexRecord also carries a HexLoaderState from line to line, so
 * in tests that share one state the order of the records decides the addresses.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include "operations/operations.h"
#include "test_support.h"
#include "support/owners/recording_owner.h"

using namespace images_test;

namespace {

// A well-formed record line, its checksum worked out here rather than by the code under test.
std::string Rec(int type, int address, const Bytes& data)
{
    // The count is a single byte, so data must hold at most 255 bytes; a longer vector would wrap
    // and give a record whose count is wrong.
    Bytes body{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    int sum = 0;
    for (std::uint8_t b : body)
        sum += b;
    // Negating the sum makes all the bytes of a record, checksum included, add up to 0 modulo 256.
    // For Rec(0, 0, {0x42}) the sum is 0x01 + 0x42 = 0x43, the checksum 0xBD and the line
    // ":0100000042BD".
    body.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (std::uint8_t b : body) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line;
}

// What one refusal must look like to the user. Caption and icon are part of it because they differ
// between errors: a bad address comes under the application title without an icon, a bad format
// under the error caption with one.
struct ExpectedMessage {
    const char* text;
    const char* caption;
    MessageIcon icon;
};
const ExpectedMessage kFormat{kMsgFileFormatError, kCaptionError, MessageIcon::Error};
const ExpectedMessage kAddress{kMsgHexAddressError, kAppTitle, MessageIcon::None};
const ExpectedMessage kSize{kMsgFileSizeMismatch, kCaptionError, MessageIcon::Error};
const ExpectedMessage kEmpty{kMsgEmptyFile, kAppTitle, MessageIcon::Exclamation};

// Demands exactly one message, so a load that reports the same failure twice fails here too. With
// the default detailPart the search is for an empty string, which is found at position 0 of any
// detail, so the detail then goes unchecked.
void ExpectOneMessage(const RecordingOwner& owner, const ExpectedMessage& expected,
                      const std::string& detailPart = "")
{
    // Has to be an ASSERT: it leaves the helper before messages[0] is read from an empty list. It
    // does not end the calling test.
    ASSERT_EQ(owner.messages.size(), 1u);
    const Message& m = owner.messages[0];
    EXPECT_EQ(m.text, expected.text);
    EXPECT_EQ(m.caption, expected.caption);
    EXPECT_EQ(m.icon, expected.icon);
    EXPECT_EQ(m.buttons, MessageButtons::Ok);
    EXPECT_NE(m.detail.find(detailPart), std::string::npos) << m.detail;
}

// Feeds the text in as plain 8-bit bytes, with no byte-order mark added.
bool Load(RecordingOwner& owner, const std::string& text, FlashImage& image)
{
    Bytes bytes = ToBytes(text);
    return LoadHexData(&owner, bytes, image);
}

}  // namespace

// ---- ParseNumber ------------------------------------------------------------------------------

TEST(ParseNumber, DigitsSignsAndOddCharacters)
{
    // An empty string gives -1 whatever the radix, and even ahead of the radix check, since radix
    // 8 otherwise gives 0. A character outside the radix counts as 0 but still takes up a place:
    // "12A" in radix 10 is 100 + 20 + 0 = 120, and "1210" in radix 2 is 8 + 0 + 2 + 0 = 10. Values
    // above INT32_MAX come out as INT32_MIN and do not wrap, so "FFFFFFFF" is not -1 and can't be
    // mistaken for the empty string.
    struct Case {
        const char* text;
        int radix;
        std::int32_t expected;
    } cases[] = {
        {"", 16, -1},
        {"", 2, -1},
        {"", 8, -1},
        {"1F", 16, 0x1F},
        {"1f", 16, 0x1F},
        {"G1", 16, 1},  // not a digit: counts as 0 and keeps its position
        {" 1", 16, 1},
        {"1 ", 16, 0x10},
        {"7FFFFFFF", 16, INT32_MAX},
        {"80000000", 16, INT32_MIN},
        {"FFFFFFFF", 16, INT32_MIN},
        {"0000000000000001", 16, 1},
        {"123", 10, 123},
        {"12A", 10, 120},
        {"1010", 2, 10},
        {"1210", 2, 10},
        {"17", 8, 0},
        {"17", 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseNumber(c.text, c.radix), c.expected)
            << '"' << c.text << "\" radix " << c.radix;
    // Far beyond any double: still the out-of-range value, not whatever an infinity turns into.
    EXPECT_EQ(ParseNumber(std::string(400, 'F'), 16), INT32_MIN);
    // Length alone is no overflow: 400 leading zeros add nothing to the value.
    EXPECT_EQ(ParseNumber(std::string(400, '0') + "2", 16), 2);
}

// ---- ParseHexRecord, one line at a time -------------------------------------------------------

TEST(ParseHexRecord, RefusesMalformedRecordsAndBadAddresses)
{
    // This is ":0400100001020304E2". Index 0 is the colon, 1 to 8 hold count, address and type, 9
    // to 16 the data and 17 to 18 the checksum; the edits below rely on these positions.
    const std::string good = Rec(0, 0x0010, {0x01, 0x02, 0x03, 0x04});
    std::string badDigit = good;
    // Index 10 is the second digit of the first data byte. Messages count columns from 1, hence
    // "column 11" in the table, and "column 5" for the blank at index 4.
    badDigit[10] = 'G';
    std::string blankInside = good;
    blankInside[4] = ' ';
    std::string badChecksum = good;
    badChecksum.back() = badChecksum.back() == '0' ? '1' : '0';
    // Count says 4, three data bytes follow: the checksum is right for what is there.
    std::string shortData = Rec(0, 0x0010, {0x01, 0x02, 0x03});
    // Raises the count from 3 to 4 and leaves the data alone. The checksum is then worked out
    // again as 0x100 - 0x1A = 0xE6, so that the missing byte is the one thing left to complain
    // about.
    shortData[2] = '4';
    shortData.replace(shortData.size() - 2, 2, [&] {
        char cs[3];
        std::snprintf(cs, sizeof cs, "%02X", (0x100 - ((4 + 0x10 + 1 + 2 + 3) & 0xFF)) & 0xFF);
        return std::string(cs);
    }());
    // Each line has a single reason to be refused, with one exception: "longer than count" keeps
    // the checksum of four data bytes while carrying five, so the complaint about length has to
    // win over the one about the checksum. Size errors name the address just past the record:
    // 0x0800FFF0 plus 17 bytes is 0x08010001. An upper address of 0x8000 sets the sign bit of a
    // 32-bit address, and the result must count as below the flash, not beyond it.
    struct Case {
        const char* name;
        std::string line;
        int upper;
        ExpectedMessage message;
        const char* detail;
    } cases[] = {
        {"empty", "", 0x0800, kFormat, "':'"},
        {"leading blank", " " + good, 0x0800, kFormat, "':'"},
        {"no colon", good.substr(1), 0x0800, kFormat, "':'"},
        {"too short", ":0000000", 0x0800, kFormat, "short"},
        {"non-hex digit", badDigit, 0x0800, kFormat, "column 11"},
        {"blank inside", blankInside, 0x0800, kFormat, "column 5"},
        {"wrong checksum", badChecksum, 0x0800, kFormat, "checksum"},
        {"shorter than count", shortData, 0x0800, kFormat, "shorter"},
        {"longer than count", good.substr(0, 9) + "0102030405" + good.substr(17), 0x0800, kFormat,
         "longer"},
        {"a second record after the checksum", good + "\r" + good, 0x0800, kFormat, "column"},
        {"below the flash", good, 0x0000, kAddress, "0x00000010"},
        {"just below the flash", Rec(0, 0xFFFF, {0x00}), 0x07FF, kAddress, "0x07FFFFFF"},
        {"upper address 0x8000: negative", good, 0x8000, kAddress, "0x80000010"},
        {"beyond the image", Rec(0, 0xFFF0, Bytes(17, 0xAB)), 0x0800, kSize, "0x08010001"},
        {"past the end", Rec(0, 0x0000, {0x00}), 0x0801, kSize, "0x08010001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        FlashImage image;
        // A fresh state for each case, so the upper address set for one cannot leak into the next.
        HexLoaderState state;
        state.upperAddress = static_cast<std::uint16_t>(c.upper);
        EXPECT_FALSE(ParseHexRecord(&owner, c.line, image, state));
        ExpectOneMessage(owner, c.message, c.detail);
        // A refused record must leave the bounds at their empty values, -1 for no first address
        // and 0 for no length.
        EXPECT_EQ(image.firstAddress, -1);
        EXPECT_EQ(image.length, 0);
    }
}

TEST(ParseHexRecord, AppliesDataAndAddressRecords)
{
    RecordingOwner owner;
    FlashImage image;
    HexLoaderState state;
    // The calls share one image and one state, so each step below starts from what the earlier
    // ones left behind; moving a line changes the expected addresses.
    auto apply = [&](const std::string& line) {
        return ParseHexRecord(&owner, line, image, state);
    };

    EXPECT_TRUE(apply(":020000040800f2"));  // lower-case digits
    EXPECT_EQ(state.upperAddress, 0x0800);
    EXPECT_TRUE(apply(Rec(0, 0xFFF0, Bytes(16, 0x5A)) + " \t\r"));  // blanks after the checksum
    EXPECT_EQ(image.bytes[0xFFF0], 0x5A);
    EXPECT_EQ(image.bytes[0xFFFF], 0x5A);
    EXPECT_EQ(image.firstAddress, FlashBase + 0xFFF0);
    // The length runs from the flash base to just past the highest byte written, not from the
    // first address: 0xFFF0 + 16 = 0x10000.
    EXPECT_EQ(image.length, 0x10000);

    // Out of order: the bounds widen to take in every byte.
    EXPECT_TRUE(apply(Rec(0, 0x0100, {0x11, 0x22})));
    // The first address moves down to the new record, while the length stays because the highest
    // byte is still at 0xFFFF.
    EXPECT_EQ(image.firstAddress, FlashBase + 0x0100);
    EXPECT_EQ(image.length, 0x10000);
    EXPECT_EQ(image.bytes[0x0101], 0x22);
    EXPECT_EQ(image.bytes[0x0102], 0xFF);

    // Count 0 covers no byte and leaves the bounds alone.
    EXPECT_TRUE(apply(Rec(0, 0x0010, {})));
    EXPECT_EQ(image.firstAddress, FlashBase + 0x0100);

    // Segment and linear bases add up.
    EXPECT_TRUE(apply(Rec(2, 0, {0x00, 0x20})));
    EXPECT_EQ(state.segmentBase, 0x0020);
    EXPECT_TRUE(apply(Rec(0, 0x0001, {0x77})));
    // A segment base counts in units of 16 bytes, so the address is 0x08000000 + 0x0020 * 16 +
    // 0x0001 = 0x08000201.
    EXPECT_EQ(image.bytes[0x0201], 0x77);

    // A four-byte linear address above 0x7FFFFFFF parses to INT32_MIN, whose low half is 0.
    EXPECT_TRUE(apply(":04000004FFFFFFFFFC"));
    // With the upper address at 0, a data record from here on would fall below the flash and be
    // refused, so the records that follow carry none.
    EXPECT_EQ(state.upperAddress, 0);

    // End of file, start addresses and unknown types change nothing.
    const FlashBytes before = image.bytes;
    for (const std::string& line :
         {Rec(1, 0, {}), Rec(3, 0, {0, 0, 1, 0}), Rec(5, 0, {8, 0, 0, 0}), Rec(6, 0, {1, 2})})
        EXPECT_TRUE(apply(line)) << line;
    EXPECT_EQ(image.bytes, before);
    EXPECT_TRUE(owner.messages.empty());
}

// The limit is the smaller of the image's capacity and the flash area itself. With a capacity of
// 0x100, 16 bytes at 0xF0 end exactly at 0x100 and fit; at 0xF1 they end at 0x101 and don't.
TEST(ParseHexRecord, CapacityBoundsTheImage)
{
    RecordingOwner owner;
    HexLoaderState state;
    state.upperAddress = 0x0800;
    FlashImage small;
    small.capacity = 0x100;
    EXPECT_TRUE(ParseHexRecord(&owner, Rec(0, 0x00F0, Bytes(16, 1)), small, state));
    EXPECT_FALSE(ParseHexRecord(&owner, Rec(0, 0x00F1, Bytes(16, 1)), small, state));
    // A capacity larger than the area cannot open the way past its end.
    FlashImage large;
    // The record ends at 0x10008, within this capacity but 8 bytes past the 0x10000 bytes the
    // image holds.
    large.capacity = 0x20000;
    EXPECT_FALSE(ParseHexRecord(&owner, Rec(0, 0xFFF8, Bytes(16, 1)), large, state));
    // Offset 0xFFF8 itself lies inside the area, so its 0xFF shows that a record which doesn't fit
    // is refused whole and not written up to the edge.
    EXPECT_EQ(large.bytes[0xFFF8], 0xFF);
    ASSERT_EQ(owner.messages.size(), 2u);
    EXPECT_EQ(owner.messages[1].text, kMsgFileSizeMismatch);
}

// ---- Whole files ------------------------------------------------------------------------------

class GoldenSample : public ::testing::TestWithParam<const char*> {};

// The same records in both encodings and with both line ends load to the same image, records out
// of order and after the end-of-file record included.
TEST_P(GoldenSample, LoadsToTheGoldenImage)
{
    const Bytes crlf = ReadBytes(GoldenPath("reader_sample.hex"));
    const std::string text(crlf.begin(), crlf.end());
    std::string lf;
    for (char c : text)
        if (c != '\r')
            lf += c;
    // Held as a std::string so that the comparisons below look at characters and not at pointers.
    const std::string variant = GetParam();
    Bytes file = variant == "8-bit CR LF"    ? crlf
                 : variant == "8-bit LF"     ? ToBytes(lf)
                 : variant == "UTF-16 CR LF" ? Utf16File(text)
                                             : Utf16File(lf);
    const Bytes expected = ReadBytes(GoldenPath("reader_sample.bin"));
    unsigned first = 0, length = 0;
    {
        // Both numbers in the bounds file are hexadecimal. They start as 0, so an unreadable file
        // fails the comparisons below.
        std::ifstream bounds(GoldenPath("reader_sample.bounds"));
        bounds >> std::hex >> first >> length;
    }

    RecordingOwner owner;
    FlashImage image;
    ASSERT_TRUE(LoadHexData(&owner, file, image));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_EQ(image.firstAddress, static_cast<std::int32_t>(first));
    EXPECT_EQ(image.length, static_cast<std::int32_t>(length));
    const std::size_t offset = first - FlashBase;
    // Length counts from the flash base, so the gap before the first byte plus the size of the
    // binary must equal it. The test has to stop here if it doesn't, because the comparison below
    // steps offset bytes into the image.
    ASSERT_EQ(offset + expected.size(), length);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.bytes.begin() + offset));
    // Bytes below the first address were never written and must still be blank.
    for (std::size_t k = 0; k < offset; ++k)
        ASSERT_EQ(image.bytes[k], 0xFF) << k;
}
INSTANTIATE_TEST_SUITE_P(Encodings, GoldenSample,
                         ::testing::Values("8-bit CR LF", "8-bit LF", "UTF-16 CR LF", "UTF-16 LF"));

TEST(LoadHexData, LineEndsAndBlankLines)
{
    const std::string a = Rec(0, 0x0000, {0xA1});
    const std::string b = Rec(0, 0x0002, {0xB2});
    const std::string head = ":020000040800F2";
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"8-bit blank CR LF line", ToBytes(head + "\r\n" + a + "\r\n\r\n" + b + "\r\n")},
        {"8-bit blank LF line", ToBytes(head + "\n\n" + a + "\n" + b)},
        {"8-bit mixed line ends, no final line end", ToBytes(head + "\n" + a + "\r\n" + b)},
        {"UTF-16 CR-only blank line", Utf16File(head + "\r\n" + a + "\r\n\r\n" + b + "\r\n")},
        {"UTF-16 LF only", Utf16File(head + "\n" + a + "\n\n" + b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        FlashImage image;
        EXPECT_TRUE(LoadHexData(&owner, c.file, image));
        EXPECT_TRUE(owner.messages.empty());
        EXPECT_EQ(image.bytes[0], 0xA1);
        EXPECT_EQ(image.bytes[2], 0xB2);
        // Data sits at offsets 0 and 2, so the length is 2 + 1 = 3 with the untouched byte at
        // offset 1 counted in.
        EXPECT_EQ(image.length, 3);
    }
}

TEST(LoadHexData, FilesWithoutRecords)
{
    RecordingOwner owner;
    FlashImage image;
    // Two bytes of byte-order mark and no text: the file isn't empty, so it loads as a success
    // that changes nothing. A file of no bytes at all is an error. The first load leaves no
    // message, which lets both share one owner.
    const Bytes bomOnly{0xFF, 0xFE};
    EXPECT_TRUE(LoadHexData(&owner, bomOnly, image));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_EQ(image.firstAddress, -1);
    EXPECT_EQ(image.bytes, FlashImage().bytes);

    EXPECT_FALSE(LoadHexData(&owner, Bytes{}, image));
    ExpectOneMessage(owner, kEmpty);
    EXPECT_EQ(owner.messages[0].text, "文件长度为0 ");
}

// A zero byte ends 8-bit text; zero padding may follow, but nothing else, or a binary image
// (its first byte often 0) would load as an empty success.
TEST(LoadHexData, ZeroByteEndsEightBitText)
{
    const std::string text = ":020000040800F2\r\n" + Rec(0, 0, {0x42}) + "\r\n";
    Bytes padded = ToBytes(text);
    padded.insert(padded.end(), 300, 0x00);
    RecordingOwner owner;
    FlashImage image;
    EXPECT_TRUE(LoadHexData(&owner, padded, image));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_EQ(image.bytes[0], 0x42);

    Bytes recordAfter = ToBytes(text);
    recordAfter.push_back(0);
    for (char c : Rec(0, 1, {0x43}) + "\r\n")
        recordAfter.push_back(static_cast<std::uint8_t>(c));
    // Vector table of a raw image: stack pointer 0x20002000, reset handler 0x08000101.
    const Bytes binary{0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    const std::pair<Bytes, const char*> refused[] = {{recordAfter, "line 3: a zero byte"},
                                                     {binary, "line 1: a zero byte"}};
    for (const auto& [file, detail] : refused) {
        RecordingOwner refusedOwner;
        FlashImage refusedImage;
        EXPECT_FALSE(LoadHexData(&refusedOwner, file, refusedImage));
        ExpectOneMessage(refusedOwner, kFormat, detail);
        // The record behind the zero byte would put 0x43 here if it were applied.
        EXPECT_EQ(refusedImage.bytes[1], 0xFF);
    }
}

TEST(LoadHexData, StopsAtTheFirstBadLineAndKeepsWhatWasApplied)
{
    struct Case {
        const char* name;
        std::string text;
        ExpectedMessage message;
        const char* detail;
    } cases[] = {
        {"bad checksum on line 4",
         ":020000040800F2\r\n" + Rec(0, 0, {0x42}) + "\r\n\r\n:0100010043BA\r\n" +
             Rec(0, 2, {0x44}),
         kFormat, "line 4: checksum"},
        {"no extended linear address", Rec(0, 0, {0x42}) + "\r\n" + Rec(0, 1, {0x43}), kAddress,
         "line 1:"},
        {"CR-only line ends", ":020000040800F2\r" + Rec(0, 0, {0x42}) + "\r", kFormat, "line 1:"},
        {"not HEX text",
         "\x7F"
         "ELF\x02\x01\x01",
         kFormat, "line 1:"},
        {"one byte too many at the end",
         ":020000040800F2\n" + Rec(0, 0xFFF0, Bytes(16, 0x42)) + "\n" +
             Rec(0, 0xFFF1, Bytes(16, 0x43)),
         kSize, "line 3:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        FlashImage image;
        EXPECT_FALSE(Load(owner, c.text, image));
        ExpectOneMessage(owner, c.message, c.detail);
        EXPECT_EQ(image.bytes[1], 0xFF);  // nothing after the failing line
    }
    // What came before the failure stays.
    RecordingOwner owner;
    FlashImage image;
    EXPECT_FALSE(Load(owner, cases[0].text, image));
    EXPECT_EQ(image.bytes[0], 0x42);
    EXPECT_EQ(image.firstAddress, FlashBase);
    EXPECT_EQ(image.length, 1);
    EXPECT_EQ(image.bytes[2], 0xFF);
}

TEST(LoadHexData, WideTextThatIsNotAscii)
{
    const std::string record = Rec(0, 0, {0x42});
    // A fullwidth colon, then a lone high surrogate, then half a code unit at the end.
    Bytes fullwidth = Utf16File(":020000040800F2\r\n");
    // U+FF1A, low byte first. Its low byte alone is not a colon, and the code unit must not be
    // taken for one; the digits after it are widened by hand to keep the rest of the record valid.
    fullwidth.push_back(0x1A);
    fullwidth.push_back(0xFF);
    for (char c : record.substr(1)) {
        fullwidth.push_back(static_cast<std::uint8_t>(c));
        fullwidth.push_back(0);
    }
    // Cuts the record after ":0100" so that the unit 0xD800 lands in the middle of the address
    // digits, where a hex digit is due.
    Bytes surrogate = Utf16File(":020000040800F2\r\n" + record.substr(0, 5));
    surrogate.push_back(0x00);
    surrogate.push_back(0xD8);
    for (char c : record.substr(5)) {
        surrogate.push_back(static_cast<std::uint8_t>(c));
        surrogate.push_back(0);
    }
    Bytes odd = Utf16File(":020000040800F2\r\n" + record + "\r\n");
    odd.push_back(':');
    const std::pair<Bytes, const char*> cases[] = {{fullwidth, "line 2: a record begins"},
                                                   {surrogate, "line 2: not a hex"},
                                                   {odd, "line 3: a record begins"}};
    for (const auto& [file, detail] : cases) {
        RecordingOwner owner;
        FlashImage image;
        EXPECT_FALSE(LoadHexData(&owner, file, image));
        ExpectOneMessage(owner, kFormat, detail);
    }
}
