// A PostgreSQL server of the tests' own: initdb in a temporary folder and the server as a child of
// the tests, listening on a Unix socket only, run as an unprivileged user when the tests run as
// root (the server refuses root). One per test executable; Stop and Start restart it on the same
// socket.
#pragma once

#include <string>

#include <sys/types.h>

namespace kelbri_test {

class PgServer {
public:
    // Creates the cluster and starts it. Throws std::runtime_error with initdb's or pg_ctl's
    // output when it cannot. `durable`: commits reach the disk, as on a line's server (the
    // benchmarks); otherwise fsync is off, which the tests do not need.
    explicit PgServer(bool durable = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    void Stop();
    void Start();
    // A new empty database; its libpq URI.
    std::string CreateDatabase(const std::string& name);
    // The URI of database `name` on this server.
    std::string Uri(const std::string& name) const;
    const std::string& SocketFolder() const { return socket_; }

private:
    // Runs `command` (a shell command) as the server's user; its exit status and output.
    int Run(const std::string& command, std::string* output = nullptr) const;

    std::string bin_;
    std::string root_;
    std::string data_;
    std::string socket_;
    std::string user_ = "kelbri";
    bool running_ = false;
    bool durable_ = false;
    pid_t pid_ = -1;
};

// The one server of this test executable, started on first use; ReleaseSharedPgServer stops it
// and removes its folder (a GoogleTest environment's TearDown calls it).
PgServer& SharedPgServer();
void ReleaseSharedPgServer();

}  // namespace kelbri_test
