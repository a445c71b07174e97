// The pair16 codec against the window's own encoder: what the dialog's settings encode to, the
// codec reads back as those settings, and a change of the same settings writes the same bytes.
#include <gtest/gtest.h>

#include "fixture_files.h"
#include "options/options_file.h"

namespace {

const OptionCodec& Pair16()
{
    return *FindOptionCodec("pair16");
}

std::string FieldText(const DecodedOptions& d, const std::string& key)
{
    for (const OptionField& f : d.fields)
        if (f.key == key)
            return f.text;
    return "(none)";
}

// The change that sets every field of `s`, in the command line's words.
OptionChange ChangeOf(const OptionSettings& s)
{
    std::string wrp;
    for (std::size_t k = 0; k < kSectorCount; ++k)
        if (s.sectorProtect[k] == 0)
            wrp += (wrp.empty() ? "" : ",") + std::to_string(k);
    return ParseOptionFields({{"rdp", std::to_string(s.readProtection)},
                              {"wrp", wrp.empty() ? "none" : wrp},
                              {"iwdg", s.watchdog ? "hw" : "sw"},
                              {"stop-reset", s.stopReset ? "off" : "on"},
                              {"standby-reset", s.standbyReset ? "off" : "on"},
                              {"boot1", std::to_string(s.bootMode)},
                              {"vdda", s.vddaMonitor ? "on" : "off"},
                              {"data0", std::to_string(s.userData1)},
                              {"data1", std::to_string(s.userData2)}});
}

}  // namespace

TEST(Pair16Codec, ReadsTheWindowsRecordAsItsSettings)
{
    struct Case {
        const char* bytes;
        const char* settings;
    } cases[] = {{"default.bytes", "default.settings"}, {"mixed.bytes", "mixed.decoded.settings"}};
    for (const Case& c : cases) {
        const OptionImage image = Pair16Image(ReadBytesFixture(c.bytes));
        ASSERT_EQ(image.bytes.size(), Pair16().Size());
        const OptionSettings s = ReadSettingsFixture(c.settings);
        const DecodedOptions d = Pair16().Decode(image.bytes);
        EXPECT_EQ(d.readProtection, s.readProtection) << c.bytes;
        std::vector<std::uint32_t> protectedSectors;
        for (std::size_t k = 0; k < kSectorCount; ++k)
            if (s.sectorProtect[k] == 0)
                protectedSectors.push_back(static_cast<std::uint32_t>(k));
        EXPECT_EQ(d.protectedUnits, protectedSectors) << c.bytes;
        EXPECT_EQ(FieldText(d, "iwdg"), s.watchdog ? "hardware" : "software") << c.bytes;
        EXPECT_EQ(FieldText(d, "stop-reset"), s.stopReset ? "off" : "on") << c.bytes;
        EXPECT_EQ(FieldText(d, "vdda"), s.vddaMonitor ? "on" : "off") << c.bytes;
        EXPECT_EQ(FieldText(d, "boot1").substr(0, 1), std::to_string(s.bootMode)) << c.bytes;
        char data0[8];
        std::snprintf(data0, sizeof data0, "0x%02X", unsigned(s.userData1));
        EXPECT_EQ(FieldText(d, "data0"), data0) << c.bytes;
        EXPECT_TRUE(d.consistent) << c.bytes;
    }
}

TEST(Pair16Codec, AChangeOfEveryFieldWritesWhatTheDialogEncodes)
{
    OptionSettings s = ReadSettingsFixture("level2.settings");
    s.userData1 = 255;  // the fixture's -1 and 300 reach the chip as their low 8 bits
    s.userData2 = 44;
    for (const OptionSettings& settings : {s, ReadSettingsFixture("mixed.decoded.settings")}) {
        std::string error;
        // From blank bytes and from the defaults: every bit the dialog sets is named.
        for (const OptionImage& from : {OptionImage{&Pair16(), std::vector<std::uint8_t>(16, 0xFF)},
                                        Pair16Image(EncodeOptionBytes(OptionSettings{}))}) {
            auto next = Pair16().Encode(from.bytes, ChangeOf(settings), error);
            ASSERT_TRUE(next) << error;
            // Bit 3 and bits 6 and 7 of USER are the dialog's zeros; from blank bytes they stay set.
            std::vector<std::uint8_t> want = Pair16Image(EncodeOptionBytes(settings)).bytes;
            want[2] = static_cast<std::uint8_t>(want[2] | (from.bytes[2] & 0xC8));
            want[3] = static_cast<std::uint8_t>(~want[2]);
            EXPECT_EQ(*next, want);
        }
    }
}

TEST(Pair16Codec, ReadProtectionAndComplements)
{
    std::vector<std::uint8_t> b = Pair16Image(ReadBytesFixture("default.bytes")).bytes;
    for (auto [byte, level] : {std::pair{0xAA, 0}, {0xCC, 2}, {0x00, 1}, {0xFF, 1}, {0xA5, 1}}) {
        b[0] = static_cast<std::uint8_t>(byte);
        EXPECT_EQ(Pair16().ReadProtectionLevel(b), level) << byte;
    }
    for (std::size_t i : {1u, 9u, 11u, 15u}) {
        std::vector<std::uint8_t> broken = Pair16Image(ReadBytesFixture("default.bytes")).bytes;
        broken[i] ^= 0x04;
        EXPECT_FALSE(Pair16().Decode(broken).consistent) << "byte " << i;
    }
    EXPECT_FALSE(Pair16().Decode(std::vector<std::uint8_t>(16, 0xFF)).consistent);
    EXPECT_TRUE(Pair16().Decode(Pair16Image(ReadBytesFixture("level2.bytes")).bytes).consistent);
}

TEST(Pair16Codec, TheWindowsRecordAndTheArea)
{
    const OptionBytes record = ReadBytesFixture("mixed.bytes");
    EXPECT_EQ(OptionRecordOf(Pair16Image(record).bytes), record);
    // A short area: what is missing shows as erased bytes, and the copies follow the head.
    const OptionBytes shortRecord = OptionRecordOf(std::vector<std::uint8_t>{0xAA, 0x55});
    EXPECT_EQ(shortRecord[0], 0xAA);
    EXPECT_EQ(shortRecord[2], 0xFF);
    EXPECT_EQ(shortRecord[16], 0xAA);
    EXPECT_EQ(shortRecord[17], 0x55);
}
