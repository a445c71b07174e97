/*
 * Turns the chip table into answers for the rest of the model: the row of a product ID, the key of
 * a layout, the addresses of the unique ID words and the erase times. The code keeps no state of
 * its own: FindChipLine scans ChipLines(), and the other functions compute from the row, layout or
 * size they are given.
 */
#include <algorithm>

#include "vchip/chip_lines.h"

namespace vchip {

std::string_view LayoutName(OptionLayout layout)
{
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // layout added without a key.
    switch (layout) {
    case OptionLayout::Pair16:
        return "pair16";
    case OptionLayout::Pair16A5:
        return "pair16-a5";
    case OptionLayout::Sector16:
        return "sector16";
    case OptionLayout::Sector16TwoBank:
        return "sector16-2bank";
    case OptionLayout::Pair32Boot:
        return "pair32-boot";
    case OptionLayout::Word32:
        return "word32";
    case OptionLayout::Word32Ext:
        return "word32-ext";
    case OptionLayout::Rec64:
        return "rec64";
    case OptionLayout::Rec64TwoBank:
        return "rec64-2bank";
    case OptionLayout::Rec32Area:
        return "rec32-area";
    case OptionLayout::Rec64Sec:
        return "rec64-sec";
    case OptionLayout::Rec64SecTwoBank:
        return "rec64-sec-2bank";
    case OptionLayout::Rec64Radio:
        return "rec64-radio";
    case OptionLayout::Rec32DualCore:
        return "rec32-dualcore";
    case OptionLayout::Registers:
        return "registers";
    }
    return "registers";
}

const ChipLine* FindChipLine(std::uint16_t productId)
{
    const auto& lines = ChipLines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [productId](const ChipLine& l) { return l.productId == productId; });
    // The pointer aims into the table's own vector, so it is good only while that vector stays
    // unchanged.
    return it == lines.end() ? nullptr : &*it;
}

std::array<std::uint32_t, 3> UniqueIdWords(const ChipLine& line)
{
    const std::uint32_t a = line.uniqueIdAddress;
    if (line.optionLayout == OptionLayout::Word32 || line.optionLayout == OptionLayout::Word32Ext)
        return {a, a + 0x04, a + 0x14};
    return {a, a + 0x04, a + 0x08};
}

std::chrono::nanoseconds UnitEraseTime(std::uint32_t unitSize)
{
    using namespace std::chrono_literals;
    if (unitSize <= 256)
        return 4ms;
    if (unitSize <= 8192)
        return 25ms;
    // Sectors: a fixed part and one that grows with the size (16 KiB 0.47 s, 128 KiB 2.04 s).
    return 250ms + 14ms * static_cast<long>(unitSize / 1024);
}

std::chrono::nanoseconds BulkEraseTime(const ChipLine& line, std::size_t bytes)
{
    using namespace std::chrono_literals;
    // One run of units of 16 KiB or more makes the whole line a sector line, even beside smaller
    // units.
    const bool sectors = std::any_of(line.geometry.begin(), line.geometry.end(),
                                     [](const UnitRun& r) { return r.unitSize >= 16384; });
    if (!sectors)
        return 40ms;
    // Multiplying first keeps the fraction: 512 KiB takes 8 s * 524288 / 1048576 = 4 s.
    return std::chrono::nanoseconds(8s) * static_cast<long>(bytes) / (1024 * 1024);
}

}  // namespace vchip
