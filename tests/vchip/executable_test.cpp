// kelbri-vchip as a user runs it: its first line, its announcement, a host talking to it, resets
// by signal and by standard input, and a clean end on SIGTERM with the flash dumped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>

#include "chip_fixture.h"
#include "serial/port_discovery.h"
#include "support/child_process.h"

using namespace std::chrono_literals;

namespace {

// A scratch folder that goes with the test.
struct TempFolder {
    TempFolder()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelbri-vchip-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    // Lets a TempFolder stand wherever a path string is wanted, as in the Program constructor's
    // second argument.
    operator const std::string&() const { return path; }
    std::string path;
};

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before a program is started on it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadBytes(const std::string& path)
{
    // A missing file reads as no bytes, so the callers' size or content checks catch a dump that
    // was never written.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// kelbri-vchip as a child, with its standard input and output on pipes.
class Program : public ChildProcess {
public:
    Program(const std::vector<std::string>& args, const std::string& runtimeDir)
        : ChildProcess(KELBRI_VCHIP_EXE, args,
                       {{{"XDG_RUNTIME_DIR", runtimeDir}}, true, Stream::Pipe, Stream::Inherit})
    {
    }
};

// Synchronisation attempts until the chip answers or the deadline passes: a signal or a line of
// input reaches the chip a moment after it was sent.
bool SyncWithin(IspLink& link, std::chrono::milliseconds within)
{
    // The deadline is looked at only between attempts: there is always at least one, and the last
    // may run past the limit.
    auto deadline = Clock::now() + within;
    do {
        if (link.Sync())
            return true;
    } while (Clock::now() < deadline);
    return false;
}

}  // namespace

TEST(Executable, ServesAHostAndEndsCleanlyOnSigterm)
{
    // Declared before the program so that it is destroyed after it; the folder must outlast the
    // child that writes there.
    TempFolder scratch;
    const std::string& folder = scratch;
    // Shorter than the flash on purpose: the byte at offset 1000 must still read 0xFF in the dump
    // at the end.
    Bytes image = Pattern(1000, 8);
    WriteBytes(folder + "/in.bin", image);
    Program program({"--load", folder + "/in.bin", "--dump", folder + "/out.bin"}, folder);
    ASSERT_GT(program.pid, 0);

    std::string port = program.Line(5s);
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    std::string announcement =
        folder + "/kelbri/vchips/" + vchip::AnnouncementFileName(program.pid);
    std::ifstream announced(announcement);
    std::string first;
    ASSERT_TRUE(std::getline(announced, first)) << announcement;
    EXPECT_EQ(first, port);

    SerialPort serial;
    IspLink link{serial};
    ASSERT_TRUE(serial.Open(port, "115200"));
    ASSERT_TRUE(link.Sync());
    std::uint8_t dest[256];
    ASSERT_TRUE(link.ReadMemory(0x08000000, 256, dest));
    EXPECT_EQ(Bytes(dest, dest + 256), Bytes(image.begin(), image.begin() + 256));
    // Written at offset 0x8000, well clear of the loaded image, so the dump can show both the
    // file's content and what the host programmed.
    Bytes block = Pattern(256, 99);
    ASSERT_TRUE(link.WriteMemory(0x08008000, 256, block.data()));

    ASSERT_TRUE(link.GoTo(vchip::kFlashBase));
    // Without this failure the next sync would prove nothing, for the chip might never have left
    // the boot loader.
    EXPECT_FALSE(link.Sync());
    kill(program.pid, SIGUSR1);
    EXPECT_TRUE(SyncWithin(link, 5s)) << "SIGUSR1 resets into the boot loader";

    ASSERT_TRUE(link.GoTo(vchip::kFlashBase));
    EXPECT_FALSE(link.Sync());
    ASSERT_TRUE(program.Input("reset\n"));
    EXPECT_TRUE(SyncWithin(link, 5s)) << "a \"reset\" line resets too";

    kill(program.pid, SIGTERM);
    // The dump and the removed announcement are checked only after the child has ended, since both
    // belong to its shutdown.
    EXPECT_EQ(program.Wait(5s), 0);
    EXPECT_FALSE(std::ifstream(announcement).good()) << "announcement left behind";
    Bytes dumped = ReadBytes(folder + "/out.bin");
    ASSERT_EQ(dumped.size(), vchip::kDefaultFlashSize);
    EXPECT_EQ(Bytes(dumped.begin(), dumped.begin() + 1000), image);
    EXPECT_EQ(Bytes(dumped.begin() + 0x8000, dumped.begin() + 0x8100), block);
    EXPECT_EQ(dumped[1000], 0xFF);
}

TEST(Executable, EveryOptionOfTheHelpIsAccepted)
{
    TempFolder scratch;
    const std::string& folder = scratch;
    WriteBytes(folder + "/in.bin", Pattern(16, 1));
    Program help({"--help"}, folder);
    // The output is taken off its pipe before the wait, so a long help text cannot fill the pipe
    // and keep the child from ending.
    std::string text = help.Rest(5s);
    ASSERT_EQ(help.Wait(5s), 0);

    std::istringstream lines(text);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string option, value;
        // Options are found by the layout of the help: a line counts when its first word starts
        // with "--".
        if (!(words >> option) || option.rfind("--", 0) != 0)
            continue;
        ++options;
        std::vector<std::string> args = {option};
        // A second word with a capital first letter is taken for a value's placeholder: "--load
        // FILE" runs as --load, the scratch file, --help. A description that directly follows an
        // option without a value must therefore not begin with a capital.
        if (words >> value && !value.empty() && std::isupper(static_cast<unsigned char>(value[0])))
            args.push_back(value == "FILE" ? folder + "/in.bin" : "1");
        // The trailing --help makes the run print and end with 0, where a chip would otherwise
        // keep serving until it got a signal.
        args.push_back("--help");
        SCOPED_TRACE(option);
        Program run(args, folder);
        run.Rest(5s);
        EXPECT_EQ(run.Wait(5s), 0);
    }
    // Guards the loop above: if the help's layout changed and no line matched, the test would
    // otherwise pass without trying anything.
    EXPECT_GE(options, 10) << text;

    Program wrong({"--no-such-option"}, folder);
    EXPECT_EQ(wrong.Wait(5s), 2);
}

TEST(Executable, FlashSizeProductIdAndUniqueIdFromTheCommandLine)
{
    TempFolder scratch;
    const std::string& folder = scratch;
    // 0x414: a line of the table, with Erase 0x43 and its registers at 0x1FFFF7E0 and E8.
    Program program({"--flash-size", "128", "--chip-id", "0x414", "--uid",
                     "0102030405060708090a0BfF", "--dump", folder + "/out.bin", "--no-announce"},
                    folder);
    std::string port = program.Line(5s);
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;

    SerialPort serial;
    IspLink link{serial};
    ASSERT_TRUE(serial.Open(port, "115200"));
    ASSERT_TRUE(link.Sync());
    std::uint8_t reply[300];
    ASSERT_TRUE(link.GetId(reply));
    EXPECT_EQ(Bytes(reply + 2, reply + 4), (Bytes{0x04, 0x14}));
    ASSERT_TRUE(link.GetCommands(reply));
    EXPECT_EQ(Bytes(reply + 2, reply + 3), Bytes{0x22});
    // Byte 9 is the erase command: ACK, count and version come first, then the six codes 00, 01,
    // 02, 11, 21 and 31.
    EXPECT_EQ(Bytes(reply + 9, reply + 10), Bytes{0x43});
    std::uint8_t id[12], word[4];
    ASSERT_TRUE(link.ReadMemory(0x1FFFF7E8, 12, id));
    // The ID was given with mixed upper and lower case digits, and both must be read as
    // hexadecimal.
    EXPECT_EQ(Bytes(id, id + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B, 0xFF}));
    ASSERT_TRUE(link.ReadMemory(0x1FFFF7E0, 4, word));
    // The size in KiB stands low byte first: 128 is 80 00.
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{0x80, 0x00, 0xFF, 0xFF}));
    const Bytes block = Pattern(256, 5);
    // The last 256 bytes of 128 KiB, up to 0x08020000; a chip that kept a 64 KiB map would refuse
    // them.
    ASSERT_TRUE(link.WriteMemory(0x0801FF00, 256, block.data()));

    kill(program.pid, SIGTERM);
    EXPECT_EQ(program.Wait(5s), 0);
    Bytes dumped = ReadBytes(folder + "/out.bin");
    ASSERT_EQ(dumped.size(), 128u * 1024);
    EXPECT_EQ(Bytes(dumped.end() - 256, dumped.end()), block);

    // Without --flash-size a line has its largest flash; an ID the table lacks, the classic map.
    for (auto [chipId, kib, sizeRegister] :
         {std::tuple{"0x413", 1024u, 0x1FFF7A22u}, std::tuple{"0x0999", 64u, 0x1FFFF7CCu}}) {
        SCOPED_TRACE(chipId);
        Program other({"--chip-id", chipId, "--no-announce"}, folder);
        std::string otherPort = other.Line(5s);
        SerialPort otherSerial;
        IspLink otherLink{otherSerial};
        ASSERT_TRUE(otherSerial.Open(otherPort, "115200"));
        ASSERT_TRUE(otherLink.Sync());
        ASSERT_TRUE(otherLink.ReadMemory(sizeRegister, 4, word));
        // Only the first two bytes hold the size: 1024 KiB reads 00 04, and 64 KiB reads 40 00.
        EXPECT_EQ(Bytes(word, word + 2), (Bytes{std::uint8_t(kib), std::uint8_t(kib >> 8)}));
        kill(other.pid, SIGTERM);
        EXPECT_EQ(other.Wait(5s), 0);
    }
}

TEST(Executable, BadMemoryMapValuesAreRefused)
{
    TempFolder scratch;
    // The 0x448 pair comes in both orders because the size can be judged only once the ID is
    // known, whichever option stands first. The unique IDs have 11 bytes, 13 bytes, and the right
    // 24 characters with two that are no hexadecimal digits.
    const std::vector<std::vector<std::string>> cases = {
        {"--flash-size", "8"},
        {"--flash-size", "513"},
        {"--flash-size", "64k"},
        {"--chip-id", "0x448", "--flash-size", "63"},
        {"--flash-size", "63", "--chip-id", "0x448"},
        {"--chip-id", "0x440", "--flash-size", "128"},  // past the line's largest
        {"--chip-id", "0x413", "--flash-size", "100"},  // inside a 64 KiB sector
        {"--erase-scale", "-1"},
        {"--uid", "0102030405060708090A0B"},
        {"--uid", "0102030405060708090A0B0C0D"},
        {"--uid", "0102030405060708090A0BxZ"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Program run(args, scratch);
        EXPECT_EQ(run.Rest(5s), "") << "no port for a chip that cannot be built";
        EXPECT_EQ(run.Wait(5s), 2);
    }
}

TEST(Executable, ItsPortHangsUpBeforeItsAnnouncementGoes)
{
    TempFolder scratch;
    const std::string& folder = scratch;
    Program program({}, folder);
    ASSERT_GT(program.pid, 0);
    const std::string port = program.Line(5s);
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    // O_NOCTTY keeps the port from becoming the test's controlling terminal, whose hang-up would
    // signal the test itself.
    const int host = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(host, 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const std::string announcements = folder + "/kelbri/vchips";
    // The watch must stand before the SIGTERM, or the removal could happen unseen. A rename out of
    // the folder counts as going too.
    ASSERT_GE(inotify_add_watch(watch, announcements.c_str(), IN_DELETE | IN_MOVED_FROM), 0);

    kill(program.pid, SIGTERM);
    // Once the announcement is seen to go, the host's line must already be hung up.
    struct pollfd gone {
        watch, POLLIN, 0
    };
    ASSERT_EQ(poll(&gone, 1, 5000), 1) << "the announcement stayed";
    struct pollfd line {
        host, POLLIN, 0
    };
    // A timeout of 0 takes the state as it is now; any waiting would let a hang-up that came too
    // late pass. poll reports POLLHUP even though only POLLIN was asked for.
    EXPECT_EQ(poll(&line, 1, 0), 1);
    EXPECT_TRUE(line.revents & POLLHUP) << "revents " << line.revents;
    EXPECT_EQ(program.Wait(5s), 0);
    close(watch);
    close(host);
}

// The announcement goes only into a folder of this user's own, and never through a file that
// someone planted under the name it would use.
TEST(Executable, AnnouncesOnlyInItsOwnFolderAndThroughNoPlantedLink)
{
    TempFolder scratch;
    const std::string folder = scratch.path + "/kelbri/vchips";
    std::filesystem::create_directories(folder);
    // Both levels are set to owner-only explicitly, because the modes they were created with
    // depend on the umask.
    std::filesystem::permissions(scratch.path + "/kelbri", std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string victim = scratch.path + "/victim";
    std::ofstream(victim) << "keep";
    // The names the next few dozen processes would use; the chip is one of them.
    long next = 0;
    // Linux keeps the last process ID it gave out here, so the chip's own ID should be among the
    // 64 that follow.
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> next;
    // Each link leads to the victim file, so a chip that opened its temporary file through one
    // would overwrite "keep".
    for (long pid = next + 1; pid <= next + 64; ++pid)
        std::filesystem::create_symlink(victim, folder + "/" + std::to_string(pid) + ".port.tmp");
    {
        // The scope ends the first program before the folder's permissions change for the second.
        Program program({}, scratch);
        const std::string port = program.Line(5s);
        ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
        std::ifstream announced(folder + "/" + vchip::AnnouncementFileName(program.pid));
        std::string first;
        ASSERT_TRUE(std::getline(announced, first));
        EXPECT_EQ(first, port);
        kill(program.pid, SIGTERM);
        EXPECT_EQ(program.Wait(5s), 0);
    }
    EXPECT_EQ(ReadBytes(victim), Bytes({'k', 'e', 'e', 'p'}));

    // A folder others may write in is not used; the chip runs all the same.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    Program program({}, scratch);
    const std::string port = program.Line(5s);
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    // The first line has been read by now, and by then a chip that announces has its file in
    // place, as the first half relies on; its absence is no matter of timing.
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + vchip::AnnouncementFileName(program.pid)));
    kill(program.pid, SIGTERM);
    EXPECT_EQ(program.Wait(5s), 0);
}

TEST(Executable, LinkNamesThePortWhileTheChipRuns)
{
    TempFolder scratch;
    const std::string link = scratch.path + "/board";
    std::filesystem::create_symlink("/dev/pts/nowhere", link);  // left by a killed chip
    Program program({"--link", link}, scratch);
    std::string port = program.Line(5s);
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    // The dead link was replaced, not followed or taken as a reason to refuse.
    EXPECT_EQ(std::filesystem::read_symlink(link), port);
    // The announcement names the link, which the port lists show as the chip's stable name.
    std::ifstream announced(scratch.path + "/kelbri/vchips/" +
                            vchip::AnnouncementFileName(program.pid));
    std::string first, second;
    ASSERT_TRUE(std::getline(announced, first) && std::getline(announced, second));
    EXPECT_EQ(first, port);
    EXPECT_EQ(second, "link " + link);
    PortDiscoveryRoots roots;
    // A folder that does not exist hides the machine's real ports, so the chip's announcement is
    // the one entry that can be listed.
    roots.ttyClass = scratch.path + "/no-ttys";
    roots.announcementFolder = scratch.path + "/kelbri/vchips";
    const std::vector<PortInfo> ports = ListSerialPortsIn(roots);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].link, link);
    // A link that leads elsewhere now names nothing.
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/pts/nowhere", link);
    // The announcement still names the link, so the listing must have compared where the link
    // leads with the port.
    EXPECT_EQ(ListSerialPortsIn(roots).at(0).link, "");
    std::filesystem::remove(link);
    // Put back by hand, since the host below opens the port through it and the chip is to remove
    // it on exit.
    std::filesystem::create_symlink(port, link);

    SerialPort hostSerial;
    IspLink host{hostSerial};
    ASSERT_TRUE(hostSerial.Open(link, "115200"));
    EXPECT_TRUE(host.Sync());
    hostSerial.Close();

    kill(program.pid, SIGTERM);
    EXPECT_EQ(program.Wait(5s), 0);
    // is_symlink looks at the link itself; exists would follow it to the vanished port and report
    // false even with the link still there.
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "link left behind";

    // An ordinary file under the link's name is refused with status 2 and stays, unlike the dead
    // link above.
    std::ofstream(scratch.path + "/plain") << "keep";
    Program refused({"--link", scratch.path + "/plain", "--no-announce"}, scratch);
    EXPECT_EQ(refused.Wait(5s), 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch.path + "/plain"));
}
