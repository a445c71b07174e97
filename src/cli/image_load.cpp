#include <cstdio>

#include "cli/cli.h"
#include "images/file_io.h"
#include "images/images.h"

namespace cli {

namespace {

std::string Hex8(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

bool LooksLikeHex(const std::vector<std::uint8_t>& data)
{
    for (std::uint8_t c : data) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        return c == ':';
    }
    return false;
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
    images_io::ReadResult file = images_io::ReadRegularFile(path);
    if (file.status != images_io::ReadStatus::Ok)
        throw CommandError(kExitUsage, "cannot read " + path + ": " + file.reason);
    if (file.data.empty())
        throw CommandError(kExitUsage, path + ": the file is empty");
    Image image;
    image.path = path;
    if (LooksLikeHex(file.data)) {
        image.format = "Intel HEX";
        FlashImage flash;
        RecordingOwner owner;
        if (!LoadHexData(&owner, file.data, flash))
            throw CommandError(
                kExitUsage,
                path + ": not a HEX file this reader takes" +
                    (owner.messages.empty() ? "" : " (" + owner.messages[0].detail + ")"));
        if (flash.firstAddress >= 0 && flash.length > flash.firstAddress - FlashBase) {
            auto from = static_cast<std::size_t>(flash.firstAddress - FlashBase);
            auto to = static_cast<std::size_t>(flash.length);
            image.segments.push_back({static_cast<std::uint32_t>(flash.firstAddress),
                                      {flash.bytes.begin() + static_cast<long>(from),
                                       flash.bytes.begin() + static_cast<long>(to)}});
        }
    } else {
        image.format = "binary";
        image.segments.push_back({binAddress, std::move(file.data)});
    }
    return image;
}

void CheckImageFits(const Image& image, std::uint32_t flashBytes)
{
    const std::uint64_t end = std::uint64_t{kFlashAddress} + flashBytes;
    for (const Segment& s : image.segments) {
        std::uint64_t last = std::uint64_t{s.address} + s.bytes.size();
        if (s.address < kFlashAddress || last > end)
            throw CommandError(kExitUsage, image.path + ": the image covers " + Hex8(s.address) +
                                               " to " + Hex8(last - 1) +
                                               ", outside the chip's flash (" +
                                               Hex8(kFlashAddress) + " to " + Hex8(end - 1) + ", " +
                                               std::to_string(flashBytes / 1024) + " KiB)");
    }
}

}  // namespace cli
