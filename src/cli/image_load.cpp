/*
 * Turns an image file into segments of address and bytes, and holds those segments against the
 * memory of the chip they are meant for. LoadImage needs no chip, so a bad file can be refused
 * before connecting; CheckImageFits needs the chip's facts and so comes after. The text functions
 * put flash ranges and erase units into words for output and error messages.
 */
#include <cstdio>

#include "cli/commands.h"

namespace cli {

std::uint64_t Image::Bytes() const
{
    std::uint64_t total = 0;
    for (const ImageSegment& s : segments)
        total += s.bytes.size();
    return total;
}

Image LoadImage(const std::string& path, std::uint32_t binAddress)
{
    ImageReadOptions options;
    options.binaryAddress = binAddress;
    options.requireHexEnd = true;  // a truncated download must not be written as if whole
    ImageLoad load = LoadImageFile(path, options);
    if (load.error)
        throw CommandError(kExitUsage, path + ": " + load.error->Describe());
    Image image;
    image.path = path;
    image.format = ImageFormatName(load.image.format);
    image.segments = std::move(load.image.segments);
    return image;
}

std::uint32_t DefaultAddress(const std::string& address)
{
    // Only an empty address falls back to the common base; any other text is parsed under the
    // option's name.
    return address.empty() ? device::CommonFlashBase() : NumberOption("--address", address);
}

// The end shown is the last byte, not one past it: base 0x08000000 with 64 KiB ends at 0x0800FFFF.
std::string FlashText(const device::ChipFacts& chip)
{
    const device::Geometry& g = chip.geometry;
    return Hex(g.Base()) + " to " + Hex(g.Base() + g.Size() - 1) + ", " +
           device::SizeText(g.Size());
}

// Banks count from 1 and one without units is left out. The bank is named only on chips with two,
// as in "bank 1 pages 0 to 127; bank 2 pages 256 to 383".
std::string GeometryText(const device::Geometry& g)
{
    std::string text;
    for (int bank = 1; bank <= g.Banks(); ++bank) {
        auto units = g.BankUnits(bank);
        if (units.empty())
            continue;
        text += text.empty() ? "" : "; ";
        if (g.Banks() == 2)
            text += "bank " + std::to_string(bank) + " ";
        text += (g.Unit() == device::EraseUnit::Sectors ? "sectors " : "pages ") +
                std::to_string(units.front()) + " to " + std::to_string(units.back());
    }
    return text;
}

// Throws at the first segment that is not reachable over its whole length, so a return means that
// all of them fit.
void CheckImageFits(const Image& image, const device::ChipFacts& chip)
{
    for (const ImageSegment& s : image.segments) {
        if (chip.Reachable(s.address, s.bytes.size()))
            continue;
        std::string where = "the chip's flash (" + FlashText(chip) + ")";
        if (auto ram = chip.row->FreeRam())
            where += " and the RAM its boot loader leaves free (" + Hex(ram->first) + " to " +
                     Hex(ram->last) + ")";
        throw CommandError(kExitUsage, image.path + ": the image covers " + Hex(s.address) +
                                           " to " + Hex(s.End() - 1) + ", outside " + where);
    }
}

}  // namespace cli
