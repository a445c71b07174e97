// The --options-from file of `kelbri-cli program`: its fields in order, and refusals that name
// their line.
#include "cli/production.h"
#include "production_fixture.h"

using namespace cli::production;
using namespace production_test;

// The good file mixes a comment, a blank line and spaces around keys and values; the fields come
// out trimmed and in file order. The temporary streams close at the end of their statement, so the
// text is on disk before it is read.
TEST(OptionsFile, FieldsInOrderAndRefusalsWithTheirLine)
{
    TempFolder folder;
    std::ofstream(folder / "good") << "# production settings\n\n  rdp = 1\nwrp=0-3\niwdg = hw \n";
    OptionsFile file = ReadOptionsFile(folder / "good");
    EXPECT_EQ(file.fields, (std::vector<std::pair<std::string, std::string>>{
                               {"rdp", "1"}, {"wrp", "0-3"}, {"iwdg", "hw"}}));
    EXPECT_FALSE(file.locksForever);
    // The record starts at level 0 with data in byte 4, so the test sees both a named field change
    // and an unnamed one survive.
    device::OptionRecord current{};
    current.fill(0xFF);
    current[0] = 0xAA;
    current[4] = 0x12;
    device::OptionRecord next = ApplyOptionsFile(file, current);
    EXPECT_NE(next[0], 0xAA) << "rdp 1 leaves level 0";
    EXPECT_EQ(FindOptionCodec("pair16")->ProtectedUnits(std::span(next).first(16)),
              (std::vector<std::uint32_t>{0, 1, 2, 3}));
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
        } catch (const cli::CommandError& e) {
            EXPECT_EQ(e.code(), cli::kExitUsage);
            EXPECT_NE(std::string(e.what()).find(std::string(folder / c.says)), std::string::npos)
                << e.what();
        }
    }
    std::ofstream(folder / "lock") << "rdp = 2\n";
    EXPECT_TRUE(ReadOptionsFile(folder / "lock").locksForever);
}
