// Feeds arbitrary bytes to the ELF reader. Beyond the sanitizers it checks that a load either
// fails with a reason and nothing kept, or gives ascending segments inside the range taken that
// neither overlap nor touch, and never more data than the total allowed.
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
    options.format = ImageFormat::Elf;
    options.maxTotal = 1u << 20;  // small, so that the bound is met often
    const ImageLoad load = LoadImageData({data, size}, "fuzz.elf", options);
    if (load.error) {
        Check(load.image.segments.empty());
        Check(!load.error->Describe().empty());
        Check(load.error->line == 0);
        return 0;
    }
    const auto& segments = load.image.segments;
    Check(!segments.empty());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Check(!segments[i].bytes.empty());
        Check(segments[i].address >= options.lowest && segments[i].End() <= options.end);
        if (i > 0)
            Check(segments[i - 1].End() < segments[i].address);
        total += segments[i].bytes.size();
    }
    Check(total <= options.maxTotal);
    return 0;
}
