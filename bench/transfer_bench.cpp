// Transfer speed against the wire limit: 64 KiB written with verify, and read back, in 256-byte
// blocks through IspLink against the virtual chip.
//
// The limit of a case is every byte's wire time both ways (11 bits a byte at the rate) plus the
// chip's own programming and erase times: what a perfect host could reach on this chip.
//
// Usage: kelbri-bench [--check] [CASE...]   (cases: write-verify, read; rates 115200 and 460800)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "operations/operations.h"
#include "vchip/vchip.h"

using Clock = std::chrono::steady_clock;

#ifdef KELBRI_BENCH_GANG
int GangMain(int argc, char** argv);  // -1 when the arguments name no production case
#endif
#ifdef KELBRI_BENCH_PANEL
double RunPanelWriteVerify(unsigned rate, const std::vector<std::uint8_t>& image,
                           vchip::VirtualChip& chip);
#endif
#ifdef KELBRI_BENCH_CLI
bool RunCliCase(const std::string& name, unsigned rate, double& seconds, double& limit);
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

bool OpenAndSync(vchip::VirtualChip& chip, IspLink& link, unsigned rate)
{
    RecordingOwner owner;
    if (!link.port.Open(chip.SlavePath(), std::to_string(rate), &owner))
        return false;
    return link.Sync();
}

Result RunWriteVerify(unsigned rate)
{
    vchip::VirtualChip chip;
    IspLink link;
    if (!OpenAndSync(chip, link, rate)) {
        std::fprintf(stderr, "no answer from the virtual chip\n");
        std::exit(2);
    }
    std::vector<std::uint8_t> image(kBlocks * kBlock);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + 7);
    BenchHost host(link);

    auto start = Clock::now();
    bool ok = link.MassErase() &&
              WriteMemoryBlocks(true, kFlashAddress, static_cast<std::int32_t>(image.size()),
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
    IspLink link;
    if (!OpenAndSync(chip, link, rate)) {
        std::fprintf(stderr, "no answer from the virtual chip\n");
        std::exit(2);
    }
    BenchHost host(link);
    std::vector<std::uint8_t> back(image.size(), 0xFF);

    auto start = Clock::now();
    bool ok =
        ReadMemoryBlocks(kFlashAddress, static_cast<std::int32_t>(back.size()), back.data(), host);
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

}  // namespace

int main(int argc, char** argv)
{
#ifdef KELBRI_BENCH_GANG
    if (int code = GangMain(argc, argv); code >= 0)
        return code;
#endif
    bool check = false;
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: kelbri-bench [--check] [write-verify] [read] [panel-write-verify]\n"
                "                    [cli-write-verify] [cli-read]\n"
                "       kelbri-bench [--check] gang-write-verify [N...] | loop-overhead [BOARDS]\n"
                "  panel-write-verify must take at most 1.05 times write-verify\n");
            return 0;
        } else
            cases.push_back(argv[i]);
    }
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
        double transferSeconds = 0;  // the write-verify case at this rate, for the panel's target
        for (const std::string& name : cases) {
            Result r{};
            bool met = true;
            if (name == "write-verify") {
                r = RunWriteVerify(rate);
                transferSeconds = r.seconds;
                met = r.seconds / r.limit <= Target(rate);
#ifdef KELBRI_BENCH_PANEL
            } else if (name == "panel-write-verify") {
                r = RunPanel(rate);
                if (transferSeconds == 0)
                    transferSeconds = RunWriteVerify(rate).seconds;
                met = r.seconds <= 1.05 * transferSeconds;
#endif
#ifdef KELBRI_BENCH_CLI
            } else if (RunCliCase(name, rate, r.seconds, r.limit)) {
                met = r.seconds / r.limit <= Target(rate);
#endif
            } else if (name == "read") {
                r = RunRead(rate);
                met = r.seconds / r.limit <= Target(rate);
            } else {
                std::fprintf(stderr, "unknown case %s\n", name.c_str());
                return 2;
            }
            double ratio = r.seconds / r.limit;
            std::printf("%s %u seconds=%.3f limit=%.3f ratio=%.3f\n", name.c_str(), rate, r.seconds,
                        r.limit, ratio);
            std::fflush(stdout);
            allMet = allMet && met;
        }
    }
    return check && !allMet ? 1 : 0;
}
