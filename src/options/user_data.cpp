#include "options/options.h"

namespace {
bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
}  // namespace

std::optional<std::int32_t> ParseUserData(std::string_view text)
{
    // Everything read is ASCII, so a byte count is a character count up to where reading stops.
    text = text.substr(0, kUserDataMaxChars);
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i]))
        return std::nullopt;
    // Accumulating modulo 2^32 keeps the low 8 bits of whatever number was typed.
    std::uint32_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

std::string FormatUserData(std::int32_t value)
{
    return std::to_string(value);
}
