#include <cstdio>
#include <stdexcept>

#include "vchip/vchip.h"

namespace vchip {

std::size_t PageSize(std::uint16_t chipId)
{
    switch (chipId) {
    case 0x414:
    case 0x418:
    case 0x428:
    case 0x430:
    case 0x442:
    case 0x448:
        return 2048;
    default:
        return 1024;
    }
}

std::size_t FlashSize(const Settings& settings)
{
    return std::size_t{settings.flashKiB} * 1024;
}

std::size_t PageCount(const Settings& settings)
{
    return FlashSize(settings) / PageSize(settings.chipId);
}

std::array<std::uint8_t, kFlashSizeSize> FlashSizeWord(const Settings& settings)
{
    return {static_cast<std::uint8_t>(settings.flashKiB),
            static_cast<std::uint8_t>(settings.flashKiB >> 8), 0xFF, 0xFF};
}

Settings LineSettings(std::uint16_t productId)
{
    const ChipLine* line = FindChipLine(productId);
    if (!line) {
        char text[96];
        std::snprintf(text, sizeof text, "no chip line of product ID 0x%03X in the table",
                      unsigned{productId});
        throw std::invalid_argument(text);
    }
    Settings s;
    s.productId = productId;
    s.flashKiB = line->flashMax / 1024;
    return s;
}

std::uint16_t ReportedProductId(const Settings& settings)
{
    return settings.productId.value_or(settings.chipId);
}

namespace {

std::string LineProblem(const Settings& settings)
{
    char text[160];
    const ChipLine* line = FindChipLine(*settings.productId);
    if (!line) {
        std::snprintf(text, sizeof text, "no chip line of product ID 0x%03X in the table",
                      unsigned{*settings.productId});
        return text;
    }
    const std::uint64_t bytes = std::uint64_t{settings.flashKiB} * 1024;
    if (settings.flashKiB < 1 || bytes > line->flashMax) {
        std::snprintf(text, sizeof text,
                      "a flash size of %u KiB is not within 1 to %u KiB of product ID 0x%03X",
                      settings.flashKiB, unsigned(line->flashMax / 1024),
                      unsigned{line->productId});
        return text;
    }
    for (const UnitRun& run : line->geometry) {
        const std::uint64_t end =
            std::uint64_t{run.offset} + std::uint64_t{run.unitSize} * run.count;
        if (bytes > run.offset && bytes < end && (bytes - run.offset) % run.unitSize != 0) {
            std::snprintf(text, sizeof text,
                          "a flash size of %u KiB ends inside a %u KiB unit of product ID 0x%03X",
                          settings.flashKiB, unsigned(run.unitSize / 1024),
                          unsigned{line->productId});
            return text;
        }
    }
    return {};
}

}  // namespace

std::string SettingsProblem(const Settings& settings)
{
    if (settings.productId)
        return LineProblem(settings);
    if (settings.flashKiB < kMinFlashKiB || settings.flashKiB > kMaxFlashKiB)
        return "a flash size of " + std::to_string(settings.flashKiB) + " KiB is not within " +
               std::to_string(kMinFlashKiB) + " to " + std::to_string(kMaxFlashKiB) + " KiB";
    const std::size_t page = PageSize(settings.chipId);
    if (FlashSize(settings) % page != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "a flash size of %u KiB is not a whole number of the %zu KiB pages of "
                      "product ID 0x%03X",
                      settings.flashKiB, page / 1024, unsigned{settings.chipId});
        return text;
    }
    return {};
}

std::chrono::nanoseconds Timings::ProgramTime(std::size_t bytes) const
{
    return std::chrono::nanoseconds(programPerBlock) * static_cast<long>(bytes) / 256;
}

std::chrono::nanoseconds ByteTime(unsigned rate)
{
    // A rate of 0 is a hung-up line; time it as the rate the port starts with.
    unsigned effective = rate != 0 ? rate : 115200;
    return std::chrono::nanoseconds(11LL * 1000000000LL / effective);
}

Wiring WiringForResetMode(int mode)
{
    Wiring w;
    if (mode < 1 || mode > 12) {
        w.resetLine = Line::None;
        w.bootLine = Line::None;
        w.bootPinTied = true;
        return w;
    }
    // Modes 1-6 reset by DTR, 7-12 by RTS; in each half the first three reset low. Within each
    // group of three: no boot line, boot line low, boot line high; the boot line is the other one.
    int index = mode - 1;
    bool dtrResets = index < 6;
    w.resetLine = dtrResets ? Line::Dtr : Line::Rts;
    w.resetLevel = (index % 6) < 3 ? Level::Low : Level::High;
    switch (index % 3) {
    case 0:
        w.bootLine = Line::None;
        w.bootPinTied = true;
        break;
    case 1:
        w.bootLine = dtrResets ? Line::Rts : Line::Dtr;
        w.bootLevel = Level::Low;
        w.bootPinTied = false;
        break;
    default:
        w.bootLine = dtrResets ? Line::Rts : Line::Dtr;
        w.bootLevel = Level::High;
        w.bootPinTied = false;
        break;
    }
    return w;
}

const Settings& CheckedSettings(const Settings& settings)
{
    std::string problem = SettingsProblem(settings);
    if (!problem.empty())
        throw std::invalid_argument(problem);
    return settings;
}

}  // namespace vchip
