// The production cases of kelbri-bench.
//
// gang-write-verify N: N kelbri-vchip processes, and one `kelbri-cli program` run that erases,
// writes and verifies 64 KiB on each at 115200 over N ports. Held to 1.10 times the one-board
// run for N = 4 and 1.25 times for N = 8 (1.25 for any larger N too).
//
// pane-gang N: the window's production pane (offscreen) on N kelbri-vchip processes, 64 KiB each
// at 115200, from Start to the last PASS, against the command line's gang run on N chips. Held to
// 1.05 times the command line, with the UI thread below 10 % of one core.
//
// loop-overhead: `program --loop` on one virtual chip whose boards are swapped the moment each
// passes; the time from the swap to the next result, less that board's own duration, is what the
// loop adds between boards (removal, arrival, connection). Held to 0.5 s (reset mode none).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vchip/vchip.h"

#ifdef KELBRI_BENCH_PANEL
#include <QApplication>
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
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kImageBytes = 64 * 1024;

// A child with its standard output on a pipe.
class Child {
public:
    Child(const std::string& exe, const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            std::string name = exe;
            argv.push_back(name.data());
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        output = out[0];
    }
    ~Child()
    {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            close(output);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // A line of output; empty at EOF or when the deadline passed.
    std::string Line(std::chrono::milliseconds within)
    {
        auto deadline = Clock::now() + within;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{output, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[512];
            ssize_t n = read(output, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid = -1;
    int output = -1;
    bool exited = false;

private:
    std::string buffer_;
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
double GangRun(const std::string& folder, int boards)
{
    const std::string image = folder + "/image.bin";
    std::vector<std::uint8_t> bytes = Pattern(kImageBytes);
    WriteFile(image, bytes);
    std::vector<std::unique_ptr<Child>> chips;
    std::vector<std::string> args = {"program", image};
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
    Child run(KELBRI_CLI_EXE, {"--json", "program", image, "--port", chip.SlavePath(), "--loop"});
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
    const fs::path root = folder + "/pane";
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
        CProductionPane pane(&panel, owner);
        pane.StoreField()->setText(QString::fromStdString("sqlite:" + folder + "/pane.db"));
        for (int i = 0; i < pane.PortList()->count(); ++i)
            pane.PortList()->item(i)->setCheckState(Qt::Checked);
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

// The production cases, when the arguments name one; -1 otherwise.
int GangMain(int argc, char** argv)
{
    bool check = false;
    std::string which;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check")
            check = true;
        else if (arg == "gang-write-verify" || arg == "loop-overhead" || arg == "pane-gang")
            which = arg;
        else if (!which.empty() && std::atoi(arg.c_str()) > 0)
            sizes.push_back(std::atoi(arg.c_str()));
        else
            return -1;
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
        const double cli = GangRun(folder, n);
        double ui = 0;
        const double pane = PaneRun(folder, n, ui);
        const double ratio = pane / cli;
        met = ratio <= 1.05 && ui < 0.10;
        std::printf(
            "pane-gang %d seconds=%.3f command-line=%.3f ratio=%.3f target=1.05 "
            "ui-thread=%.1f%% target=10%%\n",
            n, pane, cli, ratio, ui * 100);
#else
        Fail("pane-gang needs the window");
#endif
    } else if (which == "loop-overhead") {
        double overhead = LoopOverhead(folder, sizes.empty() ? 10 : sizes.front());
        met = overhead <= 0.5;
        std::printf("loop-overhead seconds=%.3f target=0.500\n", overhead);
    } else {
        if (sizes.empty())
            sizes = {4, 8};
        double one = GangRun(folder, 1);
        std::printf("gang-write-verify 1 seconds=%.3f\n", one);
        std::fflush(stdout);
        for (int n : sizes) {
            double seconds = GangRun(folder, n);
            double ratio = seconds / one;
            met = met && ratio <= GangTarget(n);
            std::printf("gang-write-verify %d seconds=%.3f one-board=%.3f ratio=%.3f target=%.2f\n",
                        n, seconds, one, ratio, GangTarget(n));
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return check && !met ? 1 : 0;
}
