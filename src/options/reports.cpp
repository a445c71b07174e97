/*
 * Renders the result pages as text with CR LF line ends. The option report reads the raw bytes
 * directly, without decoding them to settings, and builds its left column before joining it to two
 * sector columns. The hex dump instead fills a string of fixed size through a pointer.
 */
#include <stdexcept>

#include "options/options.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool Bit(std::uint8_t byte, int bit)
{
    return (byte >> bit) & 1;
}

std::string_view EnableDisable(std::uint8_t byte, int bit)
{
    return Bit(byte, bit) ? option_texts::kDisable : option_texts::kEnable;
}

// "%X": upper case, no leading zero.
void AppendHexNoPad(std::string& out, std::uint8_t byte)
{
    // 0x05 gives "5", 0x00 gives "0" and 0xA0 gives "A0".
    if (byte >= 0x10)
        out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

void AppendSector(std::string& out, int sector, const OptionBytes& b)
{
    out += option_texts::kSectorPrefix;
    out += std::to_string(sector);
    out += option_texts::kSectorSuffix;
    // Sector 1 is bit 0 of b[8] and sector 9 is bit 0 of b[10]; a set bit means not protected.
    out += sector <= 8 ? EnableDisable(b[8], sector - 1) : EnableDisable(b[10], sector - 9);
}

}  // namespace

std::string RenderOptionReport(const OptionBytes& b)
{
    using namespace option_texts;
    const std::uint8_t config = b[2];
    const std::string_view level = b[0] == 0xAA ? "0" : b[0] == 0xCC ? "2" : "1";

    std::array<std::string, 8> left;
    left[0].append(kVddaLabel).append(kValueGap).append(Bit(config, 5) ? kEnable : kDisable);
    left[1].append(kBootLabel).append(kValueGap).append(Bit(config, 4) ? kBoot1 : kBoot0);
    left[2].append(kStandbyLabel).append(kValueGap).append(EnableDisable(config, 2));
    left[3].append(kStopLabel).append(kValueGap).append(EnableDisable(config, 1));
    left[4].append(kWatchdogLabel).append(kValueGap).append(Bit(config, 0) ? kHardware : kSoftware);
    left[5].append(kReadProtectionLabel).append(level);
    left[6].append(kUserData1Label);
    AppendHexNoPad(left[6], b[4]);
    left[7].append(kUserData2Label);
    AppendHexNoPad(left[7], b[6]);

    std::string text;
    text.reserve(1024);
    for (std::size_t k = 1; k <= 8; ++k) {
        text += left[k - 1];
        text += kLinePadding[k - 1];
        // Sectors run downwards: the first line shows 16 and 8, the last 9 and 1.
        AppendSector(text, static_cast<int>(17 - k), b);
        text += kColumnGap;
        AppendSector(text, static_cast<int>(9 - k), b);
        text += k < 8 ? "\r\n" : "\r\n\r\n";
    }
    // The raw bytes include complements and copies, each followed by a space, with no line end
    // after the last.
    for (std::uint8_t byte : b) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xF];
        text += ' ';
    }
    return text;
}

std::string RenderHexDump(std::span<const std::uint8_t> area)
{
    if (area.size() != kHexDumpAreaSize)
        throw std::invalid_argument("RenderHexDump: the flash area must be 65536 bytes");

    // Every line has the same length, so the text is sized once and written in place.
    std::string text(kHexDumpTextLength, '\0');
    // Nothing checks this pointer, so each line must write exactly kHexDumpLineLength characters:
    // 11 up to the first tab, 32 digits, 8 tabs and CR LF make 53.
    char* out = text.data();
    for (std::size_t o = 0; o < kHexDumpAreaSize; o += 16) {
        *out++ = '0';
        *out++ = '8';
        *out++ = '0';
        *out++ = '0';
        *out++ = '-';
        // Four digits are enough, as the last line's offset is 0xFFF0.
        for (int shift = 12; shift >= 0; shift -= 4)
            *out++ = kHexDigits[(o >> shift) & 0xF];
        *out++ = ':';
        *out++ = '\t';
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint8_t byte = area[o + i];
            *out++ = kHexDigits[byte >> 4];
            *out++ = kHexDigits[byte & 0xF];
            // A tab follows each pair of bytes, the last pair included.
            if (i & 1)
                *out++ = '\t';
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    return text;
}
