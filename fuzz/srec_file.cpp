// Feeds arbitrary bytes to the S-record reader. Beyond the sanitizers it checks that a load either
// fails with a reason, its line, and nothing kept, or gives ascending segments that neither
// overlap nor touch, and that those segments survive the Intel HEX writer and reader unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "images/images.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ImageReadOptions options;
    options.format = ImageFormat::SRecord;
    options.lowest = 0;  // S1 and S2 addresses lie below the flash
    const ImageLoad load = LoadImageData({data, size}, "fuzz.srec", options);
    if (load.error) {
        Check(load.image.segments.empty());
        Check(!load.error->Describe().empty());
        const int lines = 1 + static_cast<int>(std::count(data, data + size, '\n'));
        if (load.error->kind == ImageErrorKind::Empty || load.error->kind == ImageErrorKind::NoData)
            Check(load.error->line == 0);
        else
            Check(load.error->line >= 1 && load.error->line <= lines);
        return 0;
    }
    const auto& segments = load.image.segments;
    Check(!segments.empty());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Check(!segments[i].bytes.empty());
        Check(segments[i].End() <= (std::uint64_t{1} << 32));
        if (i > 0)
            Check(segments[i - 1].End() < segments[i].address);
    }

    // One HEX file per segment, one after the other: the reader reads on past each end record.
    std::vector<std::uint8_t> hex;
    for (const ImageSegment& s : segments) {
        const std::vector<std::uint8_t> part = EncodeIntelHex(s.address, s.bytes);
        hex.insert(hex.end(), part.begin(), part.end());
    }
    ImageReadOptions asHex = options;
    asHex.format = ImageFormat::IntelHex;
    const ImageLoad back = LoadImageData(hex, "fuzz.hex", asHex);
    Check(!back.error && back.image.segments.size() == segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i)
        Check(back.image.segments[i].address == segments[i].address &&
              back.image.segments[i].bytes == segments[i].bytes);
    return 0;
}
