#include <gtest/gtest.h>

#include "fixture_files.h"

namespace {

// Turns the bytes into text so that a failed comparison shows both blocks in readable form. The
// buffer holds two digits, a space and the terminating zero.
std::string Hex(const OptionBytes& b)
{
    std::string out;
    char buf[4];
    for (auto byte : b) {
        std::snprintf(buf, sizeof buf, "%02X ", byte);
        out += buf;
    }
    return out;
}

TEST(OptionSettingsGolden, DefaultsMatchFixtureAndEncodeToTheKnownBytes)
{
    const OptionSettings defaults;
    EXPECT_EQ(defaults, ReadSettingsFixture("default.settings"));
    EXPECT_EQ(Hex(EncodeOptionBytes(defaults)), Hex(ReadBytesFixture("default.bytes")));
    // Spelling the bytes out here keeps the check independent of the fixture file, which could
    // otherwise be changed together with the encoder.
    EXPECT_EQ(Hex(EncodeOptionBytes(defaults)),
              "AA 55 16 E9 00 FF 00 FF FF 00 FF 00 FF 00 FF 00 AA 55 16 E9 ");
}

TEST(OptionSettingsGolden, EveryFieldMovedEncodesToFixture)
{
    EXPECT_EQ(Hex(EncodeOptionBytes(ReadSettingsFixture("level2.settings"))),
              Hex(ReadBytesFixture("level2.bytes")));
}

TEST(OptionSettings, ResetRestoresEveryField)
{
    OptionSettings s = ReadSettingsFixture("level2.settings");
    // Values outside the normal range make sure that reset overwrites whatever a field holds.
    s.sectorProtect.fill(-1);
    s.userData2 = 12345;
    ResetOptionSettings(s);
    EXPECT_EQ(s, ReadSettingsFixture("default.settings"));
}

// Each case changes the defaults and names the bytes that must change; all others stay default.
struct EncodeCase {
    const char* name;
    void (*change)(OptionSettings&);
    // A setting held in the first four bytes also needs its copy at 16 to 19 listed, since
    // unlisted bytes are expected to keep their defaults.
    std::vector<std::pair<int, std::uint8_t>> bytes;  // index, value (complements listed too)
};

const EncodeCase kEncodeCases[] = {
    {"Level1",
     [](OptionSettings& s) { s.readProtection = 1; },
     {{0, 0x00}, {1, 0xFF}, {16, 0x00}, {17, 0xFF}}},
    {"Level2",
     [](OptionSettings& s) { s.readProtection = 2; },
     {{0, 0xCC}, {1, 0x33}, {16, 0xCC}, {17, 0x33}}},
    {"LevelOutOfList",
     [](OptionSettings& s) { s.readProtection = 3; },
     {{0, 0xFF}, {1, 0x00}, {16, 0xFF}, {17, 0x00}}},
    {"LevelNoSelection",
     [](OptionSettings& s) { s.readProtection = -1; },
     {{0, 0xFF}, {1, 0x00}, {16, 0xFF}, {17, 0x00}}},
    {"AllSectorsProtected",
     [](OptionSettings& s) { s.sectorProtect.fill(0); },
     {{8, 0x00}, {9, 0xFF}, {10, 0x00}, {11, 0xFF}}},
    {"Sector1Protected", [](OptionSettings& s) { s.sectorProtect[0] = 0; }, {{8, 0xFE}, {9, 0x01}}},
    {"Sector16Protected",
     [](OptionSettings& s) { s.sectorProtect[15] = 0; },
     {{10, 0x7F}, {11, 0x80}}},
    {"Sector9Protected",
     [](OptionSettings& s) { s.sectorProtect[8] = 0; },
     {{10, 0xFE}, {11, 0x01}}},
    {"SectorNoSelection",
     [](OptionSettings& s) {
         s.sectorProtect.fill(0);
         s.sectorProtect[3] = -1;
     },
     {{8, 0xF8}, {9, 0x07}, {10, 0x00}, {11, 0xFF}}},  // -1 * 8 mod 256
    {"UserData255", [](OptionSettings& s) { s.userData1 = 255; }, {{4, 0xFF}, {5, 0x00}}},
    {"UserDataMinus1", [](OptionSettings& s) { s.userData2 = -1; }, {{6, 0xFF}, {7, 0x00}}},
    {"UserData256", [](OptionSettings& s) { s.userData1 = 256; }, {{4, 0x00}, {5, 0xFF}}},
    {"UserData300", [](OptionSettings& s) { s.userData2 = 300; }, {{6, 0x2C}, {7, 0xD3}}},
    {"UserDataExtremes",
     [](OptionSettings& s) {
         // Only the low byte counts: INT32_MIN ends in 0x00 and INT32_MAX in 0xFF.
         s.userData1 = INT32_MIN;
         s.userData2 = INT32_MAX;
     },
     {{4, 0x00}, {5, 0xFF}, {6, 0xFF}, {7, 0x00}}},
    {"ConfigEachBit",
     [](OptionSettings& s) {
         // The set fields add 32, 2 and 1, which gives 0x23; its complement is 0xDC.
         s.vddaMonitor = 1;
         s.bootMode = 0;
         s.standbyReset = 0;
         s.stopReset = 1;
         s.watchdog = 1;
     },
     {{2, 0x23}, {3, 0xDC}, {18, 0x23}, {19, 0xDC}}},
    {"ConfigAllZero",
     [](OptionSettings& s) {
         s.vddaMonitor = s.bootMode = s.standbyReset = s.stopReset = s.watchdog = 0;
     },
     {{2, 0x00}, {3, 0xFF}, {18, 0x00}, {19, 0xFF}}},
    {"WatchdogNoSelection",
     [](OptionSettings& s) {
         // With the other fields at 0 the sum is -1, so a missing selection sets all eight bits
         // and not just the watchdog's.
         s.vddaMonitor = s.bootMode = s.standbyReset = s.stopReset = 0;
         s.watchdog = -1;
     },
     {{2, 0xFF}, {3, 0x00}, {18, 0xFF}, {19, 0x00}}},
    {"BootNoSelection",  // 16 * -1 + 4 + 2 = -10
     [](OptionSettings& s) { s.bootMode = -1; },
     {{2, 0xF6}, {3, 0x09}, {18, 0xF6}, {19, 0x09}}},
    {"ConfigFieldsHuge",  // overflows 32 bits in a naive signed sum; only the low 8 bits count
     [](OptionSettings& s) {
         // INT32_MAX counts as -1 modulo 256, so the sum is -32 - 16 + 4 + 2 = -42, which is 0xD6.
         s.vddaMonitor = INT32_MAX;
         s.bootMode = INT32_MAX;
     },
     {{2, 0xD6}, {3, 0x29}, {18, 0xD6}, {19, 0x29}}},
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeTable : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, ChangesOnlyTheNamedBytes)
{
    const EncodeCase& c = GetParam();
    OptionBytes expected = ReadBytesFixture("default.bytes");
    for (auto [index, value] : c.bytes)
        expected[static_cast<std::size_t>(index)] = value;
    OptionSettings s;
    c.change(s);
    EXPECT_EQ(Hex(EncodeOptionBytes(s)), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, EncodeTable, testing::ValuesIn(kEncodeCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
