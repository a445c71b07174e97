// The production cases of kelbri-bench.
//
// gang-write-verify N: N kelbri-vchip processes, and one `kelbri-cli program` run that erases,
// writes and verifies 64 KiB on each at 115200 over N ports. Held to 1.10 times the one-board
// run for N = 4 and 1.25 times for N = 8 (1.25 for any larger N too). The boards are recorded
// in an SQLite store of the run's own, or with --pg in a PostgreSQL server started for it.
//
// pane-gang N: the window's production pane (offscreen) on N kelbri-vchip processes, 64 KiB each
// at 115200, from Start to the last PASS, against the command line's gang run on N chips. Held to
// 1.05 times the command line, with the UI thread below 10 % of one core.
//
// loop-overhead: `program --loop` on one virtual chip whose boards are swapped the moment each
// passes; the time from the swap to the next result, less that board's own duration, is what the
// loop adds between boards (removal, arrival, connection). Held to 0.5 s (reset mode none).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "vchip/vchip.h"
#ifdef KELBRI_BENCH_PG
#include "support/pg_server.h"
#endif

#ifdef KELBRI_BENCH_PANEL
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <time.h>

#include "app/output_view.h"
#include "app/production_pane.h"
#include "app/program_view.h"
#include "app/result_view.h"
#include "images/images.h"
#include "serial/port_discovery.h"
#include "support/owners/scripted_owner.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kImageBytes = 64 * 1024;

// A program with its standard output on a pipe and its standard error silenced.
class Child : public ChildProcess {
public:
    Child(const std::string& exe, const std::vector<std::string>& args)
        : ChildProcess(exe, args, {{}, false, Stream::Pipe, Stream::Null})
    {
    }
    int Wait() { return ChildProcess::Wait(120s); }
};

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

// Seconds for one `program` run over `boards` chips, each checked afterwards.
double GangRun(const std::string& folder, int boards, const std::string& db)
{
    const std::string image = folder + "/image.bin";
    std::vector<std::uint8_t> bytes = Pattern(kImageBytes);
    WriteFile(image, bytes);
    std::vector<std::unique_ptr<Child>> chips;
    std::vector<std::string> args = {"program", image, "--db", db};
    for (int i = 0; i < boards; ++i) {
        std::string dump = folder + "/chip" + std::to_string(i) + ".bin";
        chips.push_back(std::make_unique<Child>(
            KELBRI_VCHIP_EXE, std::vector<std::string>{"--no-announce", "--dump", dump}));
        std::string port = chips.back()->Line(5s);
        if (port.empty())
            Fail("a virtual chip did not start");
        args.push_back("--port");
        args.push_back(port);
    }
    auto start = Clock::now();
    Child run(KELBRI_CLI_EXE, args);
    int passes = 0;
    for (std::string line; !(line = run.Line(120s)).empty();)
        passes += line.rfind("PASS ", 0) == 0;
    int code = run.Wait();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0 || passes != boards)
        Fail("gang-write-verify " + std::to_string(boards) + ": exit " + std::to_string(code) +
             ", " + std::to_string(passes) + " passed");
    for (int i = 0; i < boards; ++i) {
        kill(chips[std::size_t(i)]->pid, SIGTERM);
        chips[std::size_t(i)]->Wait();
        std::ifstream in(folder + "/chip" + std::to_string(i) + ".bin", std::ios::binary);
        std::vector<std::uint8_t> flash((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        if (flash.size() < kImageBytes || !std::equal(bytes.begin(), bytes.end(), flash.begin()))
            Fail("gang-write-verify: chip " + std::to_string(i) + " does not hold the image");
    }
    return seconds;
}

double GangTarget(int boards)
{
    return boards <= 4 ? 1.10 : 1.25;
}

// The mean overhead between boards, in seconds, over `boards` swaps.
double LoopOverhead(const std::string& folder, int boards)
{
    const std::string image = folder + "/small.bin";
    WriteFile(image, Pattern(4096));
    vchip::VirtualChip chip;
    Child run(KELBRI_CLI_EXE, {"--json", "program", image, "--port", chip.SlavePath(), "--loop",
                               "--db", "sqlite:" + folder + "/loop.db"});
    double total = 0;
    Clock::time_point swapped{};
    for (int board = 0; board <= boards;) {
        std::string line = run.Line(30s);
        if (line.empty())
            Fail("loop-overhead: no result from the loop");
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "board")
            continue;
        auto now = Clock::now();
        if (event.value("result", "") != "pass")
            Fail("loop-overhead: " + line);
        if (board > 0)
            total +=
                std::chrono::duration<double>(now - swapped).count() - event.value("duration", 0.0);
        ++board;
        // The next board: another unique ID, in its boot loader at once.
        vchip::UniqueId id = chip.GetUniqueId();
        id.back() = static_cast<std::uint8_t>(board);
        chip.SetUniqueId(id);
        swapped = Clock::now();
        chip.PulseReset(true);
    }
    kill(run.pid, SIGINT);
    run.Wait();
    return total / boards;
}

// The best and the worst of `repeat` runs of `run`.
struct Spread {
    double best = 0;
    double worst = 0;
};

template <class Run>
Spread Repeat(int repeat, Run run)
{
    Spread spread;
    for (int i = 0; i < repeat; ++i) {
        const double seconds = run();
        spread.best = i == 0 ? seconds : std::min(spread.best, seconds);
        spread.worst = std::max(spread.worst, seconds);
    }
    return spread;
}

#ifdef KELBRI_BENCH_PANEL
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Seconds from Start to the last PASS of the pane over `boards` chips; `uiShare` gets the UI
// thread's processor time over that span, as a share of one core.
double PaneRun(const std::string& folder, int boards, double& uiShare)
{
    static int argc = 1;
    static char name[] = "kelbri-bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* application = new QApplication(argc, argv);
    (void)application;

    namespace fs = std::filesystem;
    static int runs = 0;
    const fs::path root = folder + "/pane" + std::to_string(++runs);
    PortDiscoveryRoots roots{(root / "tty").string(), (root / "dev").string(),
                             (root / "vchips").string()};
    fs::create_directories(roots.ttyClass);
    fs::create_directories(roots.devDir);
    fs::create_directories(roots.announcementFolder);
    std::vector<std::uint8_t> bytes = Pattern(kImageBytes);
    const std::string image = (root / "image.hex").string();
    {
        std::vector<std::uint8_t> area(bytes);
        area.resize(0x10000, 0xFF);
        std::ofstream out(image, std::ios::binary);
        for (std::uint8_t unit : EncodeHexFile(FlashArea(area.data(), 0x10000)))
            out.put(static_cast<char>(unit));
    }
    std::vector<std::unique_ptr<Child>> chips;
    for (int i = 0; i < boards; ++i) {
        char uid[32];
        std::snprintf(uid, sizeof uid, "4B454C4252490000000000%02X", i);
        chips.push_back(std::make_unique<Child>(
            KELBRI_VCHIP_EXE, std::vector<std::string>{"--no-announce", "--uid", uid}));
        std::string port = chips.back()->Line(5s);
        if (port.empty())
            Fail("a virtual chip did not start");
        const fs::path tty = fs::path(roots.ttyClass) / ("ttyUSB" + std::to_string(i));
        fs::create_directories(tty / "device/driver");
        fs::create_symlink(port, fs::path(roots.devDir) / ("ttyUSB" + std::to_string(i)));
    }
    SetPortDiscoveryRoots(roots);

    double seconds = -1;
    {
        ui::ScriptedOwner owner;
        CKELBRIView results;
        CDlgOutputView log;
        CDlgProgramView panel(owner, &results, &log);
        results.OnInitialUpdate();
        log.OnInitialUpdate();
        panel.OnInitialUpdate();
        auto* rates = panel.GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
        rates->setCurrentIndex(-1);
        rates->setEditText(QStringLiteral("115200"));
        panel.fileField->SetText(QString::fromStdString(image));
        // The command line's job: the image, verified; the option bytes left alone.
        panel.GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(false);
        panel.GetDlgItem<QCheckBox>(CDlgProgramView::IDC_RUN_AFTER)->setChecked(false);
        CProductionPane pane(&panel, owner);
        pane.StoreField()->setText(QString::fromStdString("sqlite:" + root.string() + "/pane.db"));
        for (QCheckBox* box : pane.PortBoxes())
            box->setChecked(true);
        const double cpu = ThreadSeconds();
        QElapsedTimer wall;
        wall.start();
        if (!pane.Start())
            Fail("pane-gang: the pane did not start");
        QEventLoop wait;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (pane.RunTotals().passed + pane.RunTotals().failed >= boards ||
                wall.elapsed() > 120000)
                wait.quit();
        });
        poll.start(20);
        wait.exec();
        const double took = double(wall.nsecsElapsed()) / 1e9;
        uiShare = (ThreadSeconds() - cpu) / took;
        if (pane.RunTotals().passed == boards)
            seconds = took;
        QEventLoop end;
        QObject::connect(&pane, &CProductionPane::runEnded, &end, &QEventLoop::quit);
        pane.Stop();
        if (pane.Running())
            end.exec();
    }
    ResetPortDiscoveryRoots();
    for (auto& chip : chips) {
        kill(chip->pid, SIGTERM);
        chip->Wait();
    }
    if (seconds < 0)
        Fail("pane-gang " + std::to_string(boards) + ": not every board passed");
    return seconds;
}
#endif

}  // namespace

// The production cases, when the arguments name one; -1 otherwise. --repeat N runs each N times
// (3 by default, as the transfer cases), and the best run is held to the target.
int GangMain(int argc, char** argv)
{
    bool check = false;
    bool pg = false;
    int repeat = 3;
    std::string which;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
#ifdef KELBRI_BENCH_PG
        } else if (arg == "--pg") {
            pg = true;
#endif
        } else if (arg == "--repeat" || arg.rfind("--repeat=", 0) == 0) {
            std::string value = arg == "--repeat" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(9);
            repeat = std::atoi(value.c_str());
            if (repeat < 1 || repeat > 1000)
                Fail("--repeat takes 1 to 1000, not " + value);
        } else if (arg == "gang-write-verify" || arg == "loop-overhead" || arg == "pane-gang") {
            which = arg;
        } else if (!which.empty() && std::atoi(arg.c_str()) > 0) {
            sizes.push_back(std::atoi(arg.c_str()));
        } else {
            return -1;
        }
    }
    if (which.empty())
        return -1;

    char pattern[] = "/tmp/kelbri-bench-gang-XXXXXX";
    if (!mkdtemp(pattern))
        Fail("no scratch folder");
    const std::string folder = pattern;
    bool met = true;
    if (which == "pane-gang") {
#ifdef KELBRI_BENCH_PANEL
        const int n = sizes.empty() ? 8 : sizes.front();
        // Both record every board in a SQLite store of their own.
        const std::string db = "sqlite:" + folder + "/records.db";
        Spread cli = Repeat(repeat, [&] { return GangRun(folder, n, db); });
        double ui = 0, worstUi = 0;
        Spread pane = Repeat(repeat, [&] {
            const double seconds = PaneRun(folder, n, ui);
            worstUi = std::max(worstUi, ui);
            return seconds;
        });
        const double ratio = pane.best / cli.best;
        met = ratio <= 1.05 && worstUi < 0.10;
        std::printf(
            "pane-gang %d best=%.3f worst=%.3f command-line=%.3f ratio=%.3f target=1.05 "
            "ui-thread=%.1f%% target=10%% runs=%d%s\n",
            n, pane.best, pane.worst, cli.best, ratio, worstUi * 100, repeat, met ? "" : " MISSED");
#else
        Fail("pane-gang needs the window");
#endif
    } else if (which == "loop-overhead") {
        const int boards = sizes.empty() ? 10 : sizes.front();
        Spread overhead = Repeat(repeat, [&] { return LoopOverhead(folder, boards); });
        met = overhead.best <= 0.5;
        std::printf("loop-overhead best=%.3f worst=%.3f target=0.500 runs=%d%s\n", overhead.best,
                    overhead.worst, repeat, met ? "" : " MISSED");
    } else {
        if (sizes.empty())
            sizes = {4, 8};
        std::string db = "sqlite:" + folder + "/records.db";
#ifdef KELBRI_BENCH_PG
        std::unique_ptr<kelbri_test::PgServer> server;
        if (pg) {
            server = std::make_unique<kelbri_test::PgServer>(/*durable=*/true);
            db = server->CreateDatabase("gang");
        }
#endif
        std::printf("gang-write-verify store=%s\n", pg ? "postgresql" : "sqlite");
        Spread one = Repeat(repeat, [&] { return GangRun(folder, 1, db); });
        std::printf("gang-write-verify 1 best=%.3f worst=%.3f runs=%d\n", one.best, one.worst,
                    repeat);
        std::fflush(stdout);
        for (int n : sizes) {
            Spread gang = Repeat(repeat, [&] { return GangRun(folder, n, db); });
            double ratio = gang.best / one.best;
            bool thisMet = ratio <= GangTarget(n);
            met = met && thisMet;
            std::printf(
                "gang-write-verify %d best=%.3f worst=%.3f one-board=%.3f ratio=%.3f "
                "target=%.2f runs=%d%s\n",
                n, gang.best, gang.worst, one.best, ratio, GangTarget(n), repeat,
                thisMet ? "" : " MISSED");
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return check && !met ? 1 : 0;
}
