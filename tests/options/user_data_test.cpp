#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "options/options.h"

namespace {

struct UserDataCase {
    std::string text;
    std::optional<std::int32_t> value;  // nullopt: refused with "Enter an integer."
};

std::string Blanks(std::size_t n)
{
    return std::string(n, ' ');
}

const UserDataCase kUserDataCases[] = {
    {"0", 0},
    {"255", 255},
    {"-1", -1},
    {"256", 256},
    {"300", 300},
    {"12abc", 12},
    {"007", 7},
    {"+5", 5},
    {"-0", 0},
    {"   42", 42},
    {"\t\r\n\v\f9", 9},
    {"  -17 trailing", -17},
    {"1 2", 1},
    {"0x1F", 0},
    {"3.9", 3},
    {std::string("8\0"
                 "9",
                 3),
     8},         // a NUL inside the text stops reading like any other character
    {"5１", 5},  // a full-width digit is not a digit
    {"2147483647", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"2147483648", INT32_MIN},  // too large: the low 32 bits are kept
    {"4294967296", 0},
    {"4294967297", 1},
    {"-4294967295", 1},
    {"99999999999999999999999999", static_cast<std::int32_t>(0xE3FFFFFFu)},
    {Blanks(62) + "7", 7},        // the 63rd character is still read
    {Blanks(60) + "12345", 123},  // characters after the 63rd are not
    {"", std::nullopt},
    {"abc", std::nullopt},
    {"   ", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"- 5", std::nullopt},
    {"--5", std::nullopt},
    {"+-5", std::nullopt},
    {"１２", std::nullopt},
    {"\xE3\x80\x80"
     "5",
     std::nullopt},  // a full-width blank is not one of the blanks skipped
    {Blanks(63) + "7", std::nullopt},
    {Blanks(62) + "-7", std::nullopt},
};

void PrintTo(const UserDataCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.text);
}

class UserDataTable : public testing::TestWithParam<UserDataCase> {};

TEST_P(UserDataTable, ReadsLikeTheField)
{
    const UserDataCase& c = GetParam();
    EXPECT_EQ(ParseUserData(c.text), c.value) << "text: \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, UserDataTable, testing::ValuesIn(kUserDataCases));

TEST(UserData, RefusalTextIsTheSystemsOwn)
{
    EXPECT_STREQ(kMsgEnterInteger, "Enter an integer.");
}

TEST(UserData, ShownAgainAsPlainSignedDecimalAndReadBackUnchanged)
{
    for (std::int32_t v : {0, 7, -1, 255, 300, INT32_MIN, INT32_MAX}) {
        const std::string shown = FormatUserData(v);
        EXPECT_EQ(ParseUserData(shown), v) << shown;
    }
    EXPECT_EQ(FormatUserData(-1), "-1");
    EXPECT_EQ(FormatUserData(12), "12");
}

// The texts typed into the dialog and the byte that reaches the chip.
TEST(UserData, TypedTextToEncodedByte)
{
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"255", 0xFF}, {"-1", 0xFF}, {"256", 0x00}, {"300", 0x2C}, {"12abc", 0x0C}};
    for (auto [text, byte] : cases) {
        OptionSettings s;
        s.userData1 = *ParseUserData(text);
        s.userData2 = *ParseUserData(text);
        const OptionBytes b = EncodeOptionBytes(s);
        EXPECT_EQ(b[4], byte) << text;
        EXPECT_EQ(b[6], byte) << text;
    }
}

}  // namespace
