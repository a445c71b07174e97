// Transfer speed against the wire limit: 64 KiB written with verify, and read back, in 256-byte
// blocks through IspLink against the virtual chip.
//
// The limit of a case is every byte's wire time both ways (11 bits a byte at the rate) plus the
// chip's own programming and erase times: what a perfect host could reach on this chip.
//
// Each case runs several times on a fresh chip; the best run is reported with the spread, and
// --check judges the best: a shared machine's noise only ever adds time.
//
// Usage: kelbri-bench [--check] [--repeat N] [CASE...]
//   (cases: write-verify, read, panel-write-verify, cli-write-verify, cli-read; rates 115200 and
//   460800)
//        kelbri-bench [--check] [--repeat N] gang-write-verify [N...] | loop-overhead [BOARDS]
//        kelbri-bench [--check] [--repeat N] write-verify-1m | sector-page-erase
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "operations/operations.h"
#include "vchip/vchip.h"

using Clock = std::chrono::steady_clock;

#ifdef KELBRI_BENCH_GANG
int GangMain(int argc, char** argv);  // -1 when the arguments name no production case
#endif
#ifdef KELBRI_BENCH_STORE
int StoreMain(int argc, char** argv);  // -1 when the arguments name no record-store case
#endif
#ifdef KELBRI_BENCH_LINEVIEW
int LineViewMain(int argc, char** argv);  // -1 when the arguments name no line-page case
#endif
#ifdef KELBRI_BENCH_CHIPS
int ChipsMain(int argc, char** argv);  // -1 when the arguments name no chip-line case
#endif
#ifdef KELBRI_BENCH_CLI
bool RunCliCase(const std::string& name, unsigned rate, double& seconds, double& limit);
#endif
#ifdef KELBRI_BENCH_PANEL
double RunPanelWriteVerify(unsigned rate, const std::vector<std::uint8_t>& image,
                           vchip::VirtualChip& chip);
#endif

namespace {

constexpr int kBlocks = 256;
constexpr int kBlock = 256;
// Bytes on the wire, both ways, for one command of each kind.
constexpr long kWriteBlockBytes = (2 + 1) + (5 + 1) + (kBlock + 2 + 1);
constexpr long kReadBlockBytes = (2 + 1) + (5 + 1) + (2 + 1 + kBlock);
constexpr long kMassEraseBytes = (2 + 1) + (3 + 1);

struct Result {
    double seconds;
    double limit;
};

double Seconds(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double>(d).count();
}

// A block-job host without a window: the same block loop the panel runs.
class BenchHost : public JobHost {
public:
    explicit BenchHost(IspLink& link) : link_(link) {}
    IspLink& Link() override { return link_; }
    void SetProgress(int) override {}
    void AppendOutput(const std::string&, OutputMode) override {}

private:
    IspLink& link_;
};

bool OpenAndSync(vchip::VirtualChip& chip, SerialPort& serial, IspLink& link, unsigned rate)
{
    if (!serial.Open(chip.SlavePath(), std::to_string(rate)))
        return false;
    return link.Sync();
}

Result RunWriteVerify(unsigned rate)
{
    vchip::VirtualChip chip;
    SerialPort serial;
    IspLink link{serial};
    if (!OpenAndSync(chip, serial, link, rate)) {
        std::fprintf(stderr, "no answer from the virtual chip\n");
        std::exit(2);
    }
    std::vector<std::uint8_t> image(kBlocks * kBlock);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + 7);
    BenchHost host(link);

    auto start = Clock::now();
    bool ok = link.MassErase() &&
              WriteMemoryBlocks(true, vchip::kFlashBase, static_cast<std::int32_t>(image.size()),
                                image.data(), host);
    auto took = Clock::now() - start;
    if (!ok || chip.Flash() != image) {
        std::fprintf(stderr, "write-verify %u failed\n", rate);
        std::exit(2);
    }
    vchip::Timings t = chip.CurrentTimings();
    double wire = Seconds(vchip::ByteTime(rate)) *
                  (kMassEraseBytes + kBlocks * (kWriteBlockBytes + kReadBlockBytes));
    double chipTime = Seconds(t.massErase) + kBlocks * Seconds(t.ProgramTime(kBlock));
    return {Seconds(took), wire + chipTime};
}

Result RunRead(unsigned rate)
{
    vchip::VirtualChip chip;
    std::vector<std::uint8_t> image(kBlocks * kBlock);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 17 + 3);
    chip.LoadFlash(image);
    SerialPort serial;
    IspLink link{serial};
    if (!OpenAndSync(chip, serial, link, rate)) {
        std::fprintf(stderr, "no answer from the virtual chip\n");
        std::exit(2);
    }
    BenchHost host(link);
    std::vector<std::uint8_t> back(image.size(), 0xFF);

    auto start = Clock::now();
    bool ok = ReadMemoryBlocks(vchip::kFlashBase, static_cast<std::int32_t>(back.size()),
                               back.data(), host);
    auto took = Clock::now() - start;
    if (!ok || back != image) {
        std::fprintf(stderr, "read %u failed\n", rate);
        std::exit(2);
    }
    double wire = Seconds(vchip::ByteTime(rate)) * (kBlocks * kReadBlockBytes);
    return {Seconds(took), wire};
}

#ifdef KELBRI_BENCH_PANEL
Result RunPanel(unsigned rate)
{
    vchip::VirtualChip chip;
    std::vector<std::uint8_t> image(kBlocks * kBlock);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const double seconds = RunPanelWriteVerify(rate, image, chip);
    if (seconds < 0) {
        std::fprintf(stderr, "panel-write-verify %u failed\n", rate);
        std::exit(2);
    }
    vchip::Timings t = chip.CurrentTimings();
    double wire = Seconds(vchip::ByteTime(rate)) *
                  (kMassEraseBytes + kBlocks * (kWriteBlockBytes + kReadBlockBytes));
    double chipTime = Seconds(t.massErase) + kBlocks * Seconds(t.ProgramTime(kBlock));
    return {seconds, wire + chipTime};
}
#endif

double Target(unsigned rate)
{
    return rate <= 115200 ? 1.03 : 1.06;
}

// The best and the worst of `repeat` runs; the limit is the same for every run.
struct Runs {
    double best = 0;
    double worst = 0;
    double limit = 0;
};

Runs Repeat(int repeat, const std::function<Result()>& run)
{
    Runs runs;
    for (int i = 0; i < repeat; ++i) {
        const Result r = run();
        runs.best = i == 0 ? r.seconds : std::min(runs.best, r.seconds);
        runs.worst = std::max(runs.worst, r.seconds);
        runs.limit = r.limit;
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef KELBRI_BENCH_GANG
    if (int code = GangMain(argc, argv); code >= 0)
        return code;
#endif
#ifdef KELBRI_BENCH_STORE
    if (int code = StoreMain(argc, argv); code >= 0)
        return code;
#endif
#ifdef KELBRI_BENCH_LINEVIEW
    if (int code = LineViewMain(argc, argv); code >= 0)
        return code;
#endif
#ifdef KELBRI_BENCH_CHIPS
    if (int code = ChipsMain(argc, argv); code >= 0)
        return code;
#endif
    CLI::App app{
        "Transfer speed through the link against the virtual chip, against the wire limit"};
    bool check = false;
    int repeat = 3;
    std::vector<std::string> cases;
    app.add_flag("--check", check,
                 "exit 1 unless every case's best run meets its target (1.03 times the limit at "
                 "115200, 1.06 at 460800; panel-write-verify at most 1.05 times write-verify)");
    app.add_option("--repeat", repeat, "runs of each case")->check(CLI::Range(1, 1000));
    app.add_option("cases", cases,
                   "write-verify, read, panel-write-verify, cli-write-verify, cli-read (default: "
                   "all); or gang-write-verify [N...], loop-overhead [BOARDS] on their own")
        ->check(CLI::IsMember(
            {"write-verify", "read", "panel-write-verify", "cli-write-verify", "cli-read"}));
    CLI11_PARSE(app, argc, argv);
    if (cases.empty()) {
        cases = {"write-verify", "read"};
#ifdef KELBRI_BENCH_PANEL
        cases.push_back("panel-write-verify");
#endif
#ifdef KELBRI_BENCH_CLI
        cases.insert(cases.end(), {"cli-write-verify", "cli-read"});
#endif
    }

    bool allMet = true;
    for (unsigned rate : {115200u, 460800u}) {
        [[maybe_unused]] double transferBest = 0;  // write-verify at this rate, for the panel
        for (const std::string& name : cases) {
            Runs r;
            bool met = true;
            if (name == "write-verify") {
                r = Repeat(repeat, [rate] { return RunWriteVerify(rate); });
                transferBest = r.best;
                met = r.best / r.limit <= Target(rate);
            } else if (name == "panel-write-verify") {
#ifdef KELBRI_BENCH_PANEL
                r = Repeat(repeat, [rate] { return RunPanel(rate); });
                if (transferBest == 0)
                    transferBest = Repeat(repeat, [rate] { return RunWriteVerify(rate); }).best;
                met = r.best <= 1.05 * transferBest;
#else
                std::fprintf(stderr, "panel-write-verify needs the window in the build\n");
                return 2;
#endif
            } else if (name.rfind("cli-", 0) == 0) {
#ifdef KELBRI_BENCH_CLI
                r = Repeat(repeat, [&name, rate] {
                    Result one{};
                    RunCliCase(name, rate, one.seconds, one.limit);
                    return one;
                });
                met = r.best / r.limit <= Target(rate);
#else
                std::fprintf(stderr, "%s needs kelbri-cli in the build\n", name.c_str());
                return 2;
#endif
            } else {
                r = Repeat(repeat, [rate] { return RunRead(rate); });
                met = r.best / r.limit <= Target(rate);
            }
            std::printf("%s %u best=%.3f worst=%.3f limit=%.3f ratio=%.3f runs=%d%s\n",
                        name.c_str(), rate, r.best, r.worst, r.limit, r.best / r.limit, repeat,
                        met ? "" : " MISSED");
            std::fflush(stdout);
            allMet = allMet && met;
        }
    }
    return check && !allMet ? 1 : 0;
}
