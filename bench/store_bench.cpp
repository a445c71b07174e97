// The record store's cases of kelbri-bench.
//
// store-per-board: what the runner asks of the store for one board (its unfinished record, a
// serial number reserved, the number used, the record completed), over SQLite in a file on disk
// and PostgreSQL over a local socket; the median of 200 boards, held to 10 ms.
//
// records-stats: `kelbri-cli records stats` over 1,000,000 records (4 stations, 3 firmware
// images, reworked boards, skips, failures of two kinds), from 2,000 boards the runner's records
// wrote and copies of them; SQLite and PostgreSQL; the best of 3, held to 1 s.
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
#include <memory>
#include <string>
#include <vector>

#include "production/production.h"
#include "production/store/database.h"
#include "production/store/record_store.h"
#include "support/child_process.h"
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
        report.outcome = production::BoardResult::Pass;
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

// Records as the runner writes them, through its own records (StoreRecords): each board's
// unfinished record, then its result; 4 stations, 3 firmware images, reworked boards (a unique ID
// seen again), skips, failures of two kinds.
void WriteAsTheRunner(const std::string& url, int boards)
{
    std::vector<std::unique_ptr<production::StoreRecords>> stations;
    for (int s = 0; s < 4; ++s) {
        production::StoreRecords::Settings settings;
        settings.url = url;
        settings.station = "station-" + std::to_string(s);
        stations.push_back(std::make_unique<production::StoreRecords>(settings));
    }
    const char* const kFirmware[] = {"aa11", "bb22", "cc33"};
    for (int i = 0; i < boards; ++i) {
        production::Job job;
        job.file = "fw.hex";
        job.sha256 = kFirmware[i % 3];
        production::BoardReport report;
        report.port = "ttyUSB" + std::to_string(i % 8);
        report.uid = "UID" + std::to_string(i % (boards * 9 / 10));
        report.started = std::chrono::system_clock::now();
        report.seconds = 3.0 + (i * 7919 % 1000) / 1000.0;
        production::StoreRecords& records = *stations[static_cast<std::size_t>(i % 4)];
        if (i % 50 == 2) {
            report.outcome = production::BoardResult::Skip;  // skipped before anything is begun
        } else {
            records.Begin(report, job);
            report.outcome =
                i % 50 < 2 ? production::BoardResult::Fail : production::BoardResult::Pass;
            if (i % 50 < 2) {
                report.step = i % 50 == 0 ? "verify" : "erase";
                report.failure = report.step + " at 0x08000400: wrote 01, read 00";
            }
        }
        report.finished = std::chrono::system_clock::now();
        records.Record(report, job);
    }
}

// A line's later days: copies of the runner's records, each copy other boards (the unique IDs
// marked with the copy's number) a day on, each record's first attempt as the runner set it.
void Multiply(const std::string& url, int copies)
{
    auto parsed = store::StoreUrl::Parse(url);
    auto db = parsed.engine == store::StoreUrl::Sqlite ? store::detail::OpenSqlite(parsed)
                                                       : store::detail::OpenPostgres(parsed);
    const std::string copy =
        "INSERT INTO board (started_ms, ended_ms, station, port, uid, firmware_file, "
        "firmware_sha256, result, failure_kind, failure_message, duration_s, first_attempt) "
        "SELECT started_ms + k * 86400000, ended_ms + k * 86400000, station, port, "
        "uid || '-' || k, firmware_file, firmware_sha256, result, failure_kind, "
        "failure_message, duration_s, first_attempt FROM board, ";
    const std::string n = std::to_string(copies);
    if (parsed.engine == store::StoreUrl::Sqlite)
        db->Script(
            "BEGIN; WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c "
            "WHERE k < " +
            n + ") " + copy + "c; COMMIT;");
    else
        db->Script(copy + "generate_series(CAST(1 AS BIGINT), " + n + ") AS c(k); ANALYZE board;");
}

// `kelbri-cli records stats` on the store, as a user runs it: the best of `repeats`.
double StatsCommandBest(const std::string& url, int repeats, std::size_t* groups)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        auto start = Clock::now();
        ChildProcess run(KELBRI_CLI_EXE, {"--json", "records", "stats", "--db", url},
                         {{}, false, ChildProcess::Stream::Pipe, ChildProcess::Stream::Null});
        const int status = run.Wait(std::chrono::seconds(120));
        const double ms = Ms(Clock::now() - start);
        if (status != 0) {
            std::fprintf(stderr, "records stats exited with %d\n", status);
            return 1e9;
        }
        std::size_t lines = 0;
        for (char c : run.out)
            lines += c == '\n';
        *groups = lines - 1;  // the result line
        best = std::min(best, ms);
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
                const int seed = 2000;
                WriteAsTheRunner(url, seed);
                Multiply(url, count / seed - 1);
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
                const int seed = 2000;
                auto start = Clock::now();
                WriteAsTheRunner(url, seed);
                Multiply(url, count / seed - 1);
                double fill = Ms(Clock::now() - start) / 1000;
                std::size_t groups = 0;
                double ms = StatsCommandBest(url, 3, &groups);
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
