// The options file a production run applies to every board: its fields in order, and refusals
// that name their line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "options/options_file.h"

namespace {

// A folder of the test's own, removed with it.
struct TempFolder {
    TempFolder()
    {
        std::string name = (std::filesystem::temp_directory_path() / "kelbri-options-XXXXXX");
        path = mkdtemp(name.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path / name; }
    std::filesystem::path path;
};

}  // namespace

TEST(OptionsFile, FieldsInOrderAndRefusalsWithTheirLine)
{
    TempFolder folder;
    std::ofstream(folder / "good") << "# production settings\n\n  rdp = 1\nwrp=0-3\niwdg = hw \n";
    OptionsFile file = ReadOptionsFile(folder / "good");
    EXPECT_EQ(file.fields, (std::vector<std::pair<std::string, std::string>>{
                               {"rdp", "1"}, {"wrp", "0-3"}, {"iwdg", "hw"}}));
    EXPECT_FALSE(file.locksForever);
    EXPECT_EQ(file.change.readProtection, 1);
    std::vector<std::uint8_t> current(16, 0xFF);
    current[0] = 0xAA;
    current[4] = 0x12;
    const OptionCodec& pair16 = *FindOptionCodec("pair16");
    std::string error;
    auto next = pair16.Encode(current, file.change, error);
    ASSERT_TRUE(next) << error;
    const DecodedOptions d = pair16.Decode(*next);
    EXPECT_EQ(d.readProtection, 1) << "rdp 1 leaves level 0";
    EXPECT_EQ(d.protectedUnits, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ((*next)[2] & 0x01, 0x01) << "iwdg = hw";
    EXPECT_EQ((*next)[4], 0x12) << "a field the file does not name keeps its value";
    EXPECT_TRUE(d.consistent) << "complements follow their values";
    // A layout without the file's fields refuses it, by name.
    EXPECT_FALSE(FindOptionCodec("sector16")
                     ->Encode(std::vector<std::uint8_t>(16, 0xFF), file.change, error));
    EXPECT_EQ(error, "iwdg is not a field of layout sector16");

    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"rdp 1\n", "f:1: expected key = value"},
        {"\ncolour = red\n", "f:2: "},
        {"vdda = maybe\n", "f:1: "},
        {"data0 = 1\ndata0 = 2\n", "f:2: data0 is set twice"},
    };
    for (const Case& c : cases) {
        std::ofstream(folder / "f") << c.text;
        try {
            ReadOptionsFile(folder / "f");
            ADD_FAILURE() << c.text;
        } catch (const OptionFieldError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(folder / c.says)), std::string::npos)
                << e.what();
        }
    }
    std::ofstream(folder / "lock") << "rdp = 2\n";
    EXPECT_TRUE(ReadOptionsFile(folder / "lock").locksForever);
}
