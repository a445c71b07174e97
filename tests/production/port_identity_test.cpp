// A production port is reopened only as the port it was chosen as: the name a vanished chip or
// adapter had may come back as another program's pseudo-terminal, which must never be opened.
// Every pseudo-terminal here is the test's own, held by its descriptor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "production/production.h"
#include "serial/port_discovery.h"
#include "support/child_process.h"
#include "support/pty_pair.h"

using namespace production;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An empty machine (no ttys) and an announcement folder of the test's own.
struct Discovery : ::testing::Test {
    fs::path root;
    PortDiscoveryRoots roots;
    std::vector<std::string> opened;  // every path a port access tried to open

    void SetUp() override
    {
        char pattern[] = "/tmp/kelbri-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        roots.ttyClass = root / "sys/class/tty";
        roots.devDir = root / "dev";
        roots.announcementFolder = root / "vchips";
        fs::create_directories(roots.ttyClass);
        fs::create_directories(roots.devDir);
        fs::create_directories(roots.announcementFolder);
        fs::permissions(roots.announcementFolder, fs::perms::owner_all,
                        fs::perm_options::replace);
        SetPortDiscoveryRoots(roots);
    }
    void TearDown() override
    {
        ResetPortDiscoveryRoots();
        fs::remove_all(root);
    }
    std::string Announce(long pid, const std::string& path)
    {
        const fs::path file = fs::path(roots.announcementFolder) / (std::to_string(pid) + ".port");
        std::ofstream(file) << path << "\n";
        return file;
    }
    SerialPortAccess::OpenFunction Recorder()
    {
        return [this](SerialPort& port, const std::string& path, unsigned baud) -> std::string {
            opened.push_back(path);
            const SerialPort::OpenResult r = port.Open(path, std::to_string(baud));
            return r ? std::string() : r.reason;
        };
    }
};

PortInfo Chip(const std::string& path, const std::string& announcement)
{
    PortInfo p;
    p.devicePath = path;
    p.name = PortNameUnder("/dev", path);
    p.virtualChip = true;
    p.announcement = announcement;
    return p;
}

PortInfo Adapter(const std::string& path, const std::string& byId, const std::string& serial)
{
    PortInfo p;
    p.devicePath = path;
    p.name = PortNameUnder("/dev", path);
    p.byIdPath = byId;
    p.vendorId = 0x1a86;
    p.productId = 0x7523;
    p.serial = serial;
    return p;
}

TEST_F(Discovery, AVanishedChipsNameTakenByAnotherTerminalIsNeverOpened)
{
    PtyPair foreign;  // another program's terminal, under the name the chip had
    const std::string gone = fs::path(roots.announcementFolder) / "4000000.port";
    const PortInfo chosen = Chip(foreign.slavePath, gone);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* says;  // in the reason the tile shows
    } cases[] = {
        {"no announcement at all", [] {}, "not the virtual chip announced in"},
        {"its announcement outlived the chip", [&] { Announce(DeadPid(), foreign.slavePath); },
         "not the virtual chip announced in"},
        {"another chip of the user's announced at that name",
         [&] { Announce(getppid(), foreign.slavePath); }, "is now a virtual chip announced in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(roots.announcementFolder))
            fs::remove(entry);
        c.arrange();
        DiscoveredPortAccess access(chosen, Recorder());
        EXPECT_TRUE(access.Present());
        EXPECT_NE(access.Replaced().find(c.says), std::string::npos) << access.Replaced();
        EXPECT_NE(access.Replaced().find(chosen.name), std::string::npos) << access.Replaced();
        EXPECT_FALSE(access.Open(115200).empty());
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(Discovery, AChipIsFollowedByItsAnnouncement)
{
    PtyPair first, now;
    const std::string mine = Announce(getpid(), first.slavePath);
    DiscoveredPortAccess access(Chip(first.slavePath, mine), Recorder());
    // The same chip came back on another terminal: its announcement says where.
    Announce(getpid(), now.slavePath);
    ASSERT_TRUE(access.Present());
    EXPECT_EQ(access.Replaced(), "");
    ASSERT_EQ(access.Open(57600), "");
    EXPECT_EQ(opened, std::vector<std::string>{now.slavePath});
    EXPECT_EQ(now.HostRate(), 57600u);
    access.Close();
}

TEST_F(Discovery, APortThatIsGoneAndWhoseNameIsFreeIsMissing)
{
    const std::string path = roots.devDir + "/ttyUSB0";  // no node there
    DiscoveredPortAccess chip(Chip(path, Announce(DeadPid(), path)), Recorder());
    DiscoveredPortAccess adapter(Adapter(path, "/dev/serial/by-id/usb-A-if00", "A"), Recorder(),
                                 [] { return std::vector<PortInfo>{}; });
    EXPECT_FALSE(chip.Present());
    EXPECT_FALSE(adapter.Present());
    EXPECT_NE(adapter.Open(115200), "");
    EXPECT_TRUE(opened.empty());
}

// Adapters, as the listing shows them (the test's terminals stand in for their devices).
TEST_F(Discovery, AnAdapterIsKnownByItsStableNameOrElseByItsFacts)
{
    PtyPair foreign, moved;
    const PortInfo byId = Adapter(foreign.slavePath, "/dev/serial/by-id/usb-A-if00", "A");
    const PortInfo plain = Adapter(foreign.slavePath, "", "A");
    struct Case {
        const char* what;
        PortInfo chosen;
        std::vector<PortInfo> listed;
        std::string opens;  // empty: left alone
        const char* says;
    } cases[] = {
        {"its by-id link now leads to another number", byId,
         {Adapter(moved.slavePath, byId.byIdPath, "A")}, moved.slavePath, ""},
        {"another adapter took its number", byId,
         {Adapter(foreign.slavePath, "/dev/serial/by-id/usb-B-if00", "B")}, "",
         "is now /dev/serial/by-id/usb-B-if00, not /dev/serial/by-id/usb-A-if00"},
        {"its number is held by something unlisted", byId, {}, "", "now belongs to a device"},
        {"without a by-id link: the same adapter at its path", plain, {plain}, foreign.slavePath,
         ""},
        {"without a by-id link: another adapter at its path", plain,
         {Adapter(foreign.slavePath, "", "B")}, "", "(serial B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opened.clear();
        DiscoveredPortAccess access(c.chosen, Recorder(), [&] { return c.listed; });
        ASSERT_TRUE(access.Present());
        EXPECT_NE(access.Replaced().find(c.says), std::string::npos) << access.Replaced();
        const std::string refused = access.Open(115200);
        if (c.opens.empty()) {
            EXPECT_NE(refused, "");
            EXPECT_TRUE(opened.empty());
        } else {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(opened, std::vector<std::string>{c.opens});
        }
        access.Close();
    }
}

TEST_F(Discovery, ADeviceThatChangesHandsWhileItIsOpenedIsClosedUnused)
{
    PtyPair chip, foreign;
    const PortInfo chosen = Adapter(chip.slavePath, "/dev/serial/by-id/usb-A-if00", "A");
    int looks = 0;
    // Listed where it was chosen until the open; then its link leads elsewhere.
    DiscoveredPortAccess access(chosen, Recorder(), [&] {
        ++looks;
        return std::vector<PortInfo>{
            Adapter(looks <= 2 ? chip.slavePath : foreign.slavePath, chosen.byIdPath, "A")};
    });
    ASSERT_TRUE(access.Present());
    EXPECT_NE(access.Open(115200), "");
    EXPECT_TRUE(access.Line().LineGone());
}

class Events final : public RunEvents {
public:
    void Post(WorkerEvent event) override
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    bool WaitFor(const std::function<bool(const WorkerEvent&)>& match)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::any_of(events_.begin(), events_.end(), match);
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WorkerEvent> events_;
};

TEST_F(Discovery, AWorkerWaitsAndSaysSoWhileItsChipsNameIsAnotherTerminal)
{
    PtyPair foreign;
    const PortInfo chosen =
        Chip(foreign.slavePath, fs::path(roots.announcementFolder) / "4000000.port");
    for (bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "in a loop" : "one board");
        Job job;
        job.loop = loop;
        Events events;
        production::Run run(job, events, nullptr, nullptr);
        Worker worker(run, 0, chosen.name, std::make_unique<DiscoveredPortAccess>(chosen, Recorder()));
        worker.Start();
        EXPECT_TRUE(events.WaitFor([&](const WorkerEvent& e) {
            const bool told = loop ? e.kind == WorkerEvent::State &&
                                         e.state == WorkerState::PortReplaced
                                   : e.kind == WorkerEvent::Problem &&
                                         e.problem == WorkerEvent::ProblemKind::Port;
            return told && e.text.find(chosen.name) != std::string::npos;
        }));
        run.RequestStop();
        worker.Join();
        EXPECT_TRUE(opened.empty());
    }
}

}  // namespace
