// The command line's cases: kelbri-cli run as a user runs it against a kelbri-vchip process, 64 KiB
// written with verify, or read into a file. The time is the whole run of kelbri-cli, from its start
// to its exit; the limit counts every byte of the run both ways (connection and device information
// included) at the rate, plus the chip's own erase and programming times.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vchip/vchip.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr long kBlocks = 256;
constexpr long kBlock = 256;
constexpr long kWriteBlockBytes = (2 + 1) + (5 + 1) + (kBlock + 2 + 1);
constexpr long kReadBlockBytes = (2 + 1) + (5 + 1) + (2 + 1 + kBlock);
constexpr long kMassEraseBytes = (2 + 1) + (3 + 1);
// Sync, Get, Get Version, Get ID, then 20 option bytes, 12 of unique ID and the flash-size word.
constexpr long kReadCommand = (2 + 1) + (5 + 1) + (2 + 1);
constexpr long kConnectBytes = (1 + 1) + (2 + 15) + (2 + 5) + (2 + 5) + (kReadCommand + 20) +
                               (kReadCommand + 12) + (kReadCommand + 4);

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "cli case: %s\n", what.c_str());
    std::exit(2);
}

pid_t Spawn(const std::vector<std::string>& args, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        Fail("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A kelbri-vchip process, not announced, so the run names its port.
class ChipProcess {
public:
    explicit ChipProcess(std::vector<std::string> args)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            Fail("pipe");
        args.insert(args.begin(), {KELBRI_VCHIP_EXE, "--no-announce"});
        pid_ = Spawn(args, pipeFds[1]);
        close(pipeFds[1]);
        char c;
        struct pollfd p {
            pipeFds[0], POLLIN, 0
        };
        while (poll(&p, 1, 5000) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n')
            port_ += c;
        close(pipeFds[0]);
        if (port_.rfind("/dev/", 0) != 0)
            Fail("kelbri-vchip printed no port");
    }
    ~ChipProcess() { Stop(); }
    int Stop()
    {
        if (pid_ <= 0)
            return 0;
        kill(pid_, SIGTERM);
        int status = WaitFor(pid_);
        pid_ = -1;
        return status;
    }
    const std::string& Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

double Seconds(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double>(d).count();
}

Bytes Pattern(unsigned seed)
{
    Bytes bytes(kBlocks * kBlock);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return bytes;
}

void Save(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double TimeCli(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {KELBRI_CLI_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = Clock::now();
    int status = WaitFor(Spawn(argv, -1));
    double seconds = Seconds(Clock::now() - start);
    if (status != 0)
        Fail("kelbri-cli exited with " + std::to_string(status));
    return seconds;
}

}  // namespace

// Runs the case `name` at `rate`; false when `name` is not one of the command line's cases.
bool RunCliCase(const std::string& name, unsigned rate, double& seconds, double& limit)
{
    if (name != "cli-write-verify" && name != "cli-read")
        return false;
    char folderPattern[] = "/tmp/kelbri-bench-cli-XXXXXX";
    if (!mkdtemp(folderPattern))
        Fail("no scratch folder");
    const std::string folder = folderPattern;
    const double byte = Seconds(vchip::ByteTime(rate));
    const vchip::Timings t{};  // what kelbri-vchip runs with
    const Bytes image = Pattern(name == "cli-read" ? 3 : 7);

    if (name == "cli-write-verify") {
        Save(folder + "/image.bin", image);
        ChipProcess chip({"--dump", folder + "/dump.bin"});
        seconds = TimeCli(
            {"-q", "-p", chip.Port(), "-b", std::to_string(rate), "write", folder + "/image.bin"});
        if (chip.Stop() != 0 || Load(folder + "/dump.bin") != image)
            Fail("the chip does not hold the image");
        limit = byte * (kConnectBytes + kMassEraseBytes +
                        kBlocks * (kWriteBlockBytes + kReadBlockBytes)) +
                Seconds(t.massErase) + kBlocks * Seconds(t.ProgramTime(kBlock));
    } else {
        Save(folder + "/chip.bin", image);
        ChipProcess chip({"--load", folder + "/chip.bin"});
        seconds = TimeCli(
            {"-q", "-p", chip.Port(), "-b", std::to_string(rate), "read", folder + "/back.bin"});
        if (Load(folder + "/back.bin") != image)
            Fail("the file does not hold the flash");
        limit = byte * (kConnectBytes + kBlocks * kReadBlockBytes);
    }
    std::filesystem::remove_all(folder);
    return true;
}
