// What a production run keeps: serial-number bytes, digests, the board log and the serial counter.
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "production/fixture.h"
#include "production/production.h"

using namespace production;
using namespace production_test;

TEST(SerialNumbers, BytesOfEachFormat)
{
    struct Case {
        const char* format;
        std::uint64_t number;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"u32le", 0x01020304, Bytes{4, 3, 2, 1}},
        {"u32le", 0xFFFFFFFF, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        {"u32le", 0x100000000, std::nullopt},
        {"ascii:6", 42, Bytes{'0', '0', '0', '0', '4', '2'}},
        {"ascii:3", 999, Bytes{'9', '9', '9'}},
        {"ascii:3", 1000, std::nullopt},
    };
    for (const Case& c : cases) {
        auto format = ParseSerialFormat(c.format);
        ASSERT_TRUE(format) << c.format;
        EXPECT_EQ(SerialBytes(c.number, *format), c.bytes) << c.format << " " << c.number;
    }
    for (const char* bad : {"ascii:0", "ascii:21", "ascii:", "ascii:4x", "u16", ""})
        EXPECT_FALSE(ParseSerialFormat(bad)) << bad;
}

TEST(Digests, KnownSha256)
{
    EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(Sha256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempFolder folder;
    WriteBytes(folder / "abc", abc);
    EXPECT_EQ(FileSha256(folder / "abc"), Sha256Hex(abc));
    EXPECT_THROW(FileSha256(folder / "missing"), Error);
}

TEST(BoardLog, LinesFromManyWritersStayWhole)
{
    TempFolder folder;
    const std::string path = folder / "log";
    {
        BoardLog first(path), second(path);  // two runs on one file
        auto writer = [](BoardLog& log, int who) {
            for (int i = 0; i < 200; ++i)
                EXPECT_NO_THROW(log.Append(
                    nlohmann::json{{"who", who}, {"i", i}, {"pad", std::string(300, 'x')}}.dump()));
        };
        std::thread a(writer, std::ref(first), 1), b(writer, std::ref(second), 2);
        a.join();
        b.join();
    }
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 400u);
    int next[3] = {0, 0, 0};
    for (const std::string& line : lines) {
        nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(o.is_object()) << line;
        int who = o["who"];
        EXPECT_EQ(o["i"], next[who]++) << "each writer's lines in its order";
    }
    EXPECT_THROW(BoardLog(folder / "no/such/folder/log"), Error);
}

TEST(Records, LogThatIsNoFileOrAForeignLinkIsRefused)
{
    TempFolder folder;
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/null"), folder / "fifo"}) {
        try {
            BoardLog log(path);  // must not block on a FIFO nobody reads
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos)
                << e.what();
        }
    }

    // The user's own link is followed, as the shell would; a new log is the user's alone.
    std::filesystem::create_symlink(folder / "real.log", folder / "mine.log");
    BoardLog(folder / "mine.log").Append(R"({"board":1})");
    EXPECT_EQ(ReadLines(folder / "real.log").size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((folder / "real.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (geteuid() != 0) {
        GTEST_SKIP() << "a link of another user needs root to make (lchown)";
    }
    // Another user's link in a sticky folder everybody may write, such as /tmp.
    const std::string shared = folder / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string link = shared + "/boards.log";
    std::filesystem::create_symlink(folder / "target", link);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    // And their regular file there, planted for the user's records to land in.
    const std::string planted = shared + "/planted.log";
    {
        std::ofstream(planted.c_str());
    }
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    for (const std::string& path : {link, planted}) {
        try {
            BoardLog log(path);
            ADD_FAILURE() << "used another user's " << path;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(path + " belongs to another user (uid 65534)"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "target"));
    EXPECT_EQ(std::filesystem::file_size(planted), 0u);
}
