#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "production/store/database.h"
#include "production/store/record_store.h"
#include "support/pg_server.h"

namespace production::store {
namespace {

namespace fs = std::filesystem;

// ---- Where the store is -----------------------------------------------------------------------

TEST(StoreUrlTest, ParsesEachFormAndHidesPasswords)
{
    struct Case {
        const char* text;
        StoreUrl::Engine engine;
        const char* target;
        const char* display;
    };
    const Case cases[] = {
        {"sqlite:/var/lib/k.db", StoreUrl::Sqlite, "/var/lib/k.db", "sqlite:/var/lib/k.db"},
        {"sqlite:///var/lib/k", StoreUrl::Sqlite, "/var/lib/k", "sqlite:/var/lib/k"},
        {"line.sqlite", StoreUrl::Sqlite, "line.sqlite", "sqlite:line.sqlite"},
        {"./a.db", StoreUrl::Sqlite, "./a.db", "sqlite:./a.db"},
        {"postgresql://line:s3cr%40t@db1/kelbri", StoreUrl::Postgres,
         "postgresql://line:s3cr%40t@db1/kelbri", "postgresql://line:***@db1/kelbri"},
        {"postgres://line@db1:5433/kelbri?sslmode=require", StoreUrl::Postgres,
         "postgres://line@db1:5433/kelbri?sslmode=require",
         "postgres://line@db1:5433/kelbri?sslmode=require"},
        {"postgresql:///kelbri?host=/run/pg&password=pw&user=u", StoreUrl::Postgres,
         "postgresql:///kelbri?host=/run/pg&password=pw&user=u",
         "postgresql:///kelbri?host=/run/pg&password=***&user=u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StoreUrl url = StoreUrl::Parse(c.text);
        EXPECT_EQ(url.engine, c.engine);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.display, c.display);
    }
    for (const char* bad : {"records.txt", "sqlite:", "mysql://db/x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(StoreUrl::Parse(bad), StoreError);
    }
}

// The password is where libpq finds it, whatever else the URI holds; nothing of it is printed.
TEST(StoreUrlTest, MasksEveryPasswordLibpqWouldUse)
{
    struct Case {
        const char* text;
        const char* display;
    };
    const Case cases[] = {
        {"postgresql://line:ab?cd#ef@db1/kelbri", "postgresql://line:***@db1/kelbri"},
        {"postgresql://line:a/b@db1/kelbri", nullptr},  // libpq reads no password here
        {"postgresql://line@db1/kelbri?pass%77ord=s3cret",
         "postgresql://line@db1/kelbri?pass%77ord=***"},
        {"postgresql://line@db1/kelbri?sslmode=require&password=s3cret&x",
         "postgres"},  // libpq refuses the stray parameter: nothing past the scheme is shown
        {"postgresql://line@db1/kelbri?PASSWORD=s3cret", "postgresql://"},
        {"postgres://u:s3cret@db1:5432,db2/k?password=s3cret",
         "postgres://u:***@db1:5432,db2/k?password=***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string display = StoreUrl::Parse(c.text).display;
        EXPECT_EQ(display.find("s3cret"), std::string::npos) << display;
        EXPECT_EQ(display.find("cd#ef"), std::string::npos) << display;
        if (!c.display)
            continue;
        if (std::string(c.display).find("***") != std::string::npos) {
            EXPECT_EQ(display, c.display);
        } else {
            EXPECT_EQ(display.rfind(c.display, 0), 0u) << display;
        }
    }
    // A misspelt scheme is no URL, and its error does not echo the password either.
    try {
        StoreUrl::Parse("postgres:line:s3cret@host");
        ADD_FAILURE() << "parsed";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("unknown store 'postgres:...'"), std::string::npos)
            << e.what();
    }
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StoreUrlTest, DefaultFollowsXdgDataHome)
{
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(StoreUrl::Default().display, "sqlite:/srv/data/kelbri/production.db");
    }
    ScopedEnv xdg("XDG_DATA_HOME", "relative");  // not absolute: ignored
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(StoreUrl::Default().target, "/home/op/.local/share/kelbri/production.db");
    // Without a home the current folder is no stand-in (another user may own a .local there):
    // as a user with no passwd entry and no HOME, there is no default store.
    if (geteuid() == 0 && !getpwuid(4242)) {
        pid_t child = fork();
        if (child == 0) {
            unsetenv("XDG_DATA_HOME");
            if (setgid(4242) != 0 || setuid(4242) != 0)
                _exit(99);
            int code = 0;
            for (const char* value : {"", "relative"}) {
                setenv("HOME", value, 1);
                try {
                    StoreUrl::Default();
                    code = 1;
                } catch (const StoreError& e) {
                    if (std::string(e.what()).find("no home folder") == std::string::npos)
                        code = 2;
                }
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(StoreTimeTest, ParsesDatesTimesAndSpans)
{
    const std::int64_t now = 1'800'000'000'000;
    EXPECT_EQ(ParseTime("2026-12-20", now), 1'797'724'800'000);
    EXPECT_EQ(ParseTime("2026-12-20T18:30", now), 1'797'791'400'000);
    EXPECT_EQ(ParseTime("2026-12-20T18:30:03Z", now), 1'797'791'403'000);
    EXPECT_EQ(ParseTime("2026-12-20 18:30:03", now), 1'797'791'403'000);
    EXPECT_EQ(ParseTime("7d", now), now - 7 * 86'400'000);
    EXPECT_EQ(ParseTime("90m", now), now - 90 * 60'000);
    for (const char* bad : {"yesterday", "2026-13-01", "2026-12-20T18", "12x", "2026-12-20+01"})
        EXPECT_EQ(ParseTime(bad, now), std::nullopt) << bad;
    EXPECT_EQ(FormatUtc(1'797'791'403'120), "2026-12-20T18:30:03.120Z");
}

// ---- Both engines -----------------------------------------------------------------------------

std::atomic<int> databaseCount{0};

// A fresh store of the engine the test is run for.
class StoreTest : public testing::TestWithParam<StoreUrl::Engine> {
protected:
    void SetUp() override
    {
        if (GetParam() == StoreUrl::Sqlite) {
            folder_ = fs::temp_directory_path() / ("kelbri-store-" + std::to_string(getpid()) +
                                                   "-" + std::to_string(databaseCount++));
            fs::create_directories(folder_);
            url_ = StoreUrl::Parse("sqlite:" + (folder_ / "line.db").string());
        } else {
            url_ = StoreUrl::Parse(kelbri_test::SharedPgServer().CreateDatabase(
                "t" + std::to_string(getpid()) + "_" + std::to_string(databaseCount++)));
        }
        store_ = OpenStore(url_);
    }
    void TearDown() override
    {
        store_.reset();
        if (!folder_.empty())
            fs::remove_all(folder_);
    }
    // A connection to the store without its migrations, as the engine's own client makes one.
    std::unique_ptr<detail::Database> Raw() const
    {
        return GetParam() == StoreUrl::Sqlite ? detail::OpenSqlite(url_)
                                              : detail::OpenPostgres(url_);
    }
    // A fresh store of the engine's, named `name`, in place of the fixture's.
    void FreshStore(const std::string& name)
    {
        store_.reset();
        if (GetParam() == StoreUrl::Sqlite)
            url_ = StoreUrl::Parse("sqlite:" + (folder_ / (name + ".db")).string());
        else
            url_ = StoreUrl::Parse(kelbri_test::SharedPgServer().CreateDatabase(
                name + std::to_string(getpid()) + "_" + std::to_string(databaseCount++)));
    }

    BoardRecord Board(std::string station, std::string uid, BoardResult result, double seconds,
                      std::int64_t startedMs, std::string sha = "ab12cd")
    {
        BoardRecord b;
        b.startedMs = startedMs;
        b.station = std::move(station);
        b.port = "ttyUSB0";
        b.uid = std::move(uid);
        b.firmwareFile = "fw.hex";
        b.firmwareSha256 = std::move(sha);
        b.id = store_->BeginBoard(b);
        b.result = result;
        b.seconds = seconds;
        b.endedMs = startedMs + static_cast<std::int64_t>(seconds * 1000);
        if (result == BoardResult::Fail)
            b.failureKind = "verify";
        if (result != BoardResult::Unfinished)
            store_->FinishBoard(b);
        return b;
    }

    // A child process with its own connection; what it writes to the pipe, and how it ended.
    template <typename F>
    pid_t Child(int writeEnd, F body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            int code = 0;
            try {
                auto store = OpenStore(url_);
                body(*store, writeEnd);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                code = 1;
            }
            _exit(code);  // never the parent's exit handlers (the shared server)
        }
        return pid;
    }

    fs::path folder_;
    StoreUrl url_;
    std::unique_ptr<RecordStore> store_;
};

TEST_P(StoreTest, RecordRoundTripsHostileTextBeforeAndAfterItsResult)
{
    BoardRecord b;
    b.startedMs = 1'797'791'403'120;
    b.station = "O'Brien; DROP TABLE board;--";
    b.port = "ttyUSB\"1\"";
    b.uid = "4B454C102030405060708090";
    b.firmwareFile = "固件 'v2'; \"最终\".hex";
    b.firmwareSha256 = "AB12CD";  // kept in lower case
    b.serial = 1234;
    b.serialPool = "línea-1";
    b.id = store_->BeginBoard(b);

    auto before = store_->Records({});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].result, BoardResult::Unfinished);
    EXPECT_EQ(before[0].station, b.station);
    EXPECT_FALSE(before[0].endedMs);

    b.result = BoardResult::Fail;
    b.failureKind = "verify";
    b.failureAddress = 0x0800070D;
    b.failureMessage = "verify at 0x0800070D: wrote 79, read 78 — \"bad\"\nthe board's 2nd line";
    b.seconds = 3.25;
    b.endedMs = b.startedMs + 3250;
    b.writes = {{0x0800FC00, 6, "e3b0c4"}, {0x0800FE00, 2, "aa"}};
    b.note = "MAC 00:A0:C9; key ✓";
    store_->FinishBoard(b);
    store_->FinishBoard(b);  // a retried finish keeps one set of writes

    auto after = store_->Records({});
    ASSERT_EQ(after.size(), 1u);
    const BoardRecord& r = after[0];
    EXPECT_EQ(r.id, b.id);
    EXPECT_EQ(r.station, b.station);
    EXPECT_EQ(r.port, b.port);
    EXPECT_EQ(r.firmwareFile, b.firmwareFile);
    EXPECT_EQ(r.firmwareSha256, "ab12cd");
    EXPECT_EQ(r.result, BoardResult::Fail);
    EXPECT_EQ(r.failureMessage, b.failureMessage);
    EXPECT_EQ(r.failureAddress, 0x0800070Du);
    EXPECT_EQ(r.endedMs, b.endedMs);
    EXPECT_DOUBLE_EQ(r.seconds, 3.25);
    EXPECT_EQ(r.serial, 1234u);
    EXPECT_EQ(r.serialPool, "línea-1");
    EXPECT_EQ(r.note, b.note);
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[1].address, 0x0800FE00u);
    EXPECT_EQ(r.writes[1].length, 2u);
    EXPECT_TRUE(store_->Records({.station = std::string("O'Brien; DROP TABLE board;--")}).size() ==
                1);

    // Serial numbers reserved, used and void under that station.
    store_->EnsurePool("p'1", 7, std::nullopt);
    const auto used = store_->Reserve("p'1", "A'1", b.station, false);
    store_->MarkUsed("p'1", used.number);
    const auto voided = store_->Reserve("p'1", "A'2", b.station, false);
    store_->MarkVoid("p'1", voided.number, "verify");
    const auto held = store_->Reserve("p'1", "A'3", b.station, false);
    const auto reserved = store_->Reserved(std::string("p'1"));
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].number, held.number);
    EXPECT_EQ(reserved[0].station, b.station);
    EXPECT_EQ(reserved[0].uid, "A'3");
    const auto pools = store_->Pools(std::string("p'1"));
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].used, 1);
    EXPECT_EQ(pools[0].voided, 1);
    EXPECT_EQ(pools[0].next, 10u);
    EXPECT_EQ(store_->Records({}).size(), 1u) << "the board table is whole";
}

// Bytes that are not UTF-8 (a Latin-1 file name, a program's standard error) and a NUL in a note
// are kept whole, in the board log's \xNN form, on both engines.
TEST_P(StoreTest, TextThatIsNotUtf8AndNulAreKeptEscaped)
{
    BoardRecord b;
    b.startedMs = 1000;
    b.station = "st\xB0";
    b.port = "p";
    b.uid = "4B45";
    b.firmwareFile = "fw-\xE9t\xE9.hex";
    b.firmwareSha256 = "ab";
    b.id = store_->BeginBoard(b);
    b.result = BoardResult::Fail;
    b.failureKind = "per-board";
    b.failureMessage =
        "status 3: \xB0"
        "C \xC3(";
    b.note = std::string("before\0after \xF0\x9F\x98\x80", 17);
    store_->FinishBoard(b);
    auto records = store_->Records({.station = std::string("st\xB0")});
    ASSERT_EQ(records.size(), 1u);
    const BoardRecord& r = records[0];
    EXPECT_EQ(r.station, "st\\xB0");
    EXPECT_EQ(r.firmwareFile, "fw-\\xE9t\\xE9.hex");
    EXPECT_EQ(r.failureMessage, "status 3: \\xB0C \\xC3(");
    EXPECT_EQ(r.note, "before\\x00after \xF0\x9F\x98\x80");
}

TEST_P(StoreTest, FiltersSelectTheRecordsAsked)
{
    const std::int64_t t0 = 1'797'724'800'000;
    Board("s1", "AA01", BoardResult::Pass, 1, t0);
    Board("s1", "AA02", BoardResult::Fail, 2, t0 + 1000);
    Board("s2", "AA01", BoardResult::Skip, 0, t0 + 2000, "ff00");
    Board("s2", "AA03", BoardResult::Pass, 1, t0 + 3000, "ff00");
    struct Case {
        const char* name;
        RecordFilter filter;
        std::vector<std::string> uids;  // in order
    };
    const Case cases[] = {
        {"all", {}, {"AA01", "AA02", "AA01", "AA03"}},
        {"since", {.sinceMs = t0 + 1000}, {"AA02", "AA01", "AA03"}},
        {"until", {.untilMs = t0 + 1000}, {"AA01"}},
        {"station", {.station = "s2"}, {"AA01", "AA03"}},
        {"uid any case", {.uid = "aa01"}, {"AA01", "AA01"}},
        {"result", {.result = BoardResult::Pass}, {"AA01", "AA03"}},
        {"firmware prefix", {.firmwarePrefix = "FF"}, {"AA01", "AA03"}},
        {"a prefix is no pattern", {.firmwarePrefix = "_"}, {}},
        {"latest two, oldest first", {.limit = 2}, {"AA01", "AA03"}},
        {"none", {.station = "s9"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> uids;
        for (const BoardRecord& r : store_->Records(c.filter))
            uids.push_back(r.uid);
        EXPECT_EQ(uids, c.uids);
    }
    EXPECT_TRUE(store_->PassedBefore("aa01", "AB12CD"));
    EXPECT_FALSE(store_->PassedBefore("AA02", "ab12cd"));  // failed only
    EXPECT_FALSE(store_->PassedBefore("AA03", "ab12cd"));  // passed with another firmware
}

TEST_P(StoreTest, StatsOnAKnownSet)
{
    const std::int64_t t0 = 1'797'724'800'000;
    // s1: A passes first time; B fails verify, fails erase, then passes; C fails verify; D is
    // skipped; E never finished. Times of attempts: 1 2 3 4 5 6 7 8 9 10 (pass/fail only).
    std::int64_t t = t0;
    Board("s1", "A", BoardResult::Pass, 1, t += 10);
    Board("s1", "B", BoardResult::Fail, 2, t += 10);
    BoardRecord erase = Board("s1", "B", BoardResult::Unfinished, 0, t += 10);
    erase.result = BoardResult::Fail;
    erase.failureKind = "erase";
    erase.seconds = 3;
    store_->FinishBoard(erase);
    Board("s1", "B", BoardResult::Pass, 4, t += 10);
    Board("s1", "C", BoardResult::Fail, 5, t += 10);
    Board("s1", "D", BoardResult::Skip, 0, t += 10);
    Board("s1", "E", BoardResult::Unfinished, 0, t += 10);
    for (int i = 6; i <= 10; ++i)
        Board("s1", "F" + std::to_string(i), BoardResult::Pass, i, t += 10);
    Board("s2", "A", BoardResult::Pass, 0.5, t += 10);

    auto rows = store_->Stats({});
    ASSERT_EQ(rows.size(), 2u);
    const StatsRow& s = rows[0];
    EXPECT_EQ(s.station, "s1");
    EXPECT_EQ(s.boards, 9);  // A B C E F6..F10
    EXPECT_EQ(s.passed, 7);
    EXPECT_EQ(s.failed, 3);
    EXPECT_EQ(s.skipped, 1);
    EXPECT_EQ(s.unfinished, 1);
    EXPECT_EQ(s.Attempts(), 11) << "attempts, not boards: a skip is none";
    EXPECT_EQ(s.firstPassed, 6);  // A and F6..F10
    EXPECT_NEAR(s.FirstPassYield(), 6.0 / 9.0, 1e-9);
    EXPECT_EQ(s.failuresByKind, (std::map<std::string, std::int64_t>{{"erase", 1}, {"verify", 2}}));
    EXPECT_DOUBLE_EQ(s.medianSeconds, 5);  // the 5th of 10
    EXPECT_DOUBLE_EQ(s.p95Seconds, 10);    // the 10th of 10
    EXPECT_EQ(rows[1].station, "s2");
    EXPECT_EQ(rows[1].boards, 1);
    EXPECT_DOUBLE_EQ(rows[1].p95Seconds, 0.5);
    // The filters apply to stats too.
    auto only = store_->Stats({.station = "s2"});
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].passed, 1);
}

TEST_P(StoreTest, PoolGivesUsedVoidAgainAndEnds)
{
    EXPECT_THROW(store_->EnsurePool("default", std::nullopt, std::nullopt), StoreError);
    PoolState p = store_->EnsurePool("default", 1000, 1003);
    EXPECT_EQ(p.next, 1000u);
    // Later runs need no start; a disagreeing start or end is refused.
    EXPECT_EQ(store_->EnsurePool("default", std::nullopt, std::nullopt).first, 1000u);
    EXPECT_EQ(store_->EnsurePool("default", 1000, 1003).last, 1003u);
    for (auto [first, last] : {std::pair<std::uint64_t, std::optional<std::uint64_t>>{1500, 1003},
                               {1000, 2000},
                               {1000, std::nullopt}}) {
        if (!last)
            continue;
        try {
            store_->EnsurePool("default", first, last);
            ADD_FAILURE() << first;
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Refused);
        }
    }

    Reservation a = store_->Reserve("default", "UID-A", "s1", false);
    EXPECT_EQ(a.number, 1000u);
    EXPECT_FALSE(a.again);
    store_->MarkUsed("default", a.number);
    Reservation b = store_->Reserve("default", "UID-B", "s1", false);
    EXPECT_EQ(b.number, 1001u);
    store_->MarkVoid("default", b.number, "verify");  // B failed: its number is not given again
    // A reworked board keeps its number; --new-serial gives it the next.
    Reservation again = store_->Reserve("default", "UID-A", "s2", false);
    EXPECT_EQ(again.number, 1000u);
    EXPECT_TRUE(again.again);
    // A failed rework does not void a used number.
    store_->MarkVoid("default", again.number, "verify");
    Reservation fresh = store_->Reserve("default", "UID-A", "s2", true);
    EXPECT_EQ(fresh.number, 1002u);
    Reservation c = store_->Reserve("default", "UID-C", "s2", false);
    EXPECT_EQ(c.number, 1003u);
    try {
        store_->Reserve("default", "UID-D", "s2", false);
        ADD_FAILURE() << "past the end";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::UsedUp);
        EXPECT_STREQ(e.what(), "serial pool default is used up (last 1003)");
    }

    auto pools = store_->Pools(std::nullopt);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].next, 1004u);
    EXPECT_EQ(pools[0].used, 1);
    EXPECT_EQ(pools[0].voided, 1);
    EXPECT_EQ(pools[0].reserved, 2);
    auto reserved = store_->Reserved(std::string("default"));
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0].number, 1002u);
    EXPECT_EQ(reserved[0].station, "s2");
    EXPECT_EQ(reserved[0].uid, "UID-A");
    EXPECT_TRUE(store_->Reserved(std::string("other")).empty());

    // The board passes with its new number: the old one is on no board any more.
    store_->MarkUsed("default", fresh.number);
    std::map<std::uint64_t, std::pair<std::string, std::string>> states;
    for (const SerialState& n : store_->Numbers("default"))
        states[n.number] = {n.state, n.reason};
    using State = std::pair<std::string, std::string>;
    EXPECT_EQ(states[1000], State("void", "replaced by 1002"));
    EXPECT_EQ(states[1001], State("void", "verify"));
    EXPECT_EQ(states[1002], State("used", ""));
    EXPECT_EQ(states[1003], State("reserved", ""));
}

TEST_P(StoreTest, ABoardIsKnownOnlyWhenItsLatestAttemptPassedWithThisFirmware)
{
    const std::string blink = "b1", other = "07";
    struct Step {
        std::string station, sha;
        BoardResult result;
    };
    struct Case {
        const char* name;
        std::vector<Step> history;  // oldest first
        bool known;                 // for blink
    };
    const Case cases[] = {
        {"passed", {{"s1", blink, BoardResult::Pass}}, true},
        {"another firmware since",
         {{"s1", blink, BoardResult::Pass}, {"s2", other, BoardResult::Pass}},
         false},
        {"failed since",
         {{"s1", blink, BoardResult::Pass}, {"s1", blink, BoardResult::Fail}},
         false},
        {"another firmware failed since",
         {{"s1", blink, BoardResult::Pass}, {"s2", other, BoardResult::Fail}},
         false},
        {"killed mid-board since",
         {{"s1", blink, BoardResult::Pass}, {"s1", blink, BoardResult::Unfinished}},
         false},
        {"skips change nothing",
         {{"s1", blink, BoardResult::Pass}, {"s2", other, BoardResult::Skip}},
         true},
        {"passed again at another station",
         {{"s1", blink, BoardResult::Fail}, {"s2", blink, BoardResult::Pass}},
         true},
        {"never", {}, false},
    };
    int board = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "C0DE" + std::to_string(board++);
        std::int64_t t = 1'797'724'800'000;
        for (const Step& step : c.history)
            Board(step.station, uid, step.result, 1, t += 1000, step.sha);
        EXPECT_EQ(store_->PassedBefore(uid, blink), c.known);
    }
}

TEST_P(StoreTest, ProcessesReservingFromOnePoolNeverShareANumber)
{
    store_->EnsurePool("line", 1, std::nullopt);
    constexpr int kChildren = 4, kEach = 40;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c)
        children.push_back(Child(fds[1], [c](RecordStore& store, int out) {
            for (int i = 0; i < kEach; ++i) {
                std::uint64_t n =
                    store
                        .Reserve("line", "C" + std::to_string(c) + "-" + std::to_string(i),
                                 "station" + std::to_string(c), false)
                        .number;
                store.MarkUsed("line", n);
                if (write(out, &n, sizeof n) != sizeof n)
                    _exit(2);
            }
        }));
    close(fds[1]);
    std::vector<std::uint64_t> numbers;
    std::uint64_t n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n)
        numbers.push_back(n);
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), std::size_t(kChildren * kEach));
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i + 1) << "a number twice, or a gap";
    EXPECT_EQ(store_->Pools(std::string("line")).at(0).used, kChildren * kEach);
}

TEST_P(StoreTest, KilledReserverLeavesItsNumberReserved)
{
    store_->EnsurePool("default", 500, std::nullopt);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = Child(fds[1], [](RecordStore& store, int out) {
        std::uint64_t n = store.Reserve("default", "KILLED", "s1", false).number;
        if (write(out, &n, sizeof n) != sizeof n)
            _exit(2);
        raise(SIGKILL);  // between reserving and passing
    });
    close(fds[1]);
    std::uint64_t taken = 0;
    ASSERT_EQ(read(fds[0], &taken, sizeof taken), ssize_t(sizeof taken));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(taken, 500u);
    auto reserved = store_->Reserved(std::nullopt);
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].uid, "KILLED");
    // Neither another board nor the same one coming back gets it.
    EXPECT_EQ(store_->Reserve("default", "OTHER", "s2", false).number, 501u);
    EXPECT_EQ(store_->Reserve("default", "KILLED", "s2", false).number, 502u);
}

TEST_P(StoreTest, OlderSchemaIsMigratedNewerIsRefused)
{
    // A store as version 1 made it, with a record in it.
    FreshStore("old");
    {
        auto db = Raw();
        detail::Migrate(*db, url_.display, 1);
        db->Exec(
            "INSERT INTO board (started_ms, station, port, uid, firmware_file, "
            "firmware_sha256, result) VALUES (1, 'old', 'p', 'U', 'f', 'aa', 'pass')");
    }
    const std::int64_t before = NowMs();
    store_ = OpenStore(url_);
    EXPECT_EQ(store_->SchemaVersion(), CurrentSchemaVersion());
    auto records = store_->Records({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].station, "old");
    {
        // A row per migration with its time: the first from before, the rest from this open.
        auto db = Raw();
        auto rows = db->Exec("SELECT version, applied_ms FROM kelbri_migration ORDER BY version");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(CurrentSchemaVersion()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            const std::int64_t applied = std::stoll(rows[i][1].value());
            if (i == 0)
                EXPECT_LE(applied, before);
            else
                EXPECT_GE(applied, before);
            EXPECT_LE(applied, NowMs());
        }
    }

    {
        auto db = Raw();
        db->Exec("INSERT INTO kelbri_migration (version, applied_ms) VALUES (99, 0)");
    }
    try {
        OpenStore(url_);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Open);
        EXPECT_NE(std::string(e.what()).find("version 99, newer than this kelbri's " +
                                             std::to_string(CurrentSchemaVersion())),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(url_.display, 0), 0u) << e.what();
    }
}

TEST_P(StoreTest, ReadingNeverCreatesOrMigratesAStore)
{
    StoreUrl missing;
    if (GetParam() == StoreUrl::Sqlite) {
        missing = StoreUrl::Parse("sqlite:" + (folder_ / "typo.db").string());
    } else {
        // An empty database: the server is there, the schema is not.
        missing = StoreUrl::Parse(kelbri_test::SharedPgServer().CreateDatabase(
            "empty" + std::to_string(getpid()) + "_" + std::to_string(databaseCount++)));
    }
    for (int i = 0; i < 2; ++i) {
        try {
            OpenExistingStore(missing);
            ADD_FAILURE() << "opened a store that does not exist";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
        }
    }
    if (GetParam() == StoreUrl::Sqlite)
        EXPECT_FALSE(fs::exists(folder_ / "typo.db"));
    else
        EXPECT_FALSE(detail::OpenPostgres(missing)->HasTable("kelbri_migration"));

    // An older schema is read by no reader until a station (or store init) migrates it.
    auto db = GetParam() == StoreUrl::Sqlite ? detail::OpenSqlite(missing)
                                             : detail::OpenPostgres(missing);
    detail::Migrate(*db, missing.display, 1);
    try {
        OpenExistingStore(missing);
        ADD_FAILURE() << "an older schema was read";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("version 1, older than"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(OpenStore(missing)->SchemaVersion(), CurrentSchemaVersion());
    EXPECT_EQ(OpenExistingStore(missing)->SchemaVersion(), CurrentSchemaVersion());
}

// A store made before the version table kept a row per migration (one row, its version) keeps its
// records and gets a row for each migration it has.
TEST_P(StoreTest, AStoreWithTheOneRowVersionTableIsMigrated)
{
    FreshStore("legacy");
    {
        auto db = Raw();
        for (const detail::Migration& m : detail::Migrations()) {
            if (m.version > 2)
                break;
            std::string sql = m.sql;
            if (const std::size_t at = sql.find("{id}"); at != std::string::npos)
                sql.replace(at, 4, db->AutoIdColumn());
            db->Script(sql);
        }
        db->Script(
            "CREATE TABLE kelbri_schema (version INTEGER NOT NULL);"
            "INSERT INTO kelbri_schema (version) VALUES (2)");
        db->Exec(
            "INSERT INTO board (started_ms, station, port, uid, firmware_file, "
            "firmware_sha256, result) VALUES (1, 'legacy', 'p', 'U', 'f', 'aa', 'pass')");
    }
    store_ = OpenStore(url_);
    EXPECT_EQ(store_->SchemaVersion(), CurrentSchemaVersion());
    auto records = store_->Records({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].station, "legacy");
    auto db = Raw();
    auto rows = db->Exec("SELECT version FROM kelbri_migration ORDER BY version");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CurrentSchemaVersion()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(StoreUrl::Sqlite, StoreUrl::Postgres),
                         [](const testing::TestParamInfo<StoreUrl::Engine>& p) {
                             return p.param == StoreUrl::Sqlite ? "Sqlite" : "Postgres";
                         });

// ---- Faults -----------------------------------------------------------------------------------

TEST(StoreOpenTest, UnopenableStoresNameTheStoreAndReason)
{
    auto& server = kelbri_test::SharedPgServer();
    struct Case {
        std::string url;
        std::string says;
    };
    const Case cases[] = {
        {"sqlite:/nonexistent-folder/x/line.db", "sqlite:/nonexistent-folder/x/line.db: "},
        {server.Uri("no_such_database"), "no_such_database"},
        {"postgresql://kelbri:pw@/kelbri?host=/nonexistent-socket",
         "postgresql://kelbri:***@/kelbri?host=/nonexistent-socket: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            OpenStore(StoreUrl::Parse(c.url));
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Open);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(":pw@"), std::string::npos) << e.what();
        }
    }
}

TEST(StoreOpenTest, AStationWithLeastRightsRunsOnceTheOwnerMadeTheSchema)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string name = "least" + std::to_string(getpid());
    const StoreUrl owner = StoreUrl::Parse(server.CreateDatabase(name));
    const StoreUrl station =
        StoreUrl::Parse("postgresql://kelbri_station@/" + name + "?host=" + server.SocketFolder());
    // The README's SQL, run once by the owner.
    detail::OpenPostgres(owner)->Script(
        "CREATE ROLE kelbri_station LOGIN;"
        "REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
        "ALTER DEFAULT PRIVILEGES IN SCHEMA public "
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO kelbri_station;"
        "ALTER DEFAULT PRIVILEGES IN SCHEMA public "
        "GRANT USAGE, SELECT ON SEQUENCES TO kelbri_station;");
    try {
        OpenStore(station);
        ADD_FAILURE() << "the station made the schema";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("may not create or migrate the store's schema"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("kelbri-cli store init"), std::string::npos)
            << e.what();
    }
    OpenStore(owner);  // store init
    auto s = OpenStore(station);
    s->EnsurePool("line", 1, std::nullopt);
    BoardRecord b;
    b.startedMs = NowMs();
    b.station = "s1";
    b.port = "ttyUSB0";
    b.uid = "AB";
    b.firmwareFile = "fw.hex";
    b.firmwareSha256 = "aa";
    b.id = s->BeginBoard(b);
    const Reservation r = s->Reserve("line", "AB", "s1", false);
    s->MarkUsed("line", r.number);
    b.result = BoardResult::Pass;
    b.writes = {{0x0800FC00, 2, "bb"}};
    s->FinishBoard(b);
    EXPECT_TRUE(s->PassedBefore("AB", "aa"));
    EXPECT_EQ(s->Pools(std::string("line")).at(0).used, 1);
}

TEST(StoreOpenTest, ProcessesCreatingOneNewStoreAtOnceAllSucceed)
{
    const fs::path folder = fs::temp_directory_path() / ("kelbri-race-" + std::to_string(getpid()));
    fs::create_directories(folder);
    int failed = 0;
    for (int round = 0; round < 25; ++round) {
        const std::string path = (folder / ("new" + std::to_string(round) + ".db")).string();
        std::vector<pid_t> children;
        for (int i = 0; i < 8; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                int code = 0;
                try {
                    OpenStore(StoreUrl::Parse("sqlite:" + path));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "child: %s\n", e.what());
                    code = 1;
                }
                _exit(code);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
    }
    fs::remove_all(folder);
    EXPECT_EQ(failed, 0) << "of 200 opens";
}

TEST(StoreOpenTest, DefaultStoreIsCreatedWithItsFolders)
{
    fs::path home = fs::temp_directory_path() / ("kelbri-xdg-" + std::to_string(getpid()));
    fs::remove_all(home);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    auto store = OpenStore(StoreUrl::Default());
    unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(fs::exists(home / "share/kelbri/production.db"));
    EXPECT_EQ(store->SchemaVersion(), CurrentSchemaVersion());
    store.reset();
    fs::remove_all(home);
}

mode_t ModeOf(const fs::path& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Records are nobody else's business: a new store, its folders and its side files are the
// user's alone, while a store whose modes the user chose keeps them.
TEST(StoreOpenTest, NewStoreFoldersAndSideFilesArePrivate)
{
    fs::path home = fs::temp_directory_path() / ("kelbri-modes-" + std::to_string(getpid()));
    fs::remove_all(home);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    {
        auto store = OpenStore(StoreUrl::Default());
        store->EnsurePool("p", 1, std::nullopt);  // a write, so the WAL is there
        EXPECT_EQ(ModeOf(home / "share"), 0700u);
        EXPECT_EQ(ModeOf(home / "share/kelbri"), 0700u);
        for (const char* name : {"production.db", "production.db-wal", "production.db-shm"})
            EXPECT_EQ(ModeOf(home / "share/kelbri" / name), 0600u) << name;
    }
    unsetenv("XDG_DATA_HOME");
    const fs::path chosen = home / "chosen.db";
    {
        std::ofstream(chosen.string());
    }
    ASSERT_EQ(chmod(chosen.c_str(), 0640), 0);
    OpenStore(StoreUrl::Parse(chosen.string()))->EnsurePool("p", 1, std::nullopt);
    EXPECT_EQ(ModeOf(chosen), 0640u);
    fs::remove_all(home);
}

// Another user's store, link or folder is never used: its records would be theirs to invent.
TEST(StoreOpenTest, PlantedStoresLinksAndOpenFoldersAreRefused)
{
    const fs::path root =
        fs::temp_directory_path() / ("kelbri-planted-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "shared");
    fs::create_directories(root / "open");
    fs::create_directories(root / "own");
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root / "shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((root / "open").c_str(), 0777), 0);
    {
        std::ofstream((root / "own/everyone.db").string());
    }
    ASSERT_EQ(chmod((root / "own/everyone.db").c_str(), 0666), 0);
    struct Case {
        std::string path;
        std::string says;
    };
    std::vector<Case> cases = {
        {(root / "open/line.db").string(),
         "other users may write in the folder " + (root / "open").string() + " (mode 0777)"},
        {(root / "own/everyone.db").string(), "other users may write the file"},
        {(root / "shared/mine.db").string(), "other users may write in the folder"},
    };
    if (geteuid() == 0) {
        // As uid 65534 would leave them in /tmp: a store with its records, and a link to nowhere.
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            int fd = open((root / "shared/line.db").c_str(), O_CREAT | O_WRONLY, 0666);
            fchmod(fd, 0666);
            _exit(fd >= 0 && symlink((root / "own/victim.db").c_str(),
                                     (root / "shared/line3.db").c_str()) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        cases.push_back({(root / "shared/line.db").string(),
                         "the file " + (root / "shared/line.db").string() +
                             " belongs to another user (uid 65534) in a shared folder"});
        cases.push_back({(root / "shared/line3.db").string(),
                         "the link " + (root / "shared/line3.db").string() +
                             " belongs to another user (uid 65534) in a shared folder"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            OpenStore(StoreUrl::Parse(c.path));
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Open);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(root / "own/victim.db"));
    EXPECT_FALSE(fs::exists(root / "open/line.db"));
    fs::remove_all(root);
}

// One board's records a year apart read only that board's writes, not those of every board
// between (which once took gigabytes): the server refuses, here, to show any other board's.
TEST(StoreQueryTest, RecordsOfFarApartBoardsReadOnlyTheirWrites)
{
    auto& server = kelbri_test::SharedPgServer();
    const std::string name = "sparse" + std::to_string(getpid());
    StoreUrl url = StoreUrl::Parse(server.CreateDatabase(name));
    auto store = OpenStore(url);
    auto board = [&](const std::string& uid, std::uint32_t address) {
        BoardRecord b;
        b.startedMs = NowMs();
        b.station = "s";
        b.port = "p";
        b.uid = uid;
        b.firmwareFile = "f";
        b.firmwareSha256 = "aa";
        b.id = store->BeginBoard(b);
        b.result = BoardResult::Pass;
        b.writes = {{address, 2, "bb"}};
        store->FinishBoard(b);
        return b.id;
    };
    const std::int64_t first = board("AA01", 0x0800FC00);
    std::int64_t between = 0;
    for (int i = 0; i < 100; ++i)
        between = board("BB02", 0x0800FD00);
    board("AA01", 0x0800FE00);
    // Another role reads the store; a row of the boards between fails its statement.
    auto owner = detail::OpenPostgres(url);
    owner->Script(
        "DO $$ BEGIN CREATE ROLE sparse_reader LOGIN; EXCEPTION WHEN duplicate_object THEN "
        "NULL; END $$;"
        "GRANT ALL ON ALL TABLES IN SCHEMA public TO sparse_reader;"
        "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO sparse_reader;"
        "ALTER ROLE sparse_reader SET enable_seqscan = off;"
        "CREATE FUNCTION shown(board BIGINT) RETURNS BOOLEAN LANGUAGE plpgsql AS $f$ BEGIN IF "
        "board > " +
        std::to_string(first) + " AND board <= " + std::to_string(between) +
        " THEN RAISE EXCEPTION 'read the writes of board %', board; END IF; RETURN TRUE; END "
        "$f$;"
        "ALTER TABLE board_write ENABLE ROW LEVEL SECURITY;"
        "CREATE POLICY only_asked ON board_write USING (shown(board_id));");
    std::string readerUrl = url.target;
    readerUrl.replace(readerUrl.find("kelbri@"), 7, "sparse_reader@");
    auto reader = OpenStore(StoreUrl::Parse(readerUrl));
    std::vector<BoardRecord> records;
    ASSERT_NO_THROW(records = reader->Records({.uid = std::string("AA01")}));
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0].writes.size(), 1u);
    EXPECT_EQ(records[0].writes[0].address, 0x0800FC00u);
    ASSERT_EQ(records[1].writes.size(), 1u);
    EXPECT_EQ(records[1].writes[0].address, 0x0800FE00u);
    // The guard itself bites: a read of every record reaches the boards between.
    EXPECT_THROW(reader->Records({}), StoreError);
}

TEST(StoreRestartTest, ServerRestartIsLostThenRetriedWithoutLosingTheRecord)
{
    auto& server = kelbri_test::SharedPgServer();
    StoreUrl url = StoreUrl::Parse(server.CreateDatabase("restart" + std::to_string(getpid())));
    auto store = OpenStore(url);
    store->EnsurePool("default", 1, std::nullopt);
    BoardRecord b;
    b.startedMs = NowMs();
    b.station = "s1";
    b.port = "p";
    b.uid = "RESTART";
    b.firmwareFile = "f";
    b.firmwareSha256 = "aa";
    b.id = store->BeginBoard(b);
    b.result = BoardResult::Pass;

    server.Stop();
    try {
        store->FinishBoard(b);
        ADD_FAILURE() << "written to a stopped server";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Lost) << e.what();
    }
    // The server comes back while the record is being retried: the waits are the test's own,
    // on a clock that moves only when a wait is asked for.
    auto now = std::chrono::steady_clock::now();
    std::vector<std::chrono::milliseconds> waits;
    bool comesBack = true;
    RetryClock clock{[&] { return now; },
                     [&](std::chrono::milliseconds d) {
                         waits.push_back(d);
                         if (comesBack && waits.size() == 2)
                             server.Start();
                         now += d;
                         return true;
                     }};
    RetryFor(
        std::chrono::seconds(30), [&] { store->FinishBoard(b); }, [&] { store->Reconnect(); },
        clock);
    EXPECT_GE(waits.size(), 2u);
    auto records = store->Records({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, BoardResult::Pass);
    EXPECT_EQ(store->Reserve("default", "RESTART", "s1", false).number, 1u);

    // No server for the whole budget: the backoff doubles up to 2 s, the waits end exactly at the
    // budget, and the last error comes out.
    server.Stop();
    waits.clear();
    comesBack = false;
    EXPECT_THROW(RetryFor(
                     std::chrono::seconds(30), [&] { store->FinishBoard(b); },
                     [&] { store->Reconnect(); }, clock),
                 StoreError);
    ASSERT_GE(waits.size(), 5u);
    EXPECT_EQ(waits[0], std::chrono::milliseconds(100));
    EXPECT_EQ(waits[4], std::chrono::milliseconds(1600));
    EXPECT_EQ(waits[5], std::chrono::milliseconds(2000));
    std::chrono::milliseconds total{};
    for (auto w : waits)
        total += w;
    EXPECT_EQ(total, std::chrono::seconds(30));

    // A wait that gives up (a stop) ends the retry at once.
    waits.clear();
    RetryClock stopping{[&] { return now; },
                        [&](std::chrono::milliseconds d) {
                            waits.push_back(d);
                            return false;
                        }};
    EXPECT_THROW(RetryFor(
                     std::chrono::seconds(30), [&] { store->FinishBoard(b); },
                     [&] { store->Reconnect(); }, stopping),
                 StoreError);
    EXPECT_EQ(waits.size(), 1u);
    server.Start();
}

class PgEnvironment : public testing::Environment {
public:
    void TearDown() override { kelbri_test::ReleaseSharedPgServer(); }
};

}  // namespace
}  // namespace production::store

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new production::store::PgEnvironment);
    return RUN_ALL_TESTS();
}
