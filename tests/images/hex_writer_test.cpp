/*
 * Checks the HEX writer byte for byte. HexChecksum is tried on single records; EncodeHexFile gets
 * whole flash areas made by AreaOf or filled at random. Its output is compared with text built by
 * FileOf, with a golden file, and finally with the area itself after a trip back through
 * LoadHexData.
 */
#include <gtest/gtest.h>

#include <random>

#include "operations/operations.h"
#include "test_support.h"
#include "support/owners/recording_owner.h"

using namespace images_test;

namespace {

// Wraps finished data records, checksums included, in the address record and end record that the
// writer puts out even for a blank area.
std::string FileOf(const std::vector<std::string>& dataRecords)
{
    std::string text = ":020000040800F2\r\n";
    for (const std::string& record : dataRecords)
        text += record + "\r\n";
    return text + ":00000001FF\r\n";
}

}  // namespace

// The input runs from the colon to the last data byte, without a checksum. In the first case 0x10
// plus the bytes 0 to 15 is 0x88, giving 0x78; in the last, 0x02 + 0xFF is 0x101, of which the low
// byte 0x01 counts, giving 0xFF.
TEST(HexChecksum, TwosComplementOfTheByteSum)
{
    EXPECT_EQ(HexChecksum(":10000000000102030405060708090A0B0C0D0E0F"), 0x78);
    EXPECT_EQ(HexChecksum(":02000004"
                          "0800"),
              0xF2);
    EXPECT_EQ(HexChecksum(":00000001"), 0xFF);
    EXPECT_EQ(HexChecksum(":0100000000"), 0xFF);
    EXPECT_EQ(HexChecksum(":"), 0x00);  // a sum of 0 stays 0, not 256
    EXPECT_EQ(HexChecksum(":02000000ff00"), 0xFF);
}

// Blanks are judged in pairs of bytes: a pair of two 0xFF is left out and ends the record, while
// 0xFF beside another value is written. Records also stop at multiples of 16, so eight bytes from
// 0x0C become four at 0x0C and four at 0x10.
TEST(EncodeHexFile, RecordLayout)
{
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::string> records;
    } cases[] = {
        {"all blank", {}, {}},
        {"one full line",
         {{0,
           {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
            0x0E, 0x0F}}},
         {":10000000000102030405060708090A0B0C0D0E0F78"}},
        {"a blank pair splits a line",
         {{0, {0x00, 0x11, 0xFF, 0xFF, 0x22, 0x33}}},
         {":020000000011ED", ":020004002233A5"}},
        {"one 0xFF with a partner is data", {{0, {0xFF, 0x00}}}, {":02000000FF00FF"}},
        {"a run across a line boundary is cut there",
         {{0x0C, {1, 2, 3, 4, 5, 6, 7, 8}}},
         {":04000C0001020304E6", ":0400100005060708D2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlashBytes area = AreaOf(c.pieces);
        EXPECT_EQ(EncodeHexFile(area), Utf16File(FileOf(c.records)));
    }
    // 17 characters for the address line and 13 for the end line, CR LF included, at two bytes
    // each, plus the two-byte mark: 60 + 2 = 62.
    EXPECT_EQ(EncodeHexFile(AreaOf({})).size(), 62u);
}

TEST(EncodeHexFile, MatchesTheGoldenFile)
{
    // The same area as in golden/make_golden.py.
    const FlashBytes area = AreaOf({
        {0x0000,
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
          0x0F}},
        {0x0010, {0x00, 0x11, 0xFF, 0xFF, 0x22, 0x33}},
        {0x0020, {0xFF, 0x00, 0xFF, 0xFF, 0x12, 0xFF}},
        {0x003A, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05}},
        {0x7FFE, {0x5A, 0xA5}},
        {0xFFF0,
         {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE,
          0xFF}},
    });
    // The area has 0xFF as the first half of a data pair at 0x20 and as the second at 0x24, a run
    // across 0x40, and 0xFF in its very last byte, kept as data by the 0xFE before it.
    EXPECT_EQ(EncodeHexFile(area), ReadBytes(GoldenPath("writer_pattern.hex")));
}

// What the writer leaves out is 0xFF, so reading its file back gives the area again.
TEST(EncodeHexFile, ReadsBackToTheSameArea)
{
    // A fixed seed, so a failure comes back with the same area on the next run.
    std::mt19937 random(7);
    FlashBytes area;
    for (std::size_t k = 0; k < area.size(); ++k) {
        // Long blank stretches, single 0xFF bytes and plain data, mixed.
        const auto r = static_cast<unsigned>(random() % 100);
        // Blocks 0, 3, 6 and so on of 512 bytes are blank; elsewhere about a third of the bytes
        // are 0xFF.
        area[k] = (k / 512) % 3 == 0 ? 0xFF : r < 30 ? 0xFF : static_cast<std::uint8_t>(random());
    }
    RecordingOwner owner;
    FlashImage image;
    ASSERT_TRUE(LoadHexData(&owner, EncodeHexFile(area), image));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_EQ(image.bytes, area);
}
