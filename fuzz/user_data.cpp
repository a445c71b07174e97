// Arbitrary bytes into the user-data field reader. Besides crashes and undefined behaviour, it
// checks the reading against a second, plainer reading of the same text, and that a value shown
// again reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "options/options.h"

namespace {

std::optional<std::int32_t> Reference(std::string_view text)
{
    std::string field(text.substr(0, 63));
    std::size_t i = field.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos)
        return std::nullopt;
    int sign = 1;
    if (field[i] == '+' || field[i] == '-')
        sign = field[i++] == '-' ? -1 : 1;
    if (i >= field.size() || field[i] < '0' || field[i] > '9')
        return std::nullopt;
    // Only the low 32 bits are kept, so digits can be folded in modulo 2^32 via 64-bit steps.
    std::uint64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = (value * 10 + static_cast<std::uint64_t>(field[i] - '0')) % (1ull << 32);
    if (sign < 0)
        value = ((1ull << 32) - value) % (1ull << 32);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> value = ParseUserData(text);
    if (value != Reference(text))
        std::abort();
    if (value && ParseUserData(FormatUserData(*value)) != value)
        std::abort();
    return 0;
}
