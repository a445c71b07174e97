#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "serial/device_watch.h"
#include "serial/port_discovery.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A scratch /sys/class/tty, /dev and announcement folder, removed afterwards.
struct ScratchTree : ::testing::Test {
    fs::path root;
    PortDiscoveryRoots roots;

    void SetUp() override
    {
        char pattern[] = "/tmp/kelbri-discovery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        roots.ttyClass = root / "sys/class/tty";
        roots.devDir = root / "dev";
        roots.announcementFolder = root / "vchips";
        fs::create_directories(roots.ttyClass);
        fs::create_directories(roots.devDir);
        fs::create_directories(roots.announcementFolder);
    }
    void TearDown() override
    {
        ResetPortDiscoveryRoots();
        fs::remove_all(root);
    }

    // A tty as sysfs shows it; `type` and `console` are written only when given.
    void AddTty(const std::string& name, bool driver, const char* type = nullptr,
                const char* console = nullptr, bool node = true)
    {
        fs::path tty = fs::path(roots.ttyClass) / name;
        fs::create_directories(tty);
        if (driver)
            fs::create_directories(tty / "device/driver");
        if (type)
            WriteFile(tty / "type", std::string(type) + "\n");
        if (console)
            WriteFile(tty / "console", std::string(console) + "\n");
        if (node)
            WriteFile(fs::path(roots.devDir) / name, "");
    }
    void Announce(long pid, const std::string& firstLine)
    {
        WriteFile(fs::path(roots.announcementFolder) / (std::to_string(pid) + ".port"),
                  firstLine + "\nrest of the file\n");
    }
    std::string Dev(const std::string& name) const { return roots.devDir + "/" + name; }
};

std::vector<std::string> Enumerate(const PortDiscoveryRoots& roots)
{
    std::string names[kMaxPorts];
    int count = EnumerateSerialPortsIn(roots, names);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, kMaxPorts);
    for (int i = count; i < kMaxPorts; ++i)
        EXPECT_EQ(names[i], "") << "slot " << i << " beyond the count was written";
    return {names, names + count};
}

// A process id that no process has: a child that has ended and been reaped.
long DeadPid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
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
    WriteFile(fs::path(roots.ttyClass) / "console/active", "tty0 ttyAMA0\n");

    EXPECT_EQ(Enumerate(roots),
              (std::vector<std::string>{Dev("ttyACM0"), Dev("ttyS1"), Dev("ttyS3"), Dev("ttyS10"),
                                        Dev("ttyUSB0")}));
}

TEST_F(ScratchTree, RunningVirtualChipsFollowTheMachinePorts)
{
    AddTty("ttyUSB0", true);
    const std::string ptyA = (root / "pts-a").string(), ptyB = (root / "pts-b").string();
    WriteFile(ptyA, "");
    WriteFile(ptyB, "");
    const long self = getpid(), parent = getppid();
    Announce(std::max(self, parent), ptyA);
    Announce(std::min(self, parent), ptyB + "\r");  // written on another system
    Announce(DeadPid(), ptyA);                      // killed before it could clean up
    WriteFile(fs::path(roots.announcementFolder) / "1.port", "");  // alive (init), no path
    WriteFile(fs::path(roots.announcementFolder) / "notes.txt", ptyA + "\n");
    WriteFile(fs::path(roots.announcementFolder) / "x1.port", ptyA + "\n");
    Announce(self + 1000000000L, ptyA);  // too long for a pid
    const std::string gone = (root / "pts-gone").string();
    WriteFile(fs::path(roots.announcementFolder) / "2.port", gone + "\n");

    EXPECT_EQ(Enumerate(roots), (std::vector<std::string>{Dev("ttyUSB0"), ptyB, ptyA}));

    // Without the folder there is nothing to add, and nothing fails.
    fs::remove_all(roots.announcementFolder);
    EXPECT_EQ(Enumerate(roots), (std::vector<std::string>{Dev("ttyUSB0")}));
}

TEST_F(ScratchTree, AtMostTwentyAreListedAndTheLastDiscoveredAreDropped)
{
    for (int i = 0; i < 22; ++i)
        AddTty("ttyUSB" + std::to_string(i), true);
    const std::string pty = (root / "pts-a").string();
    WriteFile(pty, "");
    Announce(getpid(), pty);

    std::vector<std::string> expected;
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
    fs::create_symlink("../../ttyUSB0", byId / "usb-Maker_Adapter_A1-if00-port0");
    fs::create_symlink("../../ttyUSB1", byId / "usb-Other_Adapter_B2-if00-port0");
    fs::create_symlink("../../gone", byId / "usb-Gone-if00-port0");
    const std::string pty = (root / "pts-a").string();
    WriteFile(pty, "");
    Announce(getpid(), pty);

    const std::vector<PortInfo> ports = ListSerialPortsIn(roots);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].devicePath, Dev("ttyACM0"));
    EXPECT_EQ(ports[0].name, "ttyACM0");
    EXPECT_EQ(ports[0].byIdPath, "");
    EXPECT_EQ(ports[1].name, "ttyUSB0");
    EXPECT_EQ(ports[1].byIdPath, (byId / "usb-Maker_Adapter_A1-if00-port0").string());
    EXPECT_FALSE(ports[1].virtualChip);
    EXPECT_EQ(ports[2].devicePath, pty);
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
    const std::string keep = saved ? saved : "";
    const std::string tmp = "/tmp/kelbri-" + std::to_string(getuid()) + "/vchips";

    setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    EXPECT_EQ(VirtualChipAnnouncementFolder(), "/run/user/4321/kelbri/vchips");
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(VirtualChipAnnouncementFolder(), tmp);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(VirtualChipAnnouncementFolder(), tmp);

    if (saved)
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

// ---- Device watch -----------------------------------------------------------------------------

namespace {

// Waits until the watch has something to read, at most two seconds.
bool Readable(const DeviceWatch& watch)
{
    pollfd p{watch.fd(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN);
}

}  // namespace

TEST_F(ScratchTree, DeviceWatchReportsTtyNodesAndAnnouncementsComingAndGoing)
{
    const fs::path folder = root / "runtime/kelbri/vchips";  // missing: Start creates it
    DeviceWatch watch;
    ASSERT_TRUE(watch.Start(roots.devDir, folder));
    ASSERT_GE(watch.fd(), 0);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(watch.TakeChanges()) << "nothing happened yet, and it must not block";

    const fs::path dev = roots.devDir;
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
             WriteFile(dev / "null9", "");
             WriteFile(dev / "ttyACM0", "");
             WriteFile(dev / "zero9", "");
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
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
    EXPECT_FALSE(watch.Start((root / "no-dev").string(), roots.announcementFolder));
    EXPECT_EQ(watch.fd(), -1);
    WriteFile(root / "a-file", "");
    EXPECT_FALSE(watch.Start(roots.devDir, (root / "a-file/vchips").string()));
    EXPECT_EQ(watch.fd(), -1);

    // An empty folder argument means the folder that discovery reads.
    SetPortDiscoveryRoots(roots);
    ASSERT_TRUE(watch.Start(roots.devDir));
    WriteFile(fs::path(roots.announcementFolder) / "5.port", "/dev/pts/1\n");
    ASSERT_TRUE(Readable(watch));
    EXPECT_TRUE(watch.TakeChanges());
}
