#include "cli_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

using Clock = std::chrono::steady_clock;

Scratch::Scratch()
{
    char pattern[] = "/tmp/kelbri-cli-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("no scratch folder");
    path = pattern;
}

Scratch::~Scratch()
{
    std::filesystem::remove_all(path);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::string& runtime, bool stderrOnTerminal)
{
    int outPipe[2], errPipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (stderrOnTerminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        errPipe[0] = master;
        errPipe[1] = slave;
    } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::vector<std::string> copy = args;
        std::string path = exe;
        std::vector<char*> argv{path.data()};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

Child::~Child()
{
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {outFd_, errFd_, pidFd_})
        if (fd >= 0)
            close(fd);
}

bool Child::Pump(Clock::time_point deadline)
{
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, int(left.count())) <= 0)
        return false;
    int* fdsOf[2] = {&outFd_, &errFd_};
    std::string* text[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        ssize_t n = read(*fdsOf[i], buffer, sizeof buffer);
        if (n > 0) {
            text[i]->append(buffer, std::size_t(n));
        } else {
            // EOF, or EIO from a terminal whose other side has closed.
            close(*fdsOf[i]);
            *fdsOf[i] = -1;
        }
    }
    return true;
}

int Child::Wait(std::chrono::milliseconds within)
{
    auto deadline = Clock::now() + within;
    while (Pump(deadline)) {
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p {
        pidFd_, POLLIN, 0
    };
    if (poll(&p, 1, int(std::max<long>(left.count(), 0))) != 1)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Signal(int signo)
{
    if (pid > 0 && !exited_)
        kill(pid, signo);
}

CliRun RunCli(const std::vector<std::string>& args, const std::string& runtime)
{
    Child child(KELBRI_CLI_EXE, args, runtime);
    CliRun run;
    run.exit = child.Wait(60s);
    run.out = child.out;
    run.err = child.err;
    return run;
}

Vchip::Vchip(const std::vector<std::string>& args, const std::string& runtime)
    : child_(KELBRI_VCHIP_EXE, args, runtime)
{
    child_.ReadUntil([](const std::string& out,
                        const std::string&) { return out.find('\n') != std::string::npos; },
                     5s);
    port_ = child_.out.substr(0, child_.out.find('\n'));
    if (port_.rfind("/dev/", 0) != 0)
        throw std::runtime_error("kelbri-vchip printed no port: " + child_.out + child_.err);
}

Vchip::~Vchip()
{
    if (!stopped_)
        Stop();
}

int Vchip::Stop()
{
    stopped_ = true;
    child_.Signal(SIGTERM);
    return child_.Wait(5s);
}

void ChipTest::StartChip(std::vector<std::string> args)
{
    args.push_back("--dump");
    args.push_back(scratch.File("dump.bin"));
    chip = std::make_unique<Vchip>(args, scratch.path);
}

CliRun ChipTest::Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-p", Port()});
    return RunCli(args, scratch.path);
}

Bytes ChipTest::Dumped()
{
    EXPECT_EQ(chip->Stop(), 0);
    return ReadFile(scratch.File("dump.bin"));
}

std::vector<nlohmann::json> JsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (object.is_object())
            lines.push_back(object);
    }
    return lines;
}

Bytes Erased(std::size_t size, std::size_t at, const Bytes& bytes)
{
    Bytes flash(size, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<long>(at));
    return flash;
}
