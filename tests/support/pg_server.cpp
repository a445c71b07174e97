#include "support/pg_server.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
        found.resize(found.size() - std::string("/initdb").size());
    }
    globfree(&g);
    if (found.empty())
        throw std::runtime_error("no PostgreSQL server binaries (install postgresql)");
    return found;
}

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
    if (geteuid() == 0) {
        if (chown(root_.c_str(), kNobody, kNobody) != 0 ||
            chown(socket_.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot hand " + root_ + " to the server's user");
    }
    std::string out;
    if (Run(bin_ + "/initdb -D " + data_ + " -U " + user_ +
                " -A trust -E UTF8 --locale=C --no-sync --no-instructions",
            &out) != 0)
        throw std::runtime_error("initdb failed: " + out);
    Start();
}

PgServer::~PgServer()
{
    if (running_)
        Run(bin_ + "/pg_ctl -D " + data_ + " -m immediate -w stop");
    std::string command = "rm -rf " + root_;
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root_.c_str());
}

void PgServer::Start()
{
    // No TCP at all; the tests want the engine's behaviour, not its durability.
    std::string out;
    const std::string fsync = durable_ ? "" : " -c fsync=off";
    if (Run(bin_ + "/pg_ctl -D " + data_ + " -l " + root_ + "/server.log -w -t 60 -o \"-k " +
                socket_ + " -c listen_addresses=''" + fsync + " -c max_connections=200\" start",
            &out) != 0) {
        std::string log;
        Run("tail -20 " + root_ + "/server.log", &log);
        throw std::runtime_error("pg_ctl start failed: " + out + log);
    }
    running_ = true;
}

void PgServer::Stop()
{
    std::string out;
    if (Run(bin_ + "/pg_ctl -D " + data_ + " -m fast -w stop", &out) != 0)
        throw std::runtime_error("pg_ctl stop failed: " + out);
    running_ = false;
}

std::string PgServer::Uri(const std::string& name) const
{
    return "postgresql://" + user_ + "@/" + name + "?host=" + socket_;
}

std::string PgServer::CreateDatabase(const std::string& name)
{
    std::string out;
    if (Run(bin_ + "/createdb -h " + socket_ + " -U " + user_ + " " + name, &out) != 0)
        throw std::runtime_error("createdb " + name + " failed: " + out);
    return Uri(name);
}

int PgServer::Run(const std::string& command, std::string* output) const
{
    std::string line = command;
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
    if (!Shared())
        Shared() = std::make_unique<PgServer>();
    return *Shared();
}

void ReleaseSharedPgServer()
{
    Shared().reset();
}

}  // namespace kelbri_test
