#include <cstdio>

#include "cli/cli.h"

namespace cli {

namespace {

std::string Hex8(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::uint64_t Image::Bytes() const
{
    std::uint64_t total = 0;
    for (const Segment& s : segments)
        total += s.bytes.size();
    return total;
}

Image LoadImage(const std::string& path, std::uint32_t binAddress)
{
    ImageReadOptions options;
    options.binaryAddress = binAddress;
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
    for (const Segment& s : image.segments) {
        if (s.address < kFlashAddress || s.End() > end)
            throw CommandError(kExitUsage, image.path + ": the image covers " + Hex8(s.address) +
                                               " to " + Hex8(s.End() - 1) +
                                               ", outside the chip's flash (" +
                                               Hex8(kFlashAddress) + " to " + Hex8(end - 1) + ", " +
                                               std::to_string(flashBytes / 1024) + " KiB)");
    }
}

}  // namespace cli
