// The record store's secrets and files as another local user would try them: a password in the
// command line, a password file others may read, and what the records command prints.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "production_fixture.h"
#include "production/store/record_store.h"
#include "support/pg_server.h"
#include "vchip/vchip.h"

using namespace production_test;

namespace {

std::string CmdlineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

// A TCP port on the loopback that takes connections and never answers: libpq waits on it.
struct SilentServer {
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback socket";
        port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd); }
    int fd = -1;
    int port = 0;
};

// What `ps` shows of a run with the password in its URL no longer holds it, from the start.
TEST(StoreSecrets, PasswordInTheUrlIsWarnedAboutAndGoneFromTheArguments)
{
    SilentServer server;
    const std::string url = "postgresql://line:s3cret@127.0.0.1:" + std::to_string(server.port) +
                            "/kelbri?connect_timeout=60&password=t0psecret";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"records", "--db", url},
          std::vector<std::string>{"serials", "--db=" + url}}) {
        Child run(Cli(), args);
        ASSERT_NE(run.LineStarting("kelbri-cli: warning: the store's password"), "");
        const std::string cmdline = CmdlineOf(run.pid);
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("t0psecret"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("postgresql://line:******@127.0.0.1"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("&password=*********"), std::string::npos) << cmdline;
        EXPECT_TRUE(run.Alive());  // still waiting on the server: the check was made mid-run
        run.Signal(SIGKILL);
        run.Wait();
    }
}

// The password file is read only when it is the user's own secret.
TEST(StoreSecrets, PasswordFileMustBeTheUsersOwnAndPrivate)
{
    TempFolder folder;
    const std::string file = folder / "pw";
    std::ofstream(file) << "s3cret\n";
    const std::string db =
        kelbri_test::SharedPgServer().CreateDatabase("pwfile" + std::to_string(getpid()));
    // A reading command opens only a store that exists.
    Child init(Cli(), {"store", "init", "--db", db});
    ASSERT_EQ(init.Wait(), 0) << init.out;
    struct Case {
        mode_t mode;
        uid_t owner;
        int exit;
        std::string says;
    };
    std::vector<Case> cases = {
        {0644, geteuid(), 2, "other users may read or write it (mode 0644); chmod 600 " + file},
        {0620, geteuid(), 2, "(mode 0620)"},
        {0600, geteuid(), 0, ""},
        {0400, geteuid(), 0, ""},
    };
    if (geteuid() == 0)
        cases.push_back({0600, 65534, 2, "it belongs to another user (uid 65534)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        Child run(Cli(), {"records", "--db", db, "--db-password-file", file});
        EXPECT_EQ(run.Wait(), c.exit) << run.out;
        if (c.exit) {
            EXPECT_NE(run.out.find("refusing the password file " + file + ": "), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        }
        EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    }
    Child sqlite(Cli(), {"records", "--db", folder / "x.db", "--db-password-file", file});
    EXPECT_EQ(sqlite.Wait(), 2) << sqlite.out;
}

// A spreadsheet opening the export runs none of its cells, and a NUL ends no line early.
TEST(StoreText, CsvKeepsEveryByteAndQuotesCellsASpreadsheetWouldRun)
{
    TempFolder folder;
    const std::string db = folder / "line.db";
    namespace store = ::production::store;
    {
        auto s = store::OpenStore(store::StoreUrl::Parse(db));
        store::BoardRecord b;
        b.startedMs = 1'797'791'403'120;
        b.station = "=HYPERLINK(1)";
        b.port = "+ttyUSB0";
        b.uid = "4B45";
        b.firmwareFile = "@fw.hex";
        b.firmwareSha256 = "ab";
        b.id = s->BeginBoard(b);
        b.result = store::BoardResult::Fail;
        b.failureKind = "per-board";
        b.failureMessage = "-2+3";
        b.note = "\tnote";
        s->FinishBoard(b);
    }
    // A note with a NUL, as a store from before escaping could hold it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE board SET note = ?1", -1, &st, nullptr), SQLITE_OK);
    const std::string nul("before\0after", 12);
    sqlite3_bind_text(st, 1, nul.data(), static_cast<int>(nul.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(raw);

    Child csv(Cli(), {"records", "--db", db, "--csv"});
    ASSERT_EQ(csv.Wait(), 0) << csv.out;
    for (const char* cell : {",'=HYPERLINK(1),", ",'+ttyUSB0,", ",'@fw.hex,", ",'-2+3,"})
        EXPECT_NE(csv.out.find(cell), std::string::npos) << cell << "\n" << csv.out;
    EXPECT_NE(csv.out.find(nul + ",\r\n"), std::string::npos) << csv.out;  // the lot after it
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 2);

    Child rawCsv(Cli(), {"records", "--db", db, "--csv-raw"});
    ASSERT_EQ(rawCsv.Wait(), 0) << rawCsv.out;
    for (const char* cell : {",=HYPERLINK(1),", ",+ttyUSB0,", ",@fw.hex,", ",-2+3,"})
        EXPECT_NE(rawCsv.out.find(cell), std::string::npos) << cell << "\n" << rawCsv.out;
    EXPECT_EQ(rawCsv.out.find("'"), std::string::npos) << rawCsv.out;
}

// Whether SIGINT waits to be handled by `pid`, from its process-wide pending set.
bool SigintPending(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
    return false;
}

bool Gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The third Ctrl-C gives the run up: the per-board program in its own group goes with it, and
// the board's record says it was interrupted instead of staying unfinished.
TEST(LastResort, ThirdCtrlCKillsThePerBoardProgramAndRecordsTheBoardInterrupted)
{
    TempFolder folder;
    vchip::VirtualChip chip;
    WriteBytes(folder / "image.bin", Pattern(1024, 3));
    const std::string fifo = folder / "started";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int started = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(started, 0);
    const std::string db = folder / "line.db";
    // The last resort leaves its workers running as it ends, on purpose: under ThreadSanitizer
    // that is no leak to report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    ChildProcess run(Cli(),
                     {"program", folder / "image.bin", "--db", db, "--port", chip.SlavePath(),
                      "--per-board", "echo $$ > " + fifo + "; exec sleep 300",
                      "--per-board-timeout", "300"},
                     {{{"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":report_thread_leaks=0"}},
                      false,
                      ChildProcess::Stream::Pipe,
                      ChildProcess::Stream::ToOutput});
    pollfd wait{started, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 20000), 1) << run.Rest(1000ms);
    char text[32] = {};
    ASSERT_GT(read(started, text, sizeof text - 1), 0);
    close(started);
    const pid_t program = static_cast<pid_t>(std::stol(text));

    auto interrupt = [&] {
        run.Signal(SIGINT);
        auto deadline = Clock::now() + 10s;
        while (SigintPending(run.pid) && Clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_FALSE(SigintPending(run.pid));
    };
    interrupt();
    ASSERT_TRUE(run.ReadUntil(
        [](const std::string& out, const std::string&) {
            return out.find("stopping after the boards under way") != std::string::npos;
        },
        20s))
        << run.out;
    interrupt();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(20s), 130) << run.out;
    auto deadline = Clock::now() + 10s;
    while (!Gone(program) && Clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(Gone(program)) << "the per-board program " << program << " outlived the run";

    Child records(Cli(), {"--json", "records", "--db", db});
    ASSERT_EQ(records.Wait(), 0) << records.out;
    nlohmann::json record = nlohmann::json::parse(records.out.substr(0, records.out.find('\n')));
    EXPECT_EQ(record["result"], "fail") << record;
    EXPECT_EQ(record["failure_kind"], "interrupted") << record;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int code = RUN_ALL_TESTS();
    kelbri_test::ReleaseSharedPgServer();
    return code;
}
