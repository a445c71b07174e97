// The production cases of kelbri-bench.
//
// gang-write-verify N: N kelbri-vchip processes, and one `kelbri-cli program` run that erases,
// writes and verifies 64 KiB on each at 115200 over N ports. Held to 1.10 times the one-board
// run for N = 4 and 1.25 times for N = 8 (1.25 for any larger N too).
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

}  // namespace

// The production cases, when the arguments name one; -1 otherwise. --repeat N runs each N times
// (3 by default, as the transfer cases), and the best run is held to the target.
int GangMain(int argc, char** argv)
{
    bool check = false;
    int repeat = 3;
    std::string which;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (arg == "--repeat" || arg.rfind("--repeat=", 0) == 0) {
            std::string value = arg == "--repeat" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(9);
            repeat = std::atoi(value.c_str());
            if (repeat < 1 || repeat > 1000)
                Fail("--repeat takes 1 to 1000, not " + value);
        } else if (arg == "gang-write-verify" || arg == "loop-overhead") {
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
    if (which == "loop-overhead") {
        const int boards = sizes.empty() ? 10 : sizes.front();
        Spread overhead = Repeat(repeat, [&] { return LoopOverhead(folder, boards); });
        met = overhead.best <= 0.5;
        std::printf("loop-overhead best=%.3f worst=%.3f target=0.500 runs=%d%s\n", overhead.best,
                    overhead.worst, repeat, met ? "" : " MISSED");
    } else {
        if (sizes.empty())
            sizes = {4, 8};
        Spread one = Repeat(repeat, [&] { return GangRun(folder, 1); });
        std::printf("gang-write-verify 1 best=%.3f worst=%.3f runs=%d\n", one.best, one.worst,
                    repeat);
        std::fflush(stdout);
        for (int n : sizes) {
            Spread gang = Repeat(repeat, [&] { return GangRun(folder, n); });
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
