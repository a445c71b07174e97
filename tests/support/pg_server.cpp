/*
 * Runs a private PostgreSQL server from a temporary folder. The constructor finds the binaries,
 * builds the cluster with initdb and calls Start, which forks the server and returns once
 * pg_isready succeeds. The client tools go through Run, which switches to kNobody when the tests
 * are root; Start arranges the same switch itself, since the server must be a direct child.
 * `running_` tells the destructor whether there is a child to stop.
 */
#include "support/pg_server.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kelbri_test {
namespace {

// The server's binaries are not on PATH in Debian's packages.
std::string FindBin()
{
    if (const char* dir = std::getenv("KELBRI_PG_BIN"); dir && *dir)
        return dir;
    glob_t g{};
    std::string found;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        found = g.gl_pathv[g.gl_pathc - 1];  // the newest
        // /usr/lib/postgresql/16/bin/initdb becomes /usr/lib/postgresql/16/bin, the form
        // KELBRI_PG_BIN must have too: callers append a slash and a tool's name.
        found.resize(found.size() - std::string("/initdb").size());
    }
    globfree(&g);
    if (found.empty())
        throw std::runtime_error("no PostgreSQL server binaries (install postgresql)");
    return found;
}

// Serves as both user and group id, in chown and in setpriv. The two must agree, since the server
// insists on owning its data folder.
constexpr unsigned kNobody = 65534;

}  // namespace

PgServer::PgServer(bool durable) : bin_(FindBin()), durable_(durable)
{
    char pattern[] = "/tmp/kelbri-pg-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    data_ = root_ + "/data";
    socket_ = root_ + "/socket";
    mkdir(socket_.c_str(), 0700);
    // initdb creates `data_` as the other user, so the folder around it has to belong to that user
    // first.
    if (geteuid() == 0) {
        if (chown(root_.c_str(), kNobody, kNobody) != 0 ||
            chown(socket_.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot hand " + root_ + " to the server's user");
    }
    std::string out;
    // Trust authentication is why Uri carries no password; the C locale keeps sorting independent
    // of the machine's settings.
    if (Run(bin_ + "/initdb -D " + data_ + " -U " + user_ +
                " -A trust -E UTF8 --locale=C --no-sync --no-instructions",
            &out) != 0)
        throw std::runtime_error("initdb failed: " + out);
    Start();
}

PgServer::~PgServer()
{
    if (running_) {
        kill(pid_, SIGQUIT);  // immediate shutdown: nothing in it is kept
        waitpid(pid_, nullptr, 0);
    }
    std::string command = "rm -rf " + root_;
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root_.c_str());
}

void PgServer::Start()
{
    // The server is this process's child, not a daemon: should the tests die without their
    // teardown, the kernel stops it too (SIGQUIT, its immediate shutdown). No TCP at all; the
    // tests want the engine's behaviour, not its durability.
    std::vector<std::string> args;
    if (geteuid() == 0)
        args = {"setpriv",
                "--reuid",
                std::to_string(kNobody),
                "--regid",
                std::to_string(kNobody),
                "--clear-groups",
                "--pdeathsig",
                "QUIT"};
    for (const char* a : {"-D", data_.c_str(), "-k", socket_.c_str(), "-c",
                          "listen_addresses=", "-c", "max_connections=200"})
        args.emplace_back(a);
    // The 8 is the number of setpriv words above, so the server's path lands right after them and
    // before its own options. Change both together.
    args.insert(args.begin() + (geteuid() == 0 ? 8 : 0), bin_ + "/postgres");
    if (!durable_)
        args.insert(args.end(), {"-c", "fsync=off"});
    const std::string logPath = root_ + "/server.log";
    // Appending keeps the earlier log across a restart; mode 0644 lets Run read the file as
    // kNobody.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("cannot open " + logPath);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(log, 1);
        dup2(log, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // As root, setpriv sets the death signal after switching users, because the kernel clears
        // it when the ids change.
        if (geteuid() != 0)
            prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (chdir("/tmp") != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(log);
    if (pid_ < 0)
        throw std::runtime_error("cannot start the server: fork failed");
    running_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Run(bin_ + "/pg_isready -q -h " + socket_ + " -U " + user_) != 0) {
        int status = 0;
        // A server that dies early is noticed here at once instead of after 60 seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            running_ = false;
            std::string text;
            Run("tail -20 " + logPath, &text);
            throw std::runtime_error("the server did not start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a bounded poll
    }
}

void PgServer::Stop()
{
    // Fast shutdown: clients are cut off, as when a line's server restarts.
    std::string out;
    if (Run(bin_ + "/pg_ctl -D " + data_ + " -m fast -w stop", &out) != 0)
        throw std::runtime_error("pg_ctl stop failed: " + out);
    // pg_ctl waits for the shutdown, but the server is this process's child and must be reaped
    // here. Clearing `running_` then keeps the destructor from signalling a pid that may belong to
    // another process.
    waitpid(pid_, nullptr, 0);
    running_ = false;
}

std::string PgServer::Uri(const std::string& name) const
{
    return "postgresql://" + user_ + "@/" + name + "?host=" + socket_;
}

std::string PgServer::CreateDatabase(const std::string& name)
{
    std::string out;
    // `name` enters the shell line as it stands, so keep to lower-case letters, digits and
    // underscores.
    if (Run(bin_ + "/createdb -h " + socket_ + " -U " + user_ + " " + name, &out) != 0)
        throw std::runtime_error("createdb " + name + " failed: " + out);
    return Uri(name);
}

int PgServer::Run(const std::string& command, std::string* output) const
{
    std::string line = command;
    // setpriv covers only the first program in `command`, so pass a single command, not several
    // joined ones.
    if (geteuid() == 0)
        line = "setpriv --reuid " + std::to_string(kNobody) + " --regid " +
               std::to_string(kNobody) + " --clear-groups " + line;
    line = "cd /tmp && " + line + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 512> buffer{};
    std::string text;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        text.append(buffer.data(), n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::unique_ptr<PgServer>& Shared()
{
    static std::unique_ptr<PgServer> server;
    return server;
}
}  // namespace

PgServer& SharedPgServer()
{
    // Holds again after ReleaseSharedPgServer, so a later call starts a fresh server; references
    // obtained before the release are no longer valid.
    if (!Shared())
        Shared() = std::make_unique<PgServer>();
    return *Shared();
}

void ReleaseSharedPgServer()
{
    Shared().reset();
}

}  // namespace kelbri_test
