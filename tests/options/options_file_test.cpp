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
    OptionBytes current{};
    current.fill(0xFF);
    current[0] = 0xAA;
    current[4] = 0x12;
    OptionBytes next = ApplyOptionsFile(file, current);
    EXPECT_NE(next[0], 0xAA) << "rdp 1 leaves level 0";
    const auto sectors = DecodeOptionBytes(next).sectorProtect;
    for (std::size_t k = 0; k < sectors.size(); ++k)
        EXPECT_EQ(sectors[k], k < 4 ? 0 : 1) << "sector " << k << " (0 is write-protected)";
    EXPECT_EQ(next[4], 0x12) << "a field the file does not name keeps its value";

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
