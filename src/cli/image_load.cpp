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

void CheckImageFits(const Image& image, std::uint32_t flashBytes)
{
    const std::uint64_t end = std::uint64_t{kFlashAddress} + flashBytes;
    for (const ImageSegment& s : image.segments) {
        if (s.address < kFlashAddress || s.End() > end)
            throw CommandError(kExitUsage, image.path + ": the image covers " + Hex(s.address) +
                                               " to " + Hex(s.End() - 1) +
                                               ", outside the chip's flash (" + Hex(kFlashAddress) +
                                               " to " + Hex(end - 1) + ", " +
                                               std::to_string(flashBytes / 1024) + " KiB)");
    }
}

}  // namespace cli
