#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>

#include "images/file_io.h"
#include "operations/operations.h"
#include "test_support.h"
#include "support/owners/recording_owner.h"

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

// Runs a test from inside a folder, so that a name with a leading dash stays a name of its own.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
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

Bytes BinOf(const FlashBytes& area)
{
    return Bytes(area.begin(), area.end());
}
Bytes HexOf(const FlashBytes& area)
{
    return EncodeHexFile(area);
}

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

// A file marked read-only is refused as opening it for writing would be, whoever saves: the same
// file (inode) keeps its content, and nothing is left beside it.
TEST(Writers, RefuseAReadOnlyFile)
{
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        ScratchDir dir;
        WriteBytes(dir.Path("out"), ToBytes("keep me"));
        ASSERT_EQ(chmod(dir.Path("out").c_str(), 0444), 0);
        struct stat before {};
        ASSERT_EQ(stat(dir.Path("out").c_str(), &before), 0);
        RecordingOwner owner;
        EXPECT_FALSE(w.write(&owner, dir.Path("out"), SomeArea()));
        ExpectMessage(owner, kMsgFileCannotOpen, kCaptionError, MessageIcon::Error,
                      "Permission denied (read-only file)");
        struct stat after {};
        ASSERT_EQ(stat(dir.Path("out").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadBytes(dir.Path("out")), ToBytes("keep me"));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    }
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child under the user and group `kNobody`; its exit status, or -1.
int AsNobody(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// A folder anyone may write lets anyone rename over a file in it; the file's own permissions
// still decide. Needs root, to save as another user.
TEST(Writers, RefuseAFileTheUserMayNotWriteAndKeepTheOwnerOfOneRootReplaces)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
    WriteBytes(dir.Path("roots"), ToBytes("root's"));
    ASSERT_EQ(chmod(dir.Path("roots").c_str(), 0644), 0);
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        // 0: refused with the OS reason; 1: another message; 2: written.
        const int outcome = AsNobody([&] {
            RecordingOwner owner;
            if (w.write(&owner, dir.Path("roots"), SomeArea()))
                return 2;
            return owner.messages.size() == 1 && owner.messages[0].text == kMsgFileCannotOpen &&
                           owner.messages[0].detail == "Permission denied"
                       ? 0
                       : 1;
        });
        EXPECT_EQ(outcome, 0);
        EXPECT_EQ(ReadBytes(dir.Path("roots")), ToBytes("root's"));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"roots"});
    }

    // Root replacing another user's file leaves it theirs.
    WriteBytes(dir.Path("theirs"), ToBytes("old"));
    ASSERT_EQ(chown(dir.Path("theirs").c_str(), kNobody, kNobody), 0);
    RecordingOwner owner;
    ASSERT_TRUE(WriteBinFile(&owner, dir.Path("theirs"), SomeArea()));
    struct stat st {};
    ASSERT_EQ(stat(dir.Path("theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
}

// In a sticky folder anyone may write in (/tmp), another user may plant a link to a file of the
// victim's, or a file of their own, for the victim to write through: refused where the kernel
// would refuse to follow or open it, kept where it would.
TEST(Writers, FollowOnlyTheLinksTheKernelWouldFollowInASharedFolder)
{
    if (geteuid() != 0) {
        std::cout << "[ SKIPPED  ] planted links and files: needs root to act as another user\n";
        GTEST_SKIP() << "needs root to act as another user";
    }
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.Path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir.Path("shared").c_str(), 01777), 0);
    WriteBytes(dir.Path("secret"), ToBytes("root's"));
    ASSERT_EQ(AsNobody([&] {
                  return symlink(dir.Path("secret").c_str(), dir.Path("shared/flash.bin").c_str()) ==
                                 0 &&
                                 symlink("flash.bin", dir.Path("shared/hop.bin").c_str()) == 0 &&
                                 ::close(::open(dir.Path("shared/theirs.bin").c_str(),
                                                O_WRONLY | O_CREAT, 0666)) == 0
                             ? 0
                             : 1;
              }),
              0);
    const struct {
        const char* name;
        std::string detail;
    } refused[] = {
        {"flash.bin", "the link " + dir.Path("shared/flash.bin") +
                          " belongs to another user (uid 65534) in a shared folder"},
        {"hop.bin", "the link " + dir.Path("shared/hop.bin") +
                        " belongs to another user (uid 65534) in a shared folder"},
        {"theirs.bin", "the file " + dir.Path("shared/theirs.bin") +
                           " belongs to another user (uid 65534) in a shared folder"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        for (const WriterCase& w : kWriters) {
            RecordingOwner owner;
            EXPECT_FALSE(w.write(&owner, dir.Path("shared/") + c.name, SomeArea()));
            ExpectMessage(owner, kMsgFileCannotOpen, kCaptionError, MessageIcon::Error, c.detail);
        }
        EXPECT_TRUE(images_io::CheckReplaceable(dir.Path("shared/") + c.name).reason == c.detail);
    }
    EXPECT_EQ(ReadBytes(dir.Path("secret")), ToBytes("root's"));
    EXPECT_EQ(ReadBytes(dir.Path("shared/theirs.bin")), Bytes{});

    // The user's own link there, and any link outside such a folder, still lead to their file.
    ASSERT_EQ(symlink(dir.Path("secret").c_str(), dir.Path("shared/mine.bin").c_str()), 0);
    ASSERT_EQ(AsNobody([&] {
                  return symlink(dir.Path("secret").c_str(), dir.Path("theirs-elsewhere").c_str());
              }),
              0);
    for (const char* name : {"shared/mine.bin", "theirs-elsewhere"}) {
        SCOPED_TRACE(name);
        RecordingOwner owner;
        EXPECT_TRUE(WriteBinFile(&owner, dir.Path(name), SomeArea()));
        EXPECT_EQ(ReadBytes(dir.Path("secret")), BinOf(SomeArea()));
        WriteBytes(dir.Path("secret"), ToBytes("root's"));
    }
}

// While it fills, the file beside the target is the user's alone, under a name nobody could
// have planted: another user watching the folder never opens it, and names made ready for it
// are no hindrance.
TEST(Writers, TheFileBesideTheTargetIsPrivateAndUnguessable)
{
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
    WriteBytes(dir.Path("victim"), ToBytes("keep"));
    for (int n = 0; n < 1000; ++n) {
        const std::string planted = dir.Path(".out.tmp" + std::to_string(getpid()) + "-" +
                                             std::to_string(n));
        ASSERT_EQ(symlink(dir.Path("victim").c_str(), planted.c_str()), 0);
    }
    FlashBytes area = SomeArea();
    RecordingOwner owner;
    ASSERT_TRUE(WriteBinFile(&owner, dir.Path("out"), area)) << owner.messages[0].detail;
    EXPECT_EQ(ReadBytes(dir.Path("victim")), ToBytes("keep"));
    struct stat st {};
    ASSERT_EQ(stat(dir.Path("out").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a new file gets what the umask leaves";

    if (geteuid() != 0) {
        std::cout << "[ SKIPPED  ] another user opening the file while it fills: needs root\n";
        return;
    }
    // The watcher opens every new file the moment it appears; each write is large enough that
    // the file fills for a while before its rename.
    constexpr off_t kLarge = 4 << 20;
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t watcher = fork();
    if (watcher == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        int watch = inotify_init1(IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, dir.Path("").c_str(), IN_CREATE) < 0)
            _exit(98);
        char go = 1;
        (void)!write(ready[1], &go, 1);
        int opened = 0;
        for (;;) {
            pollfd p[2] = {{watch, POLLIN, 0}, {done[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN))
                break;
            alignas(inotify_event) char buffer[4096];
            ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                int fd = open((dir.Path("") + "/" + event->name).c_str(), O_RDONLY);
                struct stat seen {};
                if (fd >= 0 && fstat(fd, &seen) == 0 && seen.st_size < kLarge)
                    ++opened;  // it would see the rest of the flash arrive
                if (fd >= 0)
                    close(fd);
            }
        }
        _exit(opened > 100 ? 100 : opened);
    }
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    const std::vector<std::uint8_t> large(static_cast<std::size_t>(kLarge), 0x5A);
    for (int n = 0; n < 10; ++n)
        ASSERT_FALSE(SaveBinaryFile(dir.Path("new" + std::to_string(n)), large).has_value());
    char stop = 1;
    ASSERT_EQ(write(done[1], &stop, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "times another user opened the file while it filled";
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// Each save fills a name of its own: a file left at the first save's name (a crash, another
// user's plant) does not stop the next.
TEST(Writers, EachSaveFillsATemporaryNameOfItsOwn)
{
    ScratchDir dir;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.Path("").c_str(), IN_CREATE), 0);
    // The names created in the folder since the last call (the save's own file beside the target).
    auto created = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len > 0 && std::string(event->name) != "out")
                    names.push_back(event->name);
            }
        return names;
    };
    ASSERT_FALSE(SaveBinaryFile(dir.Path("out"), ToBytes("first")).has_value());
    const std::vector<std::string> first = created();
    ASSERT_EQ(first.size(), 1u);
    WriteBytes(dir.Path(first[0]), ToBytes("left behind"));
    (void)created();
    ASSERT_FALSE(SaveBinaryFile(dir.Path("out"), ToBytes("second")).has_value());
    const std::vector<std::string> second = created();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(ReadBytes(dir.Path("out")), ToBytes("second"));
    EXPECT_EQ(ReadBytes(dir.Path(first[0])), ToBytes("left behind"));
    close(watch);
}

// The check a caller makes before gathering the data refuses what the write would, and leaves
// nothing behind.
TEST(CheckSaveTarget, RefusesWhatTheWriteWouldAndLeavesNothing)
{
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    WriteBytes(dir.Path("old"), ToBytes("old"));
    const struct {
        std::string path;
        const char* reason;  // empty: may be written
    } cases[] = {
        {dir.Path("new.bin"), ""},
        {dir.Path("old"), ""},
        {dir.Path("fifo"), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.Path("no/such/out.bin"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<FileWriteError> unfit = CheckSaveTarget(c.path);
        EXPECT_EQ(unfit ? unfit->reason : "", c.reason);
        EXPECT_TRUE(!unfit || unfit->cannotCreate);
    }
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "old"}));
    EXPECT_EQ(ReadBytes(dir.Path("old")), ToBytes("old"));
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
        ExpectMessage(owner, kMsgFileWriteFailed, kCaptionError, MessageIcon::Error,
                      "File too large");
        EXPECT_EQ(ReadBytes(dir.Path("out")), ToBytes("old contents"));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    }
}

// Names that a shell or an argument parser would trip over are plain names to the loader and
// the writers, and replacing one leaves nothing beside it.
TEST(Writers, NamesWithBlanksNonAsciiAndLeadingDashes)
{
    const FlashBytes area = SomeArea();
    for (const char* name : {"my firmware v2.hex", "固件 übung.hex", "-rf.hex", "--help"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        WorkingDirectory inside(dir.Path(""));
        for (const WriterCase& w : kWriters) {
            RecordingOwner owner;
            EXPECT_TRUE(w.write(&owner, name, area));
            EXPECT_TRUE(owner.messages.empty());
            EXPECT_EQ(ReadBytes(name), w.expected(area));
        }
        RecordingOwner owner;
        FlashImage image;
        EXPECT_TRUE(LoadHexFile(&owner, name, image));
        EXPECT_EQ(image.bytes, area);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    }
}

namespace {

// A tmpfs in a mount namespace of this process's own, unmounted again at the end.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const char* size)
    {
        const std::string options = std::string("size=") + size;
        if (::mkdir(path.c_str(), 0700) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        path_ = path;
    }
    ~SmallDisk()
    {
        if (!path_.empty())
            ::umount(path_.c_str());
    }
    bool Mounted() const { return !path_.empty(); }
    const std::string& Error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

}  // namespace

// A disk that fills during the write: the old file stays whole, a new one is not there at all,
// and the space of the partial file is given back.
TEST(Writers, AFullDiskLeavesTheOldFileOrNone)
{
    ScratchDir dir;
    SmallDisk disk(dir.Path("disk"), "32k");
    if (!disk.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.Error();
    FlashBytes full;  // a HEX file of 64 KiB of data is far beyond 32 KiB as well
    std::mt19937 random(3);
    for (auto& b : full)
        b = static_cast<std::uint8_t>(random());
    const std::string old = dir.Path("disk/old.bin");
    const std::string fresh = dir.Path("disk/new.hex");
    WriteBytes(old, ToBytes("old contents"));
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        for (const std::string& path : {old, fresh}) {
            RecordingOwner owner;
            EXPECT_FALSE(w.write(&owner, path, full));
            ExpectMessage(owner, kMsgFileWriteFailed, kCaptionError, MessageIcon::Error,
                          "No space left on device");
        }
        EXPECT_EQ(ReadBytes(old), ToBytes("old contents"));
        struct stat st {};
        EXPECT_NE(::stat(fresh.c_str(), &st), 0);
    }
    RecordingOwner owner;
    EXPECT_TRUE(WriteHexFile(&owner, fresh, SomeArea()));
    EXPECT_EQ(ReadBytes(fresh), EncodeHexFile(SomeArea()));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path("disk")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new.hex", "old.bin"}));
}
