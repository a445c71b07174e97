/*
 * Checks how serial ports are found and watched, mostly against a scratch directory tree that
 * stands in for sysfs, /dev and the folder where virtual chips announce their terminals. A test
 * plants ttys and announcement files in the tree, then passes its roots to the listing directly or
 * installs them process-wide, which the fixture's teardown undoes. Announcements name real
 * pseudo-terminals and live process ids, so a good one is listed and a rejected one differs in the
 * point under test. The device watch tests change the same kind of folders and drain the watch
 * between steps. A few tests use the real machine instead: one forks a child with a private /tmp,
 * one compares udev with sysfs, and one edits the environment and puts it back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include "serial/device_watch.h"
#include "serial/port_discovery.h"
#include "support/child_process.h"
#include "support/pty_pair.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk, and the close event has happened, before the caller goes on to list or to poll.
    std::ofstream(path) << text;
}

// A scratch /sys/class/tty, /dev and announcement folder, removed afterwards.
struct ScratchTree : ::testing::Test {
    fs::path root;
    // Passed to the functions ending in "In", or installed with SetPortDiscoveryRoots for those
    // that take no roots.
    PortDiscoveryRoots roots;

    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kelbri-discovery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        roots.ttyClass = root / "sys/class/tty";
        roots.devDir = root / "dev";
        roots.announcementFolder = root / "vchips";
        fs::create_directories(roots.ttyClass);
        fs::create_directories(roots.devDir);
        fs::create_directories(roots.announcementFolder);
        // Set explicitly because create_directories leaves the mode to the umask, often 0755, and
        // a folder that is not 0700 is ignored with its announcements.
        fs::permissions(roots.announcementFolder, fs::perms::owner_all);
    }
    void TearDown() override
    {
        // The installed roots are shared by the whole process. Resetting them here, even after a
        // failed assertion, keeps a later test from reading a folder that has just been deleted.
        ResetPortDiscoveryRoots();
        fs::remove_all(root);
    }

    // A tty as sysfs shows it; `type` and `console` are written only when given.
    void AddTty(const std::string& name, bool driver, const char* type = nullptr,
                const char* console = nullptr, bool node = true)
    {
        fs::path tty = fs::path(roots.ttyClass) / name;
        fs::create_directories(tty);
        // A plain directory is enough to stand for the driver link: these tests need only that
        // device/driver exists.
        if (driver)
            fs::create_directories(tty / "device/driver");
        if (type)
            WriteFile(tty / "type", std::string(type) + "\n");
        if (console)
            WriteFile(tty / "console", std::string(console) + "\n");
        // The node is an ordinary empty file, not a character device, so the scratch tree can be
        // built without root.
        if (node)
            WriteFile(fs::path(roots.devDir) / name, "");
    }
    void Announce(long pid, const std::string& firstLine)
    {
        // The second line is there to show that only the first one is read as the terminal's path.
        WriteFile(fs::path(roots.announcementFolder) / (std::to_string(pid) + ".port"),
                  firstLine + "\nrest of the file\n");
    }
    std::string Dev(const std::string& name) const { return roots.devDir + "/" + name; }
};

std::vector<std::string> Enumerate(const PortDiscoveryRoots& roots)
{
    // The strings start empty, so a slot at or past the count that is no longer empty shows that
    // the callee wrote beyond what it reported.
    std::string names[kMaxPorts];
    int count = EnumerateSerialPortsIn(roots, names);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, kMaxPorts);
    for (int i = count; i < kMaxPorts; ++i)
        EXPECT_EQ(names[i], "") << "slot " << i << " beyond the count was written";
    // Two string pointers pick the iterator-range constructor, which copies the first count names.
    return {names, names + count};
}

}  // namespace

TEST_F(ScratchTree, HardwarePortsAreListedAndPhantomsConsolesAndDriverlessTtysAreNot)
{
    AddTty("tty0", false);  // virtual console: no driver
    AddTty("ptmx", false);
    AddTty("ttyS0", true, "0");  // on-board port without a UART
    AddTty("ttyS1", true, "4");
    AddTty("ttyS10", true, "4");
    AddTty("ttyS2", true, "4", "Y");  // the serial console
    AddTty("ttyS3", true, "4", "N");
    AddTty("ttyUSB0", true);  // USB serial has no type attribute
    AddTty("ttyACM0", true);
    AddTty("ttyUSB1", true, nullptr, nullptr, false);  // no device node (yet)
    AddTty("ttyAMA0", true, "4");
    // ttyAMA0 has a driver, a UART type and a node, so being named in this list is the one thing
    // that keeps it out. The console folder made here also looks like a tty entry, but it has no
    // driver.
    WriteFile(fs::path(roots.ttyClass) / "console/active", "tty0 ttyAMA0\n");

    // Numbers in names are compared by value: ttyS3 comes before ttyS10, where a plain text
    // comparison would put ttyS10 first.
    EXPECT_EQ(Enumerate(roots),
              (std::vector<std::string>{Dev("ttyACM0"), Dev("ttyS1"), Dev("ttyS3"), Dev("ttyS10"),
                                        Dev("ttyUSB0")}));
}

TEST_F(ScratchTree, RunningVirtualChipsFollowTheMachinePorts)
{
    AddTty("ttyUSB0", true);
    PtyPair a, b;
    // Two processes certain to be alive. The higher pid gets a and the lower gets b, so expecting
    // b before a below proves that the order follows the pid and not the order of writing.
    const long self = getpid(), parent = getppid();
    Announce(std::max(self, parent), a.slavePath);
    Announce(std::min(self, parent), b.slavePath + "\r");  // written on another system
    Announce(DeadPid(), a.slavePath);                       // killed before it could clean up
    WriteFile(fs::path(roots.announcementFolder) / "1.port", "");  // alive (init), no path
    WriteFile(fs::path(roots.announcementFolder) / "notes.txt", a.slavePath + "\n");
    WriteFile(fs::path(roots.announcementFolder) / "x1.port", a.slavePath + "\n");
    Announce(self + 1000000000L, a.slavePath);  // too long for a pid
    // A pair that is gone: a closed pair's number is soon another test's, so one never made.
    std::string closed;
    // The empty string makes the loop run at least once. It tries /dev/pts/100000 first and counts
    // up for as long as the path exists.
    for (int n = 100000; closed.empty() || fs::exists(closed); ++n)
        closed = "/dev/pts/" + std::to_string(n);
    WriteFile(fs::path(roots.announcementFolder) / "2.port", closed + "\n");

    EXPECT_EQ(Enumerate(roots), (std::vector<std::string>{Dev("ttyUSB0"), b.slavePath, a.slavePath}));

    // Without the folder there is nothing to add, and nothing fails.
    fs::remove_all(roots.announcementFolder);
    EXPECT_EQ(Enumerate(roots), (std::vector<std::string>{Dev("ttyUSB0")}));
}

namespace {

// Waits until the watch has something to read, at most two seconds.
bool Readable(const DeviceWatch& watch)
{
    // A timeout, a failed poll and an error flag without POLLIN all give false, so a watch that
    // stays silent fails the assertion instead of hanging the test.
    pollfd p{watch.fd(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN);
}

// What the code under test writes to standard error while `body` runs.
std::string StandardErrorOf(const std::function<void()>& body)
{
    // Text still buffered from before must go to the real standard error, or it would be counted
    // as output of the body.
    std::fflush(stderr);
    char name[] = "/tmp/kelbri-stderr-XXXXXX";
    const int file = mkstemp(name);
    // With its name gone, the file lives only as long as its descriptors, and nothing is left in
    // /tmp.
    unlink(name);
    const int saved = dup(2);
    // Redirecting the descriptor itself catches direct writes to descriptor 2 as well as those
    // made through stdio.
    dup2(file, 2);
    body();
    // Flushed while descriptor 2 still points at the file; after the next line the text would go
    // to the real standard error.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text(4096, '\0');
    // Both descriptors share one file offset, which the writes have moved to the end, so pread
    // reads from offset 0 explicitly. At most 4096 bytes are kept, and a failed read (-1) becomes
    // an empty string.
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(file, text.data(), text.size(), 0))));
    close(file);
    return text;
}

}  // namespace

// Only a file of this user's naming a pseudo-terminal of this user is an announcement; nothing
// may block the listing or make it read without end.
TEST_F(ScratchTree, AnnouncementsThatAreNotOwnTerminalsAreSkipped)
{
    // The name carries this process's own pid, so no case can be turned down because its announcer
    // is dead.
    const fs::path file = fs::path(roots.announcementFolder) / (std::to_string(getpid()) + ".port");
    PtyPair own;
    WriteFile(root / "elsewhere", own.slavePath + "\n");
    auto line = [&](const std::string& text) {
        // The text is captured by copy because the closure runs later, in the loop, when the
        // argument it came from no longer exists.
        return [&, text] { WriteFile(file, text + "\n"); };
    };
    int writer = -1;  // a FIFO's writer, held while the ports are listed
    const struct {
        const char* what;
        // Builds the announcement in the shape under test. In the overlong case the x stands after
        // 300 spaces: a reader that cut the line short and trimmed it would be left with a valid
        // path and list it.
        std::function<void()> make;
    } cases[] = {
        {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a FIFO whose writer wrote this user's own terminal",
         [&] {
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
             // Opening a FIFO for both reading and writing does not wait for a peer on Linux.
             // Holding the descriptor keeps the written path in the pipe, so a reader that
             // accepted FIFOs would find a valid announcement there.
             writer = open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(writer, 0);
             const std::string text = own.slavePath + "\n";
             ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
         }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a link to a good file", [&] { fs::create_symlink(root / "elsewhere", file); }},
        {"a regular file", line((root / "elsewhere").string())},
        {"not a terminal", line("/dev/null")},
        {"the multiplexer, which would make a new pair", line("/dev/pts/ptmx")},
        {"a way out of /dev/pts", line("/dev/pts/../../dev/null")},
        {"a line longer than an announcement", line(own.slavePath + std::string(300, ' ') + "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a symbolic link itself and not its target, so the file called elsewhere survives
        // for the cases after it.
        fs::remove(file);
        c.make();
        EXPECT_EQ(Enumerate(roots), std::vector<std::string>{});
        // Setting the variable back to -1 keeps the following cases from closing the same
        // descriptor number again.
        if (writer >= 0)
            close(std::exchange(writer, -1));
    }
    // The counterpart to the cases above: the same file name with a plain, correct line is listed,
    // so the rejections came from what each case changed.
    fs::remove(file);
    line(own.slavePath)();
    EXPECT_EQ(Enumerate(roots), std::vector<std::string>{own.slavePath});

    // A message and a return instead of GTEST_SKIP, because the checks above have already run and
    // their result should stand.
    if (geteuid() != 0) {
        std::cout << "[ SKIPPED  ] files and terminals of another user: needs root\n";
        return;
    }
    // Only the file's owner changes here; the terminal it names is still this user's. The second
    // half turns this round, with an own file naming a terminal of uid 65534.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Enumerate(roots), std::vector<std::string>{}) << "another user's file";
    fs::remove(file);
    PtyPair theirs;
    ASSERT_EQ(chown(theirs.slavePath.c_str(), 65534, 65534), 0);
    line(theirs.slavePath)();
    EXPECT_EQ(Enumerate(roots), std::vector<std::string>{}) << "another user's terminal";
}

// A folder that another user could write in, or swap, is never read, and says so once.
TEST_F(ScratchTree, AnUnfitFolderIsIgnoredWithOneWarning)
{
    PtyPair own;
    const std::string announcement = std::to_string(getpid()) + ".port";
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // gives the folder to read
        const char* says;
    } cases[] = {
        {"open to all", [](const fs::path& at) {
             fs::permissions(at / "vchips", fs::perms::all);
             return at / "vchips";
         }, "has mode 0777, not 0700"},
        {"open to the group", [](const fs::path& at) {
             fs::permissions(at / "vchips", fs::perms::owner_all | fs::perms::group_all);
             return at / "vchips";
         }, "has mode 0770, not 0700"},
        {"its parent open to all", [](const fs::path& at) {
             fs::permissions(at, fs::perms::all);
             return at / "vchips";
         }, "has mode 0777, not 0700"},
        {"a link to a fit folder", [](const fs::path& at) {
             fs::create_symlink(at / "vchips", at / "link");
             return at / "link";
         }, "is a symbolic link"},
        {"a link named with a trailing slash", [](const fs::path& at) {
             fs::create_symlink(at / "vchips", at / "link");
             return at / "link/";
         }, "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = root / c.name;
        fs::create_directories(at / "vchips");
        // Both levels are first made fit whatever the umask, so the one change that the case makes
        // is the only reason for refusal.
        fs::permissions(at, fs::perms::owner_all);
        fs::permissions(at / "vchips", fs::perms::owner_all);
        // A live pid and an own terminal: this would be listed if the folder were accepted.
        WriteFile(at / "vchips" / announcement, own.slavePath + "\n");
        PortDiscoveryRoots unfit = roots;
        unfit.announcementFolder = c.make(at);
        // Two listings fall within one capture, so the single newline expected below shows that
        // the second one did not repeat the warning.
        const std::string warning = StandardErrorOf([&] {
            EXPECT_EQ(Enumerate(unfit), std::vector<std::string>{});
            EXPECT_EQ(Enumerate(unfit), std::vector<std::string>{});
        });
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
        EXPECT_NE(warning.find("warning: ignoring the virtual chips announced in " +
                               unfit.announcementFolder), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
        // The device watch leaves it alone too, and still watches the device folder.
        DeviceWatch watch;
        // An unfit announcement folder does not make Start fail, unlike one that cannot be
        // created.
        ASSERT_TRUE(watch.Start(roots.devDir, unfit.announcementFolder));
        WriteFile(fs::path(unfit.announcementFolder) / "9.port", own.slavePath + "\n");
        WriteFile(fs::path(roots.devDir) / "ttyUSB7", "");
        ASSERT_TRUE(Readable(watch));
        EXPECT_TRUE(watch.TakeChanges());
        // A second round on the device folder empties the queue once more, so the poll after the
        // next write can only see what that write caused.
        fs::remove(fs::path(roots.devDir) / "ttyUSB7");
        ASSERT_TRUE(Readable(watch));
        watch.TakeChanges();
        WriteFile(fs::path(unfit.announcementFolder) / "10.port", own.slavePath + "\n");
        pollfd p{watch.fd(), POLLIN, 0};
        // inotify queues its events within the call that causes them: no wait is needed.
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the unfit folder is watched";
    }
}

namespace {

// Runs `body` in a child with a /tmp of its own (a tmpfs in a mount namespace); its exit status,
// or a message why it could not run.
std::string InPrivateTmp(const std::function<int()>& body, int& status)
{
    pid_t child = fork();
    if (child == 0) {
        // A new mount namespace alone is not enough: mounts may still propagate to the parent's.
        // Marking the whole tree private first keeps the tmpfs from covering the real /tmp of the
        // machine.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0)
            _exit(77);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be printed twice. The body must not return 77, which is taken to mean
        // that the mount failed.
        _exit(body());
    }
    int raw = 0;
    // A child killed by a signal ends up here too, and status keeps the caller's value.
    if (child < 0 || waitpid(child, &raw, 0) != child || !WIFEXITED(raw))
        return "the child did not end";
    status = WEXITSTATUS(raw);
    return status == 77 ? "no private /tmp can be mounted here" : "";
}

}  // namespace

// Without XDG_RUNTIME_DIR the folder is under the shared /tmp: another user who made it first
// and announced a terminal of theirs there must not receive the firmware.
TEST(AnnouncementFolder, AnotherUsersFolderInTmpIsNeverRead)
{
    if (geteuid() != 0 || system("command -v setpriv >/dev/null") != 0) {
        std::cout << "[ SKIPPED  ] another user's folder: needs root and setpriv\n";
        GTEST_SKIP() << "needs root (to act as uid 65534 through setpriv) and setpriv";
    }
    int status = -1;
    const std::string problem = InPrivateTmp([] {
        PtyPair theirs;
        // The terminal must really belong to the other user, so that the announcement is
        // consistent from their side.
        if (chown(theirs.slavePath.c_str(), 65534, 65534) != 0)
            return 10;
        const std::string folder = "/tmp/kelbri-" + std::to_string(getuid());
        // The mode given to mkdir is not reduced by the umask, so the planted folders are open to
        // all. The announcement uses pid 1, which is alive, so a dead announcer cannot be the
        // reason for skipping it.
        const std::string plant = "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "
                                  "'mkdir -m 777 " + folder + " " + folder + "/vchips && echo " +
                                  theirs.slavePath + " > " + folder + "/vchips/1.port'";
        if (system(plant.c_str()) != 0)
            return 11;
        // Changes only the child's environment; the parent's tests keep theirs.
        unsetenv("XDG_RUNTIME_DIR");
        ResetPortDiscoveryRoots();
        std::vector<PortInfo> ports;
        const std::string warning = StandardErrorOf([&] { ports = ListSerialPorts(); });
        for (const PortInfo& port : ports)
            if (port.devicePath == theirs.slavePath)
                return 1;
        return warning.find("belongs to another user (uid 65534)") != std::string::npos ? 0 : 2;
    }, status);
    // Only a missing private /tmp skips the test. A child that crashed also gives a message, but
    // leaves status at -1 and fails the assertion below.
    if (!problem.empty() && status == 77)
        GTEST_SKIP() << problem;
    ASSERT_EQ(problem, "");
    EXPECT_EQ(status, 0) << "1: their terminal was listed; 2: no warning; 1x: setup failed";
}

TEST_F(ScratchTree, AtMostTwentyAreListedAndTheLastDiscoveredAreDropped)
{
    for (int i = 0; i < 22; ++i)
        AddTty("ttyUSB" + std::to_string(i), true);
    PtyPair pty;
    Announce(getpid(), pty.slavePath);

    std::vector<std::string> expected;
    // The numbers are in numeric order, so the highest ones fall off the end, and so does the
    // virtual chip, which comes after the machine's ports.
    for (int i = 0; i < kMaxPorts; ++i)
        expected.push_back(Dev("ttyUSB" + std::to_string(i)));
    EXPECT_EQ(Enumerate(roots), expected);
}

TEST_F(ScratchTree, EnumerateSerialPortsReadsTheInstalledRoots)
{
    AddTty("ttyUSB3", true);
    SetPortDiscoveryRoots(roots);
    std::string names[kMaxPorts];
    ASSERT_EQ(EnumerateSerialPorts(names), 1);
    EXPECT_EQ(names[0], Dev("ttyUSB3"));

    // A missing sysfs class is no machine port at all.
    fs::remove_all(roots.ttyClass);
    // A fresh array, so the name found by the first call cannot be mistaken for a result of this
    // one.
    std::string none[kMaxPorts];
    EXPECT_EQ(EnumerateSerialPorts(none), 0);
}

TEST_F(ScratchTree, PortInfoNamesEachPortUnderDevAndFindsItsStableLink)
{
    AddTty("ttyUSB0", true);
    AddTty("ttyACM0", true);
    WriteFile(fs::path(roots.devDir) / "ttyUSB1", "");  // a second node, not a port
    const fs::path byId = fs::path(roots.devDir) / "serial/by-id";
    fs::create_directories(byId);
    // The target is relative, as udev writes it, and resolves from serial/by-id back up to the
    // scratch device folder.
    fs::create_symlink("../../ttyUSB0", byId / "usb-Maker_Adapter_A1-if00-port0");
    fs::create_symlink("../../ttyUSB1", byId / "usb-Other_Adapter_B2-if00-port0");
    // A dangling link must be passed over without disturbing the search for the others.
    fs::create_symlink("../../gone", byId / "usb-Gone-if00-port0");
    PtyPair pty;
    Announce(getpid(), pty.slavePath);

    const std::vector<PortInfo> ports = ListSerialPortsIn(roots);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].devicePath, Dev("ttyACM0"));
    EXPECT_EQ(ports[0].name, "ttyACM0");
    EXPECT_EQ(ports[0].byIdPath, "");
    EXPECT_EQ(ports[1].name, "ttyUSB0");
    EXPECT_EQ(ports[1].byIdPath, (byId / "usb-Maker_Adapter_A1-if00-port0").string());
    EXPECT_FALSE(ports[1].virtualChip);
    EXPECT_EQ(ports[2].devicePath, pty.slavePath);
    EXPECT_TRUE(ports[2].virtualChip);
    // A scratch tree is not the machine's: udev is not asked about it, even where the machine
    // has a tty of the same name.
    for (const PortInfo& port : ports) {
        EXPECT_EQ(port.vendorId, 0) << port.name;
        EXPECT_EQ(port.driver, "") << port.name;
        EXPECT_EQ(port.manufacturer, "") << port.name;
    }
}

TEST_F(ScratchTree, PortNamesAndTheDevicesTheyStandFor)
{
    // The prefix /dev/ is dropped even though the device folder is the scratch one. It must match
    // up to the slash, so /devices/ttyS0 stays whole, and so does a folder path with nothing after
    // it.
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {Dev("ttyUSB0"), "ttyUSB0"}, {"/dev/pts/3", "pts/3"},
        {"/dev/ttyACM0", "ttyACM0"}, {"/devices/ttyS0", "/devices/ttyS0"},
        {"/tmp/chip", "/tmp/chip"},  {roots.devDir + "/", roots.devDir + "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortNameUnder(roots.devDir, c.path), c.name) << c.path;

    // The way back: a relative name is placed under the installed device folder, while an absolute
    // path and an empty name come back unchanged.
    SetPortDiscoveryRoots(roots);
    EXPECT_EQ(PortDevicePath("ttyUSB1"), Dev("ttyUSB1"));
    EXPECT_EQ(PortDevicePath("pts/4"), Dev("pts/4"));
    EXPECT_EQ(PortDevicePath("/dev/pts/4"), "/dev/pts/4");
    EXPECT_EQ(PortDevicePath(""), "");
    ResetPortDiscoveryRoots();
    EXPECT_EQ(PortDevicePath("ttyUSB1"), "/dev/ttyUSB1");
}

// Against the machine's own ttys: udev's word on each port's driver is what sysfs links to.
TEST(DescribeFromUdev, GivesTheDriverSysfsNamesForTheMachinesTtys)
{
    int checked = 0;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty")) {
        std::error_code error;
        // The error-code overload turns a tty without a driver into a skipped entry instead of an
        // exception. The last component of the link's target is the driver's name.
        const fs::path driver = fs::read_symlink(entry.path() / "device/driver", error);
        if (error)
            continue;
        PortInfo info;
        DescribeFromUdev("/sys/class/tty", entry.path().filename().string(), info);
        EXPECT_EQ(info.driver, driver.filename().string()) << entry.path();
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no tty with a driver on this machine";
}

TEST(VirtualChipAnnouncementFolder, RuntimeFolderOrPerUserTmp)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards saved only tells
    // whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    const std::string tmp = "/tmp/kelbri-" + std::to_string(getuid()) + "/vchips";

    setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    EXPECT_EQ(VirtualChipAnnouncementFolder(), "/run/user/4321/kelbri/vchips");
    // An empty value counts as unset; used as it stands, it would give a path starting at the root
    // directory.
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(VirtualChipAnnouncementFolder(), tmp);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(VirtualChipAnnouncementFolder(), tmp);

    // If the variable was unset to begin with, the unsetenv above has already restored that state.
    if (saved)
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

// ---- Device watch -----------------------------------------------------------------------------


TEST_F(ScratchTree, DeviceWatchReportsTtyNodesAndAnnouncementsComingAndGoing)
{
    const fs::path folder = root / "runtime/kelbri/vchips";  // missing: Start creates it
    DeviceWatch watch;
    ASSERT_TRUE(watch.Start(roots.devDir, folder));
    ASSERT_GE(watch.fd(), 0);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The folder is made with the very mode that discovery demands, so announcements put there
    // later are not ignored.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(watch.TakeChanges()) << "nothing happened yet, and it must not block";

    const fs::path dev = roots.devDir;
    // The steps build on each other and must stay in this order: the rename needs the temporary
    // file from the step before it, and the removal needs the renamed file.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool relevant;
    } steps[] = {
        {"tty node arrives", [&] { WriteFile(dev / "ttyUSB0", ""); }, true},
        {"tty node goes", [&] { fs::remove(dev / "ttyUSB0"); }, true},
        {"other node", [&] { WriteFile(dev / "sda1", ""); }, false},
        {"temporary file of an announcement", [&] { WriteFile(folder / "77.port.tmp", "x\n"); },
         false},
        {"announcement renamed into place",
         [&] { fs::rename(folder / "77.port.tmp", folder / "77.port"); }, true},
        {"announcement removed", [&] { fs::remove(folder / "77.port"); }, true},
        {"announcement written in place", [&] { WriteFile(folder / "78.port", "/dev/pts/9\n"); },
         true},
        {"several at once",
         [&] {
             // The tty node arrives between two irrelevant ones, so neither the first nor the last
             // event may decide the answer alone.
             WriteFile(dev / "null9", "");
             WriteFile(dev / "ttyACM0", "");
             WriteFile(dev / "zero9", "");
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Irrelevant steps make the descriptor readable too. TakeChanges has to consume those
        // events and still return false, or the next poll would wake for nothing.
        ASSERT_TRUE(Readable(watch));
        EXPECT_EQ(watch.TakeChanges(), step.relevant);
        EXPECT_FALSE(watch.TakeChanges()) << "everything pending was taken";
    }

    watch.Stop();
    EXPECT_EQ(watch.fd(), -1);
    EXPECT_FALSE(watch.TakeChanges());
}

TEST_F(ScratchTree, DeviceWatchFailsWhole)
{
    DeviceWatch watch;
    // The announcement folder is good here and the device folder is missing; the second attempt
    // has it the other way round. Either failure must leave no descriptor open, and the same
    // object must still be able to start afterwards.
    EXPECT_FALSE(watch.Start((root / "no-dev").string(), roots.announcementFolder));
    EXPECT_EQ(watch.fd(), -1);
    WriteFile(root / "a-file", "");
    // The parent is a regular file, so the folder cannot be created even by root.
    EXPECT_FALSE(watch.Start(roots.devDir, (root / "a-file/vchips").string()));
    EXPECT_EQ(watch.fd(), -1);

    // An empty folder argument means the folder that discovery reads.
    SetPortDiscoveryRoots(roots);
    ASSERT_TRUE(watch.Start(roots.devDir));
    WriteFile(fs::path(roots.announcementFolder) / "5.port", "/dev/pts/1\n");
    ASSERT_TRUE(Readable(watch));
    EXPECT_TRUE(watch.TakeChanges());
}
