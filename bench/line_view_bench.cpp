// The line page's case of kelbri-bench.
//
// line-view: a store of 1,000,000 records (four stations over the last 30 days, failures of
// several kinds), on SQLite and on PostgreSQL. The page's data is timed as the server makes it:
// its first state from a cold start, each later refresh, and the requests that read the store
// (the latest records of a station, a filter that matches nothing, a board's history by unique
// ID and by serial); each held to 200 ms. Then `kelbri-cli serve` runs as a program while four
// stations write their live rows and records, first with no follower and then with twenty that
// follow its event stream; the server's processor time over 20 s is held to 5 % of one core.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineview/lineview.h"
#include "production/store/database.h"
#include "production/store/record_store.h"
#include "support/child_process.h"
#include "support/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = production::store;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One record every 2.6 s over the last 30 days, ending now; i % 40: 0 a verify failure at one of
// 16 addresses, 1 an erase failure; every 20th board a rework of the one before.
void Fill(const std::string& url, int count, std::int64_t nowMs)
{
    // The store is opened through OpenStore once and let go before the raw connection is made: the
    // INSERT below needs the board table, and no statement here creates it.
    auto parsed = store::StoreUrl::Parse(url);
    store::OpenStore(parsed);
    auto db = parsed.engine == store::StoreUrl::Sqlite ? store::detail::OpenSqlite(parsed)
                                                       : store::detail::OpenPostgres(parsed);
    const std::string n = std::to_string(count);
    // Widened to 64 bits before the multiplication: 1,000,000 * 2600 is 2,600,000,000, more than a
    // 32-bit int holds. Record i starts i * 2600 ms after this point, so the last one starts at
    // nowMs.
    const std::string start = std::to_string(nowMs - std::int64_t(count) * 2600);
    const std::string columns =
        "INSERT INTO board (started_ms, ended_ms, station, port, uid, firmware_file, "
        "firmware_sha256, result, failure_kind, failure_address, failure_message, duration_s, "
        "serial, first_attempt) ";
    // Board 20 is written as UID19 with first_attempt 0, so UID19 has two records and no record
    // carries UID20. The serial is i itself, so it stays unique even for a rework. As i also picks
    // the station, verify failures fall to station-0 and erase failures to station-1.
    const std::string values =
        "SELECT " + start + " + i * 2600, " + start +
        " + i * 2600 + 3000, "
        "'station-' || (i % 4), 'ttyUSB' || (i % 8), 'UID' || (i - CASE WHEN i % 20 = 0 THEN 1 "
        "ELSE 0 END), 'fw.hex', 'aa11', "
        "CASE i % 40 WHEN 0 THEN 'fail' WHEN 1 THEN 'fail' ELSE 'pass' END, "
        "CASE i % 40 WHEN 0 THEN 'verify' WHEN 1 THEN 'erase' END, "
        "CASE i % 40 WHEN 0 THEN 134217728 + (i % 16) * 256 END, "
        "CASE i % 40 WHEN 0 THEN 'verify at an address: wrote 79, read 78' END, "
        "3.0, i, CASE WHEN i % 20 = 0 THEN 0 ELSE 1 END ";
    // Both forms count i from 1 to n in one statement. PostgreSQL needs the BIGINT cast because i
    // * 2600 would overflow its 32-bit integer, and ANALYZE gives its planner statistics for the
    // new rows; SQLite integers are already 64 bits wide.
    if (parsed.engine == store::StoreUrl::Sqlite)
        db->Script(
            "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE "
            "i < " +
            n + ") " + columns + values + "FROM s; COMMIT;");
    else
        db->Script(columns + values + "FROM generate_series(CAST(1 AS BIGINT), " + n +
                   ") AS s(i); ANALYZE board;");
}

// The processor time of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')'. Skipping two characters makes field 3 the first one read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 at 100 ticks a second
    // give 2.0 s.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(f);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Four stations: live rows as a run changes them, and a board every 2 s each.
class Stations {
public:
    explicit Stations(const std::string& url)
    {
        // Each thread takes its own copy of url and s, since both may be gone while it still runs,
        // and opens its own store.
        for (int s = 0; s < 4; ++s)
            threads_.emplace_back([this, url, s] {
                auto db = store::OpenStore(store::StoreUrl::Parse(url));
                store::LiveStation live{
                    "station-" + std::to_string(s), store::NowMs(), 0, true, "fw.hex", "aa11", ""};
                // stop_ is looked at once a beat, so the destructor may wait for a beat's writes
                // and its 300 ms sleep.
                for (int beat = 0; !stop_; ++beat) {
                    live.heartbeatMs = store::NowMs();
                    // The percentage differs from one beat to the next, so each PutLive brings a
                    // changed row: beat 14 gives 98, beat 15 gives 5.
                    live.ports = "[{\"port\":\"ttyUSB0\",\"state\":\"writing\",\"percent\":" +
                                 std::to_string(beat * 7 % 100) + "}]";
                    db->PutLive(live);
                    // Seven beats of 300 ms make 2.1 s, plus the time of the writes; beat 0 writes
                    // a board at once.
                    if (beat % 7 == 0) {
                        store::BoardRecord b;
                        b.startedMs = store::NowMs();
                        b.station = live.station;
                        b.port = "ttyUSB0";
                        b.uid = "LIVE" + std::to_string(s) + "-" + std::to_string(beat);
                        b.firmwareFile = "fw.hex";
                        b.firmwareSha256 = "aa11";
                        // The ID must be in b before FinishBoard, which is handed nothing else
                        // that ties it to the record begun.
                        b.id = db->BeginBoard(b);
                        b.result = store::BoardResult::Pass;
                        db->FinishBoard(b);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a run's pace
                }
            });
    }
    ~Stations()
    {
        // Set before the joins, or they would never return; a thread destroyed unjoined would end
        // the program.
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Returns the server's processor time as a percentage of one core. The stations and followers run
// in the bench's own process, so their work is not counted.
double ServerLoad(const std::string& url, int followers, int seconds)
{
    ChildProcess serve(KELBRI_CLI_EXE, {"serve", "--db", url, "--listen", "127.0.0.1:0"});
    const std::string line = serve.Line(std::chrono::seconds(60));
    // Port 0 lets the system choose a free port, so the real one is read from after the last colon
    // of the server's first line.
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    Stations stations(url);
    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < followers; ++i)
        clients.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            // Returning false ends the request, but this runs only when data arrives; a quiet
            // stream ends with the server or the 10 s read timeout.
            c.Get("/events", [&](const char* data, std::size_t n) {
                events += std::string_view(data, n).find("event: state") != std::string_view::npos;
                return !stop.load();
            });
        });
    // Settled first: the followers connected and the first states sent.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long eventsBefore = events;
    const double before = CpuSeconds(serve.pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = CpuSeconds(serve.pid) - before;
    // The time really passed is used, as a sleep may overrun: 1 s of processor time over 20 s is 5
    // %.
    const double wall = Ms(Clock::now() - start) / 1000;
    const long got = events - eventsBefore;
    stop = true;
    serve.Terminate(std::chrono::seconds(10));
    // The followers hold references to this function's locals, so they must be joined before it
    // returns.
    for (auto& t : clients)
        t.join();
    std::printf(
        "line-view serve followers=%d cpu-percent=%.2f states-sent=%ld (%.1f per "
        "follower per second)\n",
        followers, 100 * cpu / wall, got, followers ? double(got) / followers / wall : 0.0);
    std::fflush(stdout);
    return 100 * cpu / wall;
}

}  // namespace

// Returns -1 when the arguments are not for this case, 2 when no folder could be made, 1 for a
// missed target under --check, otherwise 0.
int LineViewMain(int argc, char** argv)
{
    bool check = false, found = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check")
            check = true;
        else if (arg == "line-view")
            found = true;
        else
            return -1;
    }
    if (!found)
        return -1;
    const char* base = std::filesystem::exists("/var/tmp") ? "/var/tmp" : "/tmp";
    std::string folder = std::string(base) + "/kelbri-bench-line-XXXXXX";
    // mkdtemp replaces the X's in place, so folder holds the real name from here on.
    if (!mkdtemp(folder.data()))
        return 2;
    bool met = true;
    {
        // The inner block closes the stores and the server before the folder is removed.
        kelbri_test::PgServer server(/*durable=*/true);
        const int count = 1'000'000;
        for (const auto& [engine, url] : std::vector<std::pair<const char*, std::string>>{
                 {"sqlite", "sqlite:" + folder + "/million.db"},
                 {"postgresql", server.CreateDatabase("lineview")}}) {
            const std::int64_t now = store::NowMs();
            auto filled = Clock::now();
            Fill(url, count, now);
            const double fill = Ms(Clock::now() - filled) / 1000;
            auto s = store::OpenStore(store::StoreUrl::Parse(url));
            // Takes the best of three rounds and passes the round number to the step; one miss
            // leaves met false for good.
            auto timed = [&](const char* what, const auto& step) {
                double best = 1e9;
                for (int r = 0; r < 3; ++r) {
                    auto t0 = Clock::now();
                    step(r);
                    best = std::min(best, Ms(Clock::now() - t0));
                }
                met = met && best <= 200;
                std::printf("line-view %s %s records=%d ms=%.1f target=200\n", engine, what, count,
                            best);
                std::fflush(stdout);
            };
            std::size_t bytes = 0;
            // A new LineData each round keeps the state cold, while the open store is shared by
            // the rounds.
            timed("first-state", [&](int) {
                lineview::LineData data(*s, std::chrono::hours(8));
                data.Refresh(store::NowMs());
                bytes = data.State().dump().size();
            });
            lineview::LineData warm(*s, std::chrono::hours(8));
            // The first refresh is done untimed, so that the rounds below measure only later ones.
            warm.Refresh(store::NowMs());
            timed("refresh", [&](int) {
                warm.Refresh(store::NowMs());
                bytes = warm.State().dump().size();
            });
            auto records = [&](store::RecordFilter f) {
                f.limit = 50;
                std::size_t n = 0;
                s->ForEachRecord(f, std::nullopt, [&](const store::BoardRecord&) { ++n; });
                return n;
            };
            // One in ten of station-1's records is a failure, so the limit of 50 is reached among
            // 25,000 matches.
            timed("station-latest", [&](int) {
                store::RecordFilter f;
                f.station = "station-1";
                f.result = store::BoardResult::Fail;
                records(f);
            });
            // With no match the limit of 50 can never end the search early.
            timed("filter-matching-nothing", [&](int) {
                store::RecordFilter f;
                f.station = "nobody";
                records(f);
            });
            timed("firmware-matching-nothing", [&](int) {
                store::RecordFilter f;
                f.firmwarePrefix = "ffff";
                records(f);
            });
            timed("board-by-uid", [&](int r) {
                store::RecordFilter f;
                f.uid = "UID" + std::to_string(500000 + r);
                records(f);
            });
            timed("board-by-serial", [&](int r) {
                store::RecordFilter f;
                f.serial = 700000 + r;
                records(f);
            });
            std::printf("line-view %s state-bytes=%zu (filled in %.1f s)\n", engine, bytes, fill);
            std::printf("line-view %s serve:\n", engine);
            // Only printed, for comparison; the load with twenty followers decides the target.
            ServerLoad(url, 0, 20);
            const double load = ServerLoad(url, 20, 20);
            met = met && load < 5;
            std::printf("line-view %s serve target: under 5 %% of one core with 20 followers\n",
                        engine);
        }
    }
    std::filesystem::remove_all(folder);
    return check && !met ? 1 : 0;
}
