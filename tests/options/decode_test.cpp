/*
 * Checks that option bytes decode into the right settings and that damaged blocks are recognised.
 * Fixture files supply known pairs, and a round trip through the encoder covers settings that fit
 * their bytes.
 */
#include <gtest/gtest.h>

#include "fixture_files.h"

TEST(DecodeOptionBytes, GoldenBytesGiveTheirSettings)
{
    EXPECT_EQ(DecodeOptionBytes(ReadBytesFixture("default.bytes")),
              ReadSettingsFixture("default.settings"));
    EXPECT_EQ(DecodeOptionBytes(ReadBytesFixture("mixed.bytes")),
              ReadSettingsFixture("mixed.decoded.settings"));
}

TEST(DecodeOptionBytes, UndoesTheEncodingOfSettingsInRange)
{
    OptionSettings s = ReadSettingsFixture("level2.settings");
    s.userData1 = 255;  // the fixture's -1 and 300 reach the chip as their low 8 bits
    s.userData2 = 44;
    EXPECT_EQ(DecodeOptionBytes(EncodeOptionBytes(s)), s);
}

TEST(DecodeOptionBytes, ReadProtectionFollowsTheChipsRule)
{
    OptionBytes b = ReadBytesFixture("default.bytes");
    for (auto [byte, level] : {std::pair{0xAA, 0}, {0xCC, 2}, {0x00, 1}, {0xFF, 1}, {0xA5, 1}}) {
        // Only b[0] changes while its complement and copy keep their defaults, so the level must
        // follow from this byte alone.
        b[0] = static_cast<std::uint8_t>(byte);
        EXPECT_EQ(DecodeOptionBytes(b).readProtection, level) << byte;
    }
}

TEST(OptionBytesConsistent, FindsABrokenComplementOrCopy)
{
    EXPECT_TRUE(OptionBytesConsistent(ReadBytesFixture("mixed.bytes")));
    EXPECT_TRUE(OptionBytesConsistent(ReadBytesFixture("level2.bytes")));
    // Indexes 1 to 15 here are complements; 18 is in the repeated copy.
    for (std::size_t i : {1u, 9u, 11u, 15u, 18u}) {
        OptionBytes b = ReadBytesFixture("default.bytes");
        b[i] ^= 0x04;
        EXPECT_FALSE(OptionBytesConsistent(b)) << "byte " << i;
    }
    OptionBytes blank;
    blank.fill(0xFF);
    EXPECT_FALSE(OptionBytesConsistent(blank));
}
