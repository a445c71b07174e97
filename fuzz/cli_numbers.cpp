// Arbitrary text into the command line's number and number-list parsers. The first byte picks the
// largest number a list may hold (as a flash's last page would). Besides crashes, undefined
// behaviour and runaway lists, it checks that a number reads the same in both notations, and that
// a list comes out ascending without repeats, within the limit, and back unchanged from its
// printed form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string HexText(std::uint64_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint32_t max = std::uint32_t{data[0]} * 16 + 15;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const auto value = cli::ParseUnsigned(text)) {
        Check(*value <= 0xFFFFFFFFu);
        Check(cli::ParseUnsigned(std::to_string(*value)) == value);
        Check(cli::ParseUnsigned(HexText(*value)) == value);
        Check(!cli::ParseUnsigned(std::to_string(*value), *value - (*value > 0 ? 1 : 0)) ||
              *value == 0);
    }
    if (const auto list = cli::ParseNumberList(text, max)) {
        Check(!list->empty() && list->size() <= std::size_t{max} + 1);
        for (std::size_t i = 0; i < list->size(); ++i) {
            Check((*list)[i] <= max);
            if (i > 0)
                Check((*list)[i - 1] < (*list)[i]);
        }
        Check(cli::ParseNumberList(cli::FormatNumberList(*list), max) == list);
    }
    return 0;
}
