#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "fixture_files.h"

namespace {

// ---- Option report ----------------------------------------------------------------------------

struct ReportCase {
    const char* name;
    OptionBytes (*bytes)();
};

const ReportCase kReportCases[] = {
    {"default", [] { return EncodeOptionBytes(ReadSettingsFixture("default.settings")); }},
    {"level2", [] { return EncodeOptionBytes(ReadSettingsFixture("level2.settings")); }},
    {"zeros", [] { return ReadBytesFixture("zeros.bytes"); }},
    {"all_ff", [] { return ReadBytesFixture("all_ff.bytes"); }},
    {"mixed", [] { return ReadBytesFixture("mixed.bytes"); }},
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReportGolden : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportGolden, PageTextMatchesFixtureExactly)
{
    const ReportCase& c = GetParam();
    EXPECT_EQ(RenderOptionReport(c.bytes()), ReadFixture(std::string(c.name) + ".report.txt"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReportGolden, testing::ValuesIn(kReportCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

TEST(OptionReport, ShapeOfAnAllZeroPage)
{
    const auto lines = SplitCrLf(RenderOptionReport(OptionBytes{}));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(lines[9].size(), 60u);
    EXPECT_EQ(lines[0].find("VDDA 监控：           Disable      \t扇区16写保护：\tEnable \t\t"
                            "扇区8写保护：\tEnable "),
              0u);
    EXPECT_EQ(lines[7],
              "用户数据2：            0                \t扇区9写保护：\tEnable \t\t"
              "扇区1写保护：\tEnable ");
}

TEST(OptionReport, ReadProtectionLevelFromByte0)
{
    const std::pair<std::uint8_t, const char*> cases[] = {{0xAA, "0"}, {0xCC, "2"}, {0x00, "1"},
                                                          {0x55, "1"}, {0xFF, "1"}, {0x33, "1"}};
    for (auto [byte, level] : cases) {
        OptionBytes b{};
        b[0] = byte;
        const auto lines = SplitCrLf(RenderOptionReport(b));
        EXPECT_EQ(
            lines[5].rfind(std::string("读保护级别：          ") + level + "               \t", 0),
            0u)
            << int(byte);
    }
}

TEST(OptionReport, UserDataHexWithoutLeadingZero)
{
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0x00, "0"}, {0x0C, "C"}, {0xAB, "AB"}, {0xFF, "FF"}, {0x10, "10"}};
    for (auto [byte, shown] : cases) {
        OptionBytes b{};
        b[4] = byte;
        b[6] = byte;
        const auto lines = SplitCrLf(RenderOptionReport(b));
        const std::string tail = std::string(shown) + "                \t扇区";
        EXPECT_EQ(lines[6].rfind("用户数据1：            " + tail, 0), 0u) << lines[6];
        EXPECT_EQ(lines[7].rfind("用户数据2：            " + tail, 0), 0u) << lines[7];
    }
}

// ---- Hex dump ---------------------------------------------------------------------------------

std::vector<std::uint8_t> PatternArea()
{
    // Every line differs and every byte value appears, with low and high halves unequal.
    std::vector<std::uint8_t> area(kHexDumpAreaSize);
    for (std::size_t k = 0; k < area.size(); ++k)
        area[k] = static_cast<std::uint8_t>(k ^ (k >> 8));
    return area;
}

TEST(HexDump, LengthLinesAndLabels)
{
    const std::string text = RenderHexDump(PatternArea());
    ASSERT_EQ(text.size(), 217088u);
    for (std::size_t line = 0; line < 4096; ++line) {
        const std::string_view l(text.data() + line * 53, 53);
        char label[16];
        std::snprintf(label, sizeof label, "0800-%04zX:\t", line * 16);
        ASSERT_EQ(l.substr(0, 11), label) << line;
        ASSERT_EQ(l.substr(50), "\t\r\n") << line;
        for (std::size_t g = 0; g < 8; ++g)
            ASSERT_EQ(l[11 + g * 5 + 4], '\t') << line;
    }
}

TEST(HexDump, BytesInAddressOrderUpperCase)
{
    const std::string text = RenderHexDump(PatternArea());
    EXPECT_EQ(text.substr(0, 53),
              "0800-0000:\t0001\t0203\t0405\t0607\t0809\t0A0B\t0C0D\t0E0F\t\r\n");
    // Offset 0xABC0: bytes 0xC0..0xCF xor 0xAB.
    EXPECT_EQ(text.substr(0xABC * 53, 53),
              "0800-ABC0:\t6B6A\t6968\t6F6E\t6D6C\t6362\t6160\t6766\t6564\t\r\n");
    EXPECT_EQ(text.substr(4095 * 53),
              "0800-FFF0:\t0F0E\t0D0C\t0B0A\t0908\t0706\t0504\t0302\t0100\t\r\n");
}

TEST(HexDump, ErasedAreaGivesFFFFGroups)
{
    const std::vector<std::uint8_t> area(kHexDumpAreaSize, 0xFF);
    const std::string text = RenderHexDump(area);
    ASSERT_EQ(text.size(), 217088u);
    const std::string groups = "FFFF\tFFFF\tFFFF\tFFFF\tFFFF\tFFFF\tFFFF\tFFFF\t\r\n";
    for (std::size_t line = 0; line < 4096; ++line)
        ASSERT_EQ(text.substr(line * 53 + 11, 42), groups) << line;
}

TEST(HexDump, RefusesAnAreaOfAnyOtherSize)
{
    for (std::size_t size : {std::size_t{0}, kHexDumpAreaSize - 1, kHexDumpAreaSize + 1}) {
        const std::vector<std::uint8_t> area(size, 0);
        EXPECT_THROW(RenderHexDump(area), std::invalid_argument) << size;
    }
}

}  // namespace
