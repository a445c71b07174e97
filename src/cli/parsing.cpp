/*
 * Turns option text into numbers, lists and reset modes, and number lists back into text. The
 * parsers return an empty optional for text they refuse and leave the message to the caller.
 * ParseUnsigned does the number work for both ParseNumberList and ParseResetMode.
 */
#include <algorithm>
#include <charconv>

#include "cli/cli.h"

namespace cli {

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max)
{
    int base = 10;
    // A bare "0x" is left as decimal and then fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // Refuses overflow, trailing characters and values above max; a sign fails too, as from_chars
    // takes none for an unsigned type.
    if (ec != std::errc() || ptr != end || value > max)
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint32_t>> ParseNumberList(std::string_view text, std::uint32_t max)
{
    std::vector<std::uint32_t> numbers;
    if (text.empty())
        return std::nullopt;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        std::size_t dash = item.find('-');
        auto first = ParseUnsigned(item.substr(0, dash), max);
        auto last =
            dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1), max);
        // Refuses an empty item, as in "1,,2", and a range that runs backwards, as in "5-3".
        if (!first || !last || *last < *first)
            return std::nullopt;
        // The counter has 64 bits, so a range ending at 0xFFFFFFFF still ends.
        for (std::uint64_t n = *first; n <= *last; ++n)
            numbers.push_back(static_cast<std::uint32_t>(n));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::string FormatNumberList(const std::vector<std::uint32_t>& numbers)
{
    if (numbers.empty())
        return "none";
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        // Extends the run while the next number is one higher: 1, 2, 3, 7 gives "1-3,7". Unsorted
        // input would not be joined.
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!text.empty())
            text += ',';
        text += std::to_string(numbers[i]);
        if (j > i)
            text += '-' + std::to_string(numbers[j]);
        i = j + 1;
    }
    return text;
}

bool IsBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<int> ParseResetMode(std::string_view text)
{
    for (std::size_t k = 0; k < kResetModeNames.size(); ++k)
        if (text == kResetModeNames[k])
            return static_cast<int>(k);
    if (auto n = ParseUnsigned(text, kResetModeNames.size() - 1))
        return static_cast<int>(*n);
    return std::nullopt;
}

}  // namespace cli
