// The record store's cases of kelbri-bench.
//
// store-per-board: what the runner asks of the store for one board (its unfinished record, a
// serial number reserved, the number used, the record completed), over SQLite in a file on disk
// and PostgreSQL over a local socket; the median of 200 boards, held to 10 ms.
//
// records-stats: `records stats` over 1,000,000 records (4 stations, 3 firmware images, reworked
// boards, failures of several kinds), SQLite and PostgreSQL; the best of 3, held to 1 s.
//
// records-csv: `kelbri-cli records --csv` over the same million records, as a process: its peak
// memory held to 100 MB and its first record's line to 0.1 s from its start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "production/production.h"
#include "production/store/database.h"
#include "production/store/record_store.h"
#include "support/pg_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace store = production::store;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double PerBoardMedian(const std::string& url, int boards)
{
    production::StoreRecords::Settings settings;
    settings.url = url;
    settings.station = "bench";
    production::StoreRecords records(settings);
    records.UsePool(1, std::nullopt);
    production::Job job;
    job.file = "image.hex";
    job.sha256 = std::string(64, 'a');
    std::vector<double> times;
    for (int i = 0; i < boards; ++i) {
        production::BoardReport report;
        report.port = "ttyUSB0";
        report.uid = "4B454C1020304050607" + std::to_string(10000 + i);
        report.started = std::chrono::system_clock::now();
        auto start = Clock::now();
        records.Begin(report, job);
        auto serial = records.Reserve(report.uid);
        report.serial = serial.number;
        report.outcome = production::Outcome::Pass;
        report.seconds = 3.2;
        report.writes.push_back({0x0800FC00, 6, std::string(64, 'b')});
        report.finished = std::chrono::system_clock::now();
        records.Used(serial.number);
        records.Record(report, job);
        times.push_back(Ms(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A million records made by the engine itself, as a line would have left them.
void Fill(const std::string& url, int count)
{
    auto parsed = store::StoreUrl::Parse(url);
    store::OpenStore(parsed);  // the schema
    auto db = parsed.engine == store::StoreUrl::Sqlite ? store::detail::OpenSqlite(parsed)
                                                       : store::detail::OpenPostgres(parsed);
    const std::string n = std::to_string(count);
    const std::string columns =
        "INSERT INTO board (started_ms, ended_ms, station, port, uid, firmware_file, "
        "firmware_sha256, result, failure_kind, duration_s, first_attempt) ";
    // i % 50: 0 a verify failure, 1 an erase failure, 2 a skip; uids repeat for the reworked.
    const std::string values =
        "SELECT 1700000000000 + i * 1000, 1700000000000 + i * 1000 + 3000, "
        "'station-' || (i % 4), 'ttyUSB' || (i % 8), 'UID' || (i % 900000), 'fw.hex', "
        "CASE i % 3 WHEN 0 THEN 'aa11' WHEN 1 THEN 'bb22' ELSE 'cc33' END, "
        "CASE i % 50 WHEN 0 THEN 'fail' WHEN 1 THEN 'fail' WHEN 2 THEN 'skip' ELSE 'pass' END, "
        "CASE i % 50 WHEN 0 THEN 'verify' WHEN 1 THEN 'erase' END, "
        "3.0 + (i * 7919 % 1000) / 1000.0, "
        // A board's first attempt is its first record (its station and firmware go with i).
        "CASE WHEN i % 50 = 2 OR i > 900000 THEN 0 ELSE 1 END ";
    if (parsed.engine == store::StoreUrl::Sqlite)
        db->Script(
            "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
            ") " + columns + values + "FROM s; COMMIT;");
    else
        db->Script(columns + values + "FROM generate_series(CAST(1 AS BIGINT), " + n +
                   ") AS s(i); ANALYZE board;");
}

double StatsBest(const std::string& url, int repeats, std::size_t* groups)
{
    auto s = store::OpenStore(store::StoreUrl::Parse(url));
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        auto start = Clock::now();
        *groups = s->Stats({}).size();
        best = std::min(best, Ms(Clock::now() - start));
    }
    return best;
}

struct CsvRun {
    double firstMs = 0;  // from the start to the first record's line
    double totalMs = 0;
    double peakMb = 0;
    long lines = 0;
    int status = 0;
};

CsvRun RecordsCsv(const std::string& url)
{
    CsvRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {KELBRI_CLI_EXE, "records", "--csv", "--db", url};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        run.status = -1;
        return run;
    }
    char buffer[1 << 16];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == '\n' && ++run.lines == 2)
                run.firstMs = Ms(Clock::now() - start);
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.totalMs = Ms(Clock::now() - start);
    run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024;  // kilobytes on Linux
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

// The store's cases, when the arguments name one; -1 otherwise.
int StoreMain(int argc, char** argv)
{
    bool check = false;
    std::string which;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check")
            check = true;
        else if (arg == "store-per-board" || arg == "records-stats" || arg == "records-csv")
            which = arg;
        else
            return -1;
    }
    if (which.empty())
        return -1;
    // On a disk, not in memory: the SQLite figure includes its flush to the disk.
    const char* base = std::filesystem::exists("/var/tmp") ? "/var/tmp" : "/tmp";
    std::string folder = std::string(base) + "/kelbri-bench-store-XXXXXX";
    if (!mkdtemp(folder.data()))
        return 2;
    bool met = true;
    {
        kelbri_test::PgServer server(/*durable=*/true);
        static int databases = 0;
        auto pg = [&] { return server.CreateDatabase("bench" + std::to_string(databases++)); };
        if (which == "store-per-board") {
            for (const auto& [engine, url] : std::vector<std::pair<const char*, std::string>>{
                     {"sqlite", "sqlite:" + folder + "/line.db"}, {"postgresql", pg()}}) {
                double ms = PerBoardMedian(url, 200);
                met = met && ms <= 10;
                std::printf("store-per-board %s median-ms=%.3f target=10\n", engine, ms);
                std::fflush(stdout);
            }
        } else if (which == "records-csv") {
            const int count = 1'000'000;
            for (const auto& [engine, url] : std::vector<std::pair<const char*, std::string>>{
                     {"sqlite", "sqlite:" + folder + "/million.db"}, {"postgresql", pg()}}) {
                Fill(url, count);
                CsvRun run = RecordsCsv(url);
                met = met && run.status == 0 && run.lines == count + 1 && run.peakMb <= 100 &&
                      run.firstMs <= 100;
                std::printf(
                    "records-csv %s records=%d lines=%ld status=%d peak-mb=%.1f target=100 "
                    "first-line-ms=%.1f target=100 (whole run %.1f s)\n",
                    engine, count, run.lines, run.status, run.peakMb, run.firstMs,
                    run.totalMs / 1000);
                std::fflush(stdout);
            }
        } else {
            const int count = 1'000'000;
            for (const auto& [engine, url] : std::vector<std::pair<const char*, std::string>>{
                     {"sqlite", "sqlite:" + folder + "/million.db"}, {"postgresql", pg()}}) {
                auto start = Clock::now();
                Fill(url, count);
                double fill = Ms(Clock::now() - start) / 1000;
                std::size_t groups = 0;
                double ms = StatsBest(url, 3, &groups);
                met = met && ms <= 1000;
                std::printf(
                    "records-stats %s records=%d groups=%zu ms=%.1f target=1000 "
                    "(filled in %.1f s)\n",
                    engine, count, groups, ms, fill);
                std::fflush(stdout);
            }
        }
    }
    std::filesystem::remove_all(folder);
    return check && !met ? 1 : 0;
}
