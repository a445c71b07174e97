/*
 * Turns numbers into text and command-line text into values, without shared state; a reset mode
 * that is not understood comes back as nullopt.
 */
#include <algorithm>
#include <charconv>

#include "cli/cli.h"

namespace cli {

// Joins neighbours into ranges: 0, 1, 2, 5 gives "0-2,5". Ranges form only where the numbers
// ascend.
std::string FormatNumberList(const std::vector<std::uint32_t>& numbers)
{
    if (numbers.empty())
        return "none";
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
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

// Names are tried first, then a number as the index.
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
