// kelbri-bench's chip-line cases, through the device core against the virtual chip on a
// pseudo-terminal (real time):
//   write-verify-1m     1 MiB written with verify at 921600 baud on a 1 MiB page line, against
//                       the wire limit with the chip's erase and programming times (target 1.06);
//   sector-page-erase   a 40 KiB image on a 512 KiB sector line with --erase pages, against the
//                       wire limit plus the three touched sectors' erase time (target 1.03), and
//                       the same image with the whole flash erased, for comparison.
// The limit of a case is every byte's wire time both ways (11 bits a byte at the rate) plus the
// chip's own times. The best of --repeat runs is judged.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "device/device.h"
#include "vchip/vchip.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double>(d).count();
}

constexpr long kWriteBlockBytes = (2 + 1) + (5 + 1) + (256 + 2 + 1);
constexpr long kReadBlockBytes = (2 + 1) + (5 + 1) + (2 + 1 + 256);
constexpr long kMassEraseBytes = (2 + 1) + (3 + 1);

struct Run {
    double seconds = 0;
    double limit = 0;
};

std::vector<std::uint8_t> Image(std::size_t n)
{
    std::vector<std::uint8_t> image(n);
    for (std::size_t i = 0; i < n; ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + 7 + (i >> 11));
    return image;
}

// Connects a session to `chip` at `rate` and reads its device information (not timed).
bool Connect(vchip::VirtualChip& chip, SerialPort& serial, device::Session& session, unsigned rate)
{
    if (!serial.Open(chip.SlavePath(), std::to_string(rate)))
        return false;
    device::DeviceInfo info;
    return session.Sync() && session.ReadDeviceInfo(info, device::kUniqueIdBytes);
}

// The job of writing `image` at the flash base with verify, timed from the plan to the end.
bool Timed(vchip::VirtualChip& chip, unsigned rate, const std::vector<std::uint8_t>& image,
           device::EraseMode erase, double& seconds)
{
    SerialPort serial;
    IspLink link{serial};
    device::Session session(link);
    if (!Connect(chip, serial, session, rate))
        return false;
    device::JobOptions options;
    options.erase = erase;
    const std::uint32_t base = session.Chip().FlashBase();
    const auto start = Clock::now();
    const device::Result r = device::Program(session, {{base, image}}, options, nullptr);
    seconds = Seconds(Clock::now() - start);
    return r.ok() && chip.ReadFlash(0, image.size()) == image;
}

double BlocksLimit(unsigned rate, std::size_t bytes, const vchip::Timings& t)
{
    const long blocks = static_cast<long>(bytes / 256);
    return Seconds(vchip::ByteTime(rate)) *
               static_cast<double>(blocks * (kWriteBlockBytes + kReadBlockBytes)) +
           static_cast<double>(blocks) * Seconds(t.ProgramTime(256));
}

bool WriteVerify1M(Run& run)
{
    constexpr unsigned kRate = 921600;
    const std::uint16_t id = 0x0415;  // 1 MiB in 2 KiB pages
    vchip::VirtualChip chip(vchip::LineSettings(id));
    const auto image = Image(1024 * 1024);
    if (!Timed(chip, kRate, image, device::EraseMode::All, run.seconds))
        return false;
    const vchip::Timings t = chip.CurrentTimings();
    const vchip::ChipLine& line = *vchip::FindChipLine(id);
    run.limit = Seconds(vchip::ByteTime(kRate)) * kMassEraseBytes +
                Seconds(vchip::BulkEraseTime(line, line.flashMax)) * t.eraseScale +
                BlocksLimit(kRate, image.size(), t);
    return true;
}

bool SectorPageErase(Run& pages, Run& whole)
{
    constexpr unsigned kRate = 460800;
    const std::uint16_t id = 0x0421;  // 512 KiB: 4 x 16, 64, 3 x 128 KiB
    const auto image = Image(40 * 1024);
    {
        vchip::VirtualChip chip(vchip::LineSettings(id));
        if (!Timed(chip, kRate, image, device::EraseMode::Pages, pages.seconds))
            return false;
        const vchip::Timings t = chip.CurrentTimings();
        // Sectors 0, 1 and 2, in one Extended Erase: its frames and their erase time.
        const long eraseBytes = (2 + 1) + (2 + 2 * 3 + 1 + 1);
        pages.limit = Seconds(vchip::ByteTime(kRate)) * eraseBytes +
                      3 * Seconds(vchip::UnitEraseTime(16 * 1024)) * t.eraseScale +
                      BlocksLimit(kRate, image.size(), t);
    }
    {
        vchip::VirtualChip chip(vchip::LineSettings(id));
        if (!Timed(chip, kRate, image, device::EraseMode::All, whole.seconds))
            return false;
        const vchip::Timings t = chip.CurrentTimings();
        const vchip::ChipLine& line = *vchip::FindChipLine(id);
        whole.limit = Seconds(vchip::ByteTime(kRate)) * kMassEraseBytes +
                      Seconds(vchip::BulkEraseTime(line, line.flashMax)) * t.eraseScale +
                      BlocksLimit(kRate, image.size(), t);
    }
    return true;
}

}  // namespace

// -1 when the arguments name no chip-line case.
int ChipsMain(int argc, char** argv)
{
    bool ours = false;
    for (int i = 1; i < argc; ++i)
        ours = ours || std::string(argv[i]) == "write-verify-1m" ||
               std::string(argv[i]) == "sector-page-erase";
    if (!ours)
        return -1;
    CLI::App app{"Chip-line cases through the device core against the virtual chip"};
    bool check = false;
    int repeat = 3;
    std::vector<std::string> cases;
    app.add_flag("--check", check, "exit 1 unless every case's best run meets its target");
    app.add_option("--repeat", repeat, "runs of each case")->check(CLI::Range(1, 100));
    app.add_option("cases", cases, "write-verify-1m, sector-page-erase")
        ->check(CLI::IsMember({"write-verify-1m", "sector-page-erase"}));
    CLI11_PARSE(app, argc, argv);
    bool allMet = true;
    for (const std::string& name : cases) {
        Run best, other;
        double worst = 0;
        for (int i = 0; i < repeat; ++i) {
            Run r, whole;
            const bool ok =
                name == "write-verify-1m" ? WriteVerify1M(r) : SectorPageErase(r, whole);
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", name.c_str());
                return 2;
            }
            if (i == 0 || r.seconds < best.seconds) {
                best = r;
                other = whole;
            }
            worst = std::max(worst, r.seconds);
        }
        const double target = name == "write-verify-1m" ? 1.06 : 1.03;
        const bool met = best.seconds / best.limit <= target;
        std::printf("%s best=%.3f worst=%.3f limit=%.3f ratio=%.3f runs=%d%s\n", name.c_str(),
                    best.seconds, worst, best.limit, best.seconds / best.limit, repeat,
                    met ? "" : " MISSED");
        if (name == "sector-page-erase")
            std::printf("  whole-flash erase instead: %.3f s (limit %.3f)\n", other.seconds,
                        other.limit);
        std::fflush(stdout);
        allMet = allMet && met;
    }
    return check && !allMet ? 1 : 0;
}
