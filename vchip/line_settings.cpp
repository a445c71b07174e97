// What needs the chip's table: settings of a line, and whether settings can be built. Apart from
// settings.cpp, which the link's fuzz target compiles without the table.
#include <cstdio>
#include <stdexcept>

#include "vchip/vchip.h"

namespace vchip {

// Gives the line its largest flash and leaves every other field at its default, chipId included.
// An ID without a row throws std::invalid_argument.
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
    // The line's ID wins whenever it is set; chipId counts only for the classic map.
    return settings.productId.value_or(settings.chipId);
}

namespace {

// Needs productId to be set, as it is dereferenced at once; SettingsProblem calls it only then. An
// empty result means the settings can be built.
std::string LineProblem(const Settings& settings)
{
    char text[160];
    const ChipLine* line = FindChipLine(*settings.productId);
    if (!line) {
        std::snprintf(text, sizeof text, "no chip line of product ID 0x%03X in the table",
                      unsigned{*settings.productId});
        return text;
    }
    // In 64 bits, since 4194304 KiB would wrap to 0 bytes in 32 and slip under the upper limit.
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
        // Only the run that the flash ends inside is tested; a size equal to a run's offset or end
        // is on a boundary already. With four 16 KiB units from offset 0, 48 KiB passes, while 40
        // KiB leaves a remainder of 8 KiB and is refused.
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

// Hands its argument back so that the check can stand inside an expression, such as a
// constructor's initialiser. The reference lives no longer than the caller's object.
const Settings& CheckedSettings(const Settings& settings)
{
    std::string problem = SettingsProblem(settings);
    if (!problem.empty())
        throw std::invalid_argument(problem);
    return settings;
}

}  // namespace vchip
