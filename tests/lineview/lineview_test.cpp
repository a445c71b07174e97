// The line page's pieces in-process: the station's live row as the workers' events make it, the
// page's data from a store, the server's rules, and a real server's answers to bad requests.
#include <httplib.h>
#include <signal.h>

#include "lineview/lineview.h"
#include "lineview_fixture.h"
#include "production/production.h"
#include "production/store/database.h"
#include "production/store/record_store.h"
#include "production_fixture.h"

using namespace production_test;
namespace store = production::store;

namespace {

// Takes the line page's data from its sources to its HTTP answers. Worker events posted to a
// LiveState come out as port JSON and as a row in a SQLite store, and records put into a store
// come out of LineData as the page's state. The rules for listen addresses and languages are
// checked against tables. The Served tests run the command-line program as a child process on a
// temporary database and question it with an HTTP client. main releases the shared PostgreSQL
// server once the tests are done.
struct NoEvents : production::RunEvents {
    void Post(production::WorkerEvent) override {}
};
struct NoRecords : production::BoardRecords {
    void Record(const production::BoardReport&, const production::Job&) override {}
};

// Sets only the kind and the worker; the caller fills the part that goes with the kind (progress,
// report or state) and the others keep their defaults.
production::WorkerEvent Event(production::WorkerEvent::Kind kind, std::size_t worker = 0)
{
    production::WorkerEvent e;
    e.kind = kind;
    e.worker = worker;
    return e;
}

TEST(LiveState, PortsFollowTheWorkersAndTheRowReachesTheStore)
{
    // Declared first, so it is destroyed last, after the live state and the reader that use the
    // database in it.
    TempFolder folder;
    const std::string url = "sqlite:" + folder / "line.db";
    production::Job job;
    job.station = "bench-3";
    job.file = "fw.hex";
    job.sha256 = std::string(64, 'a');
    NoEvents events;
    NoRecords records;
    // Held by pointer so that the test can end the run with reset() and still read the row it
    // leaves behind.
    auto live = std::make_unique<production::LiveState>(
        url, job, std::vector<std::string>{"p0", "p1"}, events, records, nullptr);
    // Parses the JSON anew at each call, so each expectation sees the state after the latest Post.
    // The index is the worker's number.
    auto port = [&](std::size_t i) { return nlohmann::json::parse(live->PortsJson())[i]; };

    auto progress = Event(production::WorkerEvent::Progress);
    // 512 of 1024 bytes written gives the 50 percent expected below.
    progress.progress = {device::Phase::Write, 512, 1024};
    live->Post(progress);
    EXPECT_EQ(port(0)["state"], "writing");
    EXPECT_EQ(port(0)["percent"], 50);

    auto fail = Event(production::WorkerEvent::Board, 1);
    fail.report.outcome = production::BoardResult::Fail;
    fail.report.failure = "verify at 0x0800070D: wrote 79, read 78";
    fail.report.uid = "4B45";
    live->Post(fail);
    EXPECT_EQ(port(1)["state"], "fail");
    EXPECT_EQ(port(1)["reason"], fail.report.failure);

    // As on the pane: the result stays while the next board is awaited, until it begins.
    auto waiting = Event(production::WorkerEvent::State, 1);
    waiting.state = production::WorkerState::WaitingForBoard;
    live->Post(waiting);
    EXPECT_EQ(port(1)["state"], "fail");
    auto next = Event(production::WorkerEvent::State, 1);
    // Programming is what starts the next board: the old result and its reason go, while the count
    // of failed boards stays at 1.
    next.state = production::WorkerState::Programming;
    live->Post(next);
    EXPECT_EQ(port(1)["state"], "connecting");
    EXPECT_EQ(port(1)["reason"], "");
    EXPECT_EQ(port(1)["failed"], 1) << "the port's counts stay";

    // A second store on the same URL, so what it returns has been through the database and not
    // just through memory.
    auto reader = store::OpenStore(store::StoreUrl::Parse(url));
    // Gives an empty row while the table has none, so the polling below goes on instead of
    // indexing an empty vector.
    auto row = [&] {
        auto rows = reader->LiveStations();
        return rows.empty() ? store::LiveStation{} : rows[0];
    };
    const auto deadline = Clock::now() + 5s;
    // Waits for the last state posted and not for just any row, since a row written earlier may
    // hold an earlier state. On timeout the loop simply ends and the expectations below report
    // what was found.
    while (row().ports.find("connecting") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);  // polling the store for the writer's row
    const store::LiveStation first = row();
    EXPECT_EQ(first.station, "bench-3");
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.firmwareFile, "fw.hex");
    EXPECT_NE(first.ports.find("connecting"), std::string::npos) << first.ports;
    // Unchanged, the row is still written at each beat.
    while (row().heartbeatMs == first.heartbeatMs && Clock::now() < deadline + 3s)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(row().heartbeatMs, first.heartbeatMs);
    // The row is read right after the destructor, with no polling, so the final write has to be
    // finished before the destructor returns.
    live.reset();
    EXPECT_FALSE(row().running) << "an ended run says so";
}

// Records put straight into the store, as stations would have left them.
void Put(store::RecordStore& s, std::int64_t startedMs, const std::string& station,
         store::BoardResult result, const std::string& uid, const std::string& kind = {},
         std::optional<std::uint32_t> address = {})
{
    store::BoardRecord b;
    b.startedMs = startedMs;
    b.station = station;
    b.port = "p0";
    b.uid = uid;
    b.firmwareFile = "fw.hex";
    b.firmwareSha256 = std::string(64, 'c');
    // The id has to go back into the record before FinishBoard, which gets the same record with
    // its outcome filled in. Until then the board is begun but has no result.
    b.id = s.BeginBoard(b);
    b.result = result;
    b.endedMs = startedMs + 3000;
    b.failureKind = kind;
    b.failureAddress = address;
    s.FinishBoard(b);
}

TEST(LineData, CountsYieldFailuresAndSilence)
{
    TempFolder folder;
    auto s = store::OpenStore(store::StoreUrl::Parse("sqlite:" + folder / "line.db"));
    // One clock reading serves the records, the heartbeat and Refresh, so the ages below don't
    // depend on how fast the test runs.
    const std::int64_t now = store::NowMs();
    Put(*s, now - 9 * 3600'000, "old", store::BoardResult::Pass, "A0");  // outside the window
    Put(*s, now - 2 * 3600'000, "s1", store::BoardResult::Fail, "A1", "verify", 0x0800070D);
    Put(*s, now - 2 * 3600'000 + 5000, "s1", store::BoardResult::Pass, "A1");  // reworked
    Put(*s, now - 600'000, "s1", store::BoardResult::Pass, "A2");
    Put(*s, now - 500'000, "s2", store::BoardResult::Fail, "B1", "erase");
    Put(*s, now - 400'000, "s2", store::BoardResult::Fail, "B2", "verify", 0x08000100);
    Put(*s, now - 300'000, "s2", store::BoardResult::Fail, "B3", "verify", 0x08000100);
    // Only s1 gets a live row, with its heartbeat at now; s2 is known from its records alone.
    s->PutLive({"s1", now - 3600'000, now, true, "fw.hex", std::string(64, 'c'), "[]"});

    lineview::LineData data(*s, std::chrono::hours(8));
    data.Refresh(now);
    nlohmann::json state = data.State();
    const nlohmann::json& line = state["line"];
    // Seven records less the one from nine hours ago. A1 counts twice, as a failure and as a pass,
    // which makes 2 passed and 4 failed.
    EXPECT_EQ(line["boards"], 6);
    EXPECT_EQ(line["passed"], 2);
    EXPECT_EQ(line["failed"], 4);
    // First attempts: A1 (failed), A2, B1, B2, B3: one of five passed.
    EXPECT_DOUBLE_EQ(line["firstPassYield"].get<double>(), 0.2);
    // A2, B1, B2 and B3 started within the last hour; both runs of A1 are two hours old. Failed
    // boards count too.
    EXPECT_EQ(line["perHour"], 4);
    // Eight hours in 96 bins comes to 5 minutes a bin.
    EXPECT_EQ(state["bins"].size(), 96u);
    // A1, B2 and B3 failed at verify, against a single erase failure for B1.
    EXPECT_EQ(state["failuresByPhase"][0], (nlohmann::json{{"phase", "verify"}, {"count", 3}}));
    EXPECT_EQ(state["failuresByAddress"][0],
              (nlohmann::json{{"address", "0x08000100"}, {"count", 2}}));
    // The station "old" is not listed: its only record lies outside the window and it has no live
    // row.
    ASSERT_EQ(state["stations"].size(), 2u);
    EXPECT_EQ(state["stations"][0]["station"], "s1");
    EXPECT_EQ(state["stations"][0]["state"], "running");
    EXPECT_EQ(state["stations"][1]["state"], "offline") << "records, but no live row";
    // All seven records, including the nine-hour-old one: the latest list is not cut to the
    // window.
    EXPECT_EQ(state["latest"].size(), 7u);
    EXPECT_EQ(state["latest"][0]["uid"], "B3") << "newest first";

    // A record that arrives later in an open bin is counted; a heartbeat that stops makes the
    // station silent on the server's clock.
    Put(*s, now - 60'000, "s1", store::BoardResult::Pass, "A3");
    // The heartbeat is now 11 seconds old, which is enough for silent. After the next PutLive it
    // is 1 second old at the Refresh and the station is running again.
    data.Refresh(now + 11'000);
    state = data.State();
    EXPECT_EQ(state["line"]["boards"], 7);
    EXPECT_EQ(state["stations"][0]["state"], "silent");
    s->PutLive({"s1", now - 3600'000, now + 11'000, true, "fw.hex", std::string(64, 'c'), "[]"});
    data.Refresh(now + 12'000);
    EXPECT_EQ(data.State()["stations"][0]["state"], "running");
}

TEST(ServeRules, ListenAddressesAndLanguages)
{
    using Listen = std::optional<std::pair<std::string, int>>;
    // A bare port means the loopback address. An IPv6 host needs its brackets, because in ::1:8470
    // the colon before the port looks like those of the address. A missing host or port, a port
    // above 65535 and trailing letters all give nullopt.
    const std::vector<std::pair<std::string, Listen>> listens = {
        {"127.0.0.1:8470", Listen({"127.0.0.1", 8470})},
        {"8470", Listen({"127.0.0.1", 8470})},
        {"0.0.0.0:80", Listen({"0.0.0.0", 80})},
        {"[::1]:8470", Listen({"::1", 8470})},
        {"::1:8470", std::nullopt},
        {"host:", std::nullopt},
        {":80", std::nullopt},
        {"127.0.0.1:70000", std::nullopt},
        {"127.0.0.1:8x", std::nullopt},
    };
    for (const auto& [text, want] : listens)
        EXPECT_EQ(lineview::ParseListen(text), want) << text;
    EXPECT_TRUE(lineview::IsLoopback("127.0.0.1"));
    EXPECT_TRUE(lineview::IsLoopback("::1"));
    EXPECT_FALSE(lineview::IsLoopback("0.0.0.0"));
    EXPECT_FALSE(lineview::IsLoopback("192.168.1.10"));

    // The highest q wins and a missing q means 1, so en-US beats zh at 0.5, while ZH at 0.6 beats
    // en at 0.2. Region, letter case and spaces don't matter, and English is the answer when
    // neither language is named.
    const std::vector<std::pair<std::string, std::string>> languages = {
        {"zh-CN,zh;q=0.9,en;q=0.8", "zh"},
        {"en-US,en;q=0.9,zh;q=0.5", "en"},
        {"zh-TW", "zh"},
        {"de-DE", "en"},
        {"", "en"},
        {"en;q=0.2, ZH ; q=0.6", "zh"},
    };
    for (const auto& [header, want] : languages)
        EXPECT_EQ(lineview::PickLanguage(header), want) << header;
}

class Served : public ::testing::Test {
protected:
    std::unique_ptr<Child> Serve(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"serve", "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(Cli(), args);
    }
    static std::pair<std::string, int> Address(Child& serve)
    {
        const std::string line = serve.LineStarting("listening on ");
        const std::size_t colon = line.rfind(':');
        return {"127.0.0.1", std::stoi(line.substr(colon + 1))};
    }

    // Must stay above db, whose initializer uses it.
    TempFolder folder;
    std::string db = "sqlite:" + folder / "line.db";
};

TEST_F(Served, AnyAddressButTheLoopbackNeedsAToken)
{
    auto open = Serve({"--listen", "0.0.0.0:0"});
    EXPECT_EQ(open->Wait(), 2);
    EXPECT_NE(open->out.find("needs --token-file"), std::string::npos) << open->out;

    std::ofstream(folder / "short") << "abc\n";
    auto weak = Serve({"--listen", "0.0.0.0:0", "--token-file", folder / "short"});
    EXPECT_EQ(weak->Wait(), 2);
    EXPECT_NE(weak->out.find("shorter than 16"), std::string::npos) << weak->out;

    // The file ends in a newline that the login below doesn't send, so the newline must not count
    // as part of the token.
    const std::string token = "line-secret-0123456789";
    std::ofstream(folder / "token") << token << "\n";
    auto guarded = Serve({"--listen", "0.0.0.0:0", "--token-file", folder / "token"});
    const auto [host, port] = Address(*guarded);
    httplib::Client c(host, port);
    auto res = c.Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // As long as the right token, so only the characters can give it away.
    res = c.Post("/login", "token=wrong-secret-000000000", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = c.Post("/login", "token=" + token, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    const std::string cookie = res->get_header_value("Set-Cookie");
    // HttpOnly keeps the cookie from the page's scripts, and SameSite=Strict keeps browsers from
    // sending it with requests that come from other sites.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // The client keeps no cookies of its own. Only the name=value before the first semicolon goes
    // back; the attributes are meant for the browser.
    res = c.Get("/api/state", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(Served, BadRequestsGetAClearStatusAndOthersAreServedMeanwhile)
{
    {
        // More records than a CSV may hold.
        auto parsed = store::StoreUrl::Parse(db);
        // Opened just for its effect on the new file: the raw insert below needs the board table
        // to exist.
        store::OpenStore(parsed);
        auto raw = store::detail::OpenSqlite(parsed);
        // The recursion yields i from 1 to 100005, five rows over the CSV limit. The uid carries
        // i, so the lookup of 100005 below has to find U100005.
        raw->Script(
            "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < "
            "100005) INSERT INTO board (started_ms, station, port, uid, firmware_file, "
            "firmware_sha256, result, first_attempt, serial) SELECT 1700000000000 + i, 'big', "
            "'p0', 'U' || i, 'fw.hex', 'aa', 'pass', 1, i FROM s; COMMIT;");
    }
    auto serve = Serve({"--listen", "127.0.0.1:0"});
    const auto [host, port] = Address(*serve);
    httplib::Client c(host, port);
    // Followers hold connections of their own while the rest is asked.
    std::vector<std::unique_ptr<httplib::Client>> followers;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        followers.push_back(std::make_unique<httplib::Client>(host, port));
        // The receiver never ends the stream itself, so a follower's Get returns when the
        // connection ends or nothing arrives for 3 seconds. The joins at the end wait for that.
        followers.back()->set_read_timeout(3, 0);
        // Captures the client and not the vector's element, so the reference stays good when
        // push_back moves the pointers.
        threads.emplace_back([&f = *followers.back()] {
            f.Get("/events", [](const char*, std::size_t) { return true; });
        });
    }
    const std::string longValue(300, 'x');
    // Each row is a path, its status and a text the body must contain. A filter that matches
    // nothing is no error: the list is empty and the CSV has only its header.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"/nowhere", 404, "not found: /nowhere"},
        {"/api/records?result=maybe", 400, "result: pass, fail, skip or unfinished"},
        {"/api/records?station=" + longValue, 400, "longer than 200 characters"},
        {"/api/records?firmware=xyz", 400, "hexadecimal"},
        {"/api/board?q=not-an-id", 400, "a unique ID"},
        {"/api/board?q=100005", 200, "\"uid\":\"U100005\""},
        {"/api/records?station=nobody", 200, "[]"},
        {"/api/records.csv", 413, "more than 100000 records match"},
        {"/api/records.csv?station=nobody", 200, "id,started,station"},
        {"/api/state", 200, "\"stations\""},
    };
    for (const auto& [path, status, says] : cases) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error()) << "\n"
                         << serve->Rest(1s);
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        EXPECT_NE(res->body.find(says), std::string::npos) << path << ": " << res->body;
        const std::string csp = res->get_header_value("Content-Security-Policy");
        // The semicolon is part of the search: it shows that 'self' is the only script source in
        // the directive. Error answers must carry the policy as well.
        EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << path << ": " << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
    }
    // The threads use the clients in followers, and destroying a thread that is still joinable
    // would terminate the process.
    for (auto& t : threads)
        t.join();
}

class PgEnvironment : public testing::Environment {
public:
    // Runs once, after the last test, so tests can share one server.
    void TearDown() override { kelbri_test::ReleaseSharedPgServer(); }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest takes ownership of the environment and deletes it, so there is no delete here. It
    // has to be registered before RUN_ALL_TESTS.
    testing::AddGlobalTestEnvironment(new PgEnvironment);
    return RUN_ALL_TESTS();
}
