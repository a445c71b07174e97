#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "images/file_io.h"
#include "test_support.h"

using namespace images_test;

namespace {

void ExpectMessage(const RecordingOwner& owner, const char* text, const char* caption,
                   MessageIcon icon, const std::string& detail)
{
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(owner.messages[0].text, text);
    EXPECT_EQ(owner.messages[0].caption, caption);
    EXPECT_EQ(owner.messages[0].icon, icon);
    EXPECT_EQ(owner.messages[0].detail, detail);
}

const std::string kSmallHex = ":020000040800F2\n:0100000042BD\n";

// Limits the size of files this process may write, and turns the signal that would kill it into
// a plain EFBIG, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t savedHandler_{};
};

}  // namespace

// ---- Reading ----------------------------------------------------------------------------------

TEST(LoadHexFile, ReadsAFileFromDisk)
{
    ScratchDir dir;
    WriteBytes(dir.Path("a.hex"), ToBytes(kSmallHex));
    RecordingOwner owner;
    FlashImage image;
    EXPECT_TRUE(LoadHexFile(&owner, dir.Path("a.hex"), image));
    EXPECT_EQ(image.bytes[0], 0x42);
    EXPECT_TRUE(owner.messages.empty());
}

// None of these may block or read without end; each says why it was refused.
TEST(LoadHexFile, RefusesWhatIsNotARegularFile)
{
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);  // no writer: an open could wait forever
    struct Case {
        std::string path;
        const char* detail;
    } cases[] = {
        {dir.Path("missing.hex"), "No such file or directory"},
        {dir.Path(""), "Is a directory"},
        {dir.Path("fifo"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingOwner owner;
        FlashImage image;
        EXPECT_FALSE(LoadHexFile(&owner, c.path, image));
        ExpectMessage(owner, kMsgCannotOpenFile, kAppTitle, MessageIcon::Exclamation, c.detail);
    }
}

TEST(LoadHexFile, RefusesHugeAndEmptyFiles)
{
    ScratchDir dir;
    const std::string huge = dir.Path("huge.hex");
    {
        int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t{4} << 30)), 0);  // sparse: costs no disk
        close(fd);
    }
    RecordingOwner owner;
    FlashImage image;
    EXPECT_FALSE(LoadHexFile(&owner, huge, image));
    ExpectMessage(owner, kMsgFileSizeMismatch, kCaptionError, MessageIcon::Error,
                  "larger than 64 MiB");

    WriteBytes(dir.Path("empty.hex"), {});
    RecordingOwner emptyOwner;
    EXPECT_FALSE(LoadHexFile(&emptyOwner, dir.Path("empty.hex"), image));
    ExpectMessage(emptyOwner, kMsgEmptyFile, kAppTitle, MessageIcon::Exclamation, "");
}

TEST(ReadRegularFile, TheLimitIsInclusive)
{
    ScratchDir dir;
    WriteBytes(dir.Path("ten"), Bytes(10, 'x'));
    WriteBytes(dir.Path("eleven"), Bytes(11, 'x'));
    auto ten = images_io::ReadRegularFile(dir.Path("ten"), 10);
    EXPECT_EQ(ten.status, images_io::ReadStatus::Ok);
    EXPECT_EQ(ten.data, Bytes(10, 'x'));
    EXPECT_EQ(images_io::ReadRegularFile(dir.Path("eleven"), 10).status,
              images_io::ReadStatus::TooLarge);
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

using Writer = bool (*)(MessageOwner*, const std::string&, FlashArea);

struct WriterCase {
    const char* name;
    Writer write;
    Bytes (*expected)(const FlashBytes&);
};

Bytes BinOf(const FlashBytes& area) { return Bytes(area.begin(), area.end()); }
Bytes HexOf(const FlashBytes& area) { return EncodeHexFile(area); }

const WriterCase kWriters[] = {{"BIN", WriteBinFile, BinOf}, {"HEX", WriteHexFile, HexOf}};

FlashBytes SomeArea()
{
    FlashBytes area = AreaOf({{0x20, {1, 2, 3, 4, 5}}});
    area[0xFFFF] = 0x00;
    return area;
}

}  // namespace

TEST(Writers, WriteTheWholeAreaAndLeaveNothingBeside)
{
    const FlashBytes area = SomeArea();
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        ScratchDir dir;
        RecordingOwner owner;
        EXPECT_TRUE(w.write(&owner, dir.Path("out"), area));
        EXPECT_TRUE(owner.messages.empty());
        EXPECT_EQ(ReadBytes(dir.Path("out")), w.expected(area));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    }
    ScratchDir dir;
    RecordingOwner owner;
    ASSERT_TRUE(WriteBinFile(&owner, dir.Path("b.bin"), AreaOf({})));
    EXPECT_EQ(ReadBytes(dir.Path("b.bin")).size(), 65536u);
}

TEST(Writers, ReplaceAFileWithTheNewOneKeepingItsPermissionsAndLinks)
{
    const FlashBytes area = SomeArea();
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        ScratchDir dir;
        WriteBytes(dir.Path("real"), ToBytes("old"));
        ASSERT_EQ(chmod(dir.Path("real").c_str(), 0640), 0);
        ASSERT_EQ(symlink("real", dir.Path("link").c_str()), 0);
        RecordingOwner owner;
        EXPECT_TRUE(w.write(&owner, dir.Path("link"), area));
        struct stat st {};
        ASSERT_EQ(lstat(dir.Path("link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(dir.Path("real").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadBytes(dir.Path("real")), w.expected(area));
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link", "real"}));
    }
}

TEST(Writers, ReportAFileThatCannotBeCreated)
{
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        ScratchDir dir;
        ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0700), 0);
        ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
        struct Case {
            std::string path;
            const char* detail;
        } cases[] = {
            {dir.Path("no/such/folder/out"), "No such file or directory"},
            {dir.Path("folder"), "Is a directory"},
            {dir.Path("fifo"), "not a regular file"},
        };
        for (const Case& c : cases) {
            RecordingOwner owner;
            EXPECT_FALSE(w.write(&owner, c.path, SomeArea()));
            ExpectMessage(owner, kMsgFileCannotOpen, kCaptionError, MessageIcon::Error, c.detail);
        }
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "folder"}));
        struct stat st {};
        ASSERT_EQ(lstat(dir.Path("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// A write that fails half way (as on a full disk) leaves the old file whole and no leftovers.
TEST(Writers, AFailedWriteLeavesTheOldFile)
{
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        ScratchDir dir;
        WriteBytes(dir.Path("out"), ToBytes("old contents"));
        RecordingOwner owner;
        bool written = true;
        {
            FileSizeLimit limit(64);  // smaller than either file
            written = w.write(&owner, dir.Path("out"), SomeArea());
        }
        EXPECT_FALSE(written);
        ExpectMessage(owner, kMsgFileWriteFailed, kCaptionError, MessageIcon::Error, "File too large");
        EXPECT_EQ(ReadBytes(dir.Path("out")), ToBytes("old contents"));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    }
}
