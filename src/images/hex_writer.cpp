// The BIN and HEX writers.
#include <cstdio>

#include "images/images.h"

namespace {

// Goes out as it stands, so its checksum is already in the text: 02+00+00+04+08+00 is 0x0E, and
// 256 - 14 = 0xF2.
constexpr const char* kExtendedLinearRecord = ":020000040800F2";
constexpr const char* kEndOfFileRecord = ":00000001FF";

void AppendHexByte(std::string& text, std::uint8_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0F];
}

void AppendWideLine(std::vector<std::uint8_t>& out, std::string_view line)
{
    for (char c : line) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    for (std::uint8_t b :
         {std::uint8_t{0x0D}, std::uint8_t{0x00}, std::uint8_t{0x0A}, std::uint8_t{0x00}})
        out.push_back(b);
}

// The checksum is computed from the header and data before its own two digits are appended.
// `address` is the offset in the area and fits four digits, since it stays below 0x10000.
void AppendRecord(std::vector<std::uint8_t>& out, int count, int address, const std::string& data)
{
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X00", count, address);
    std::string line = head + data;
    AppendHexByte(line, HexChecksum(line));
    AppendWideLine(out, line);
}

}  // namespace

std::uint8_t HexChecksum(std::string_view recordText)
{
    if (!recordText.empty() && recordText.front() == ':')
        recordText.remove_prefix(1);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < recordText.size(); i += 2)
        sum = static_cast<std::uint8_t>(sum + ParseNumber(recordText.substr(i, 2), 16));
    // A sum of 0 gives 256, which the cast turns into 0.
    return static_cast<std::uint8_t>(256 - sum);
}

std::vector<std::uint8_t> EncodeHexFile(FlashArea bytes)
{
    std::vector<std::uint8_t> out{0xFF, 0xFE};
    AppendWideLine(out, kExtendedLinearRecord);
    // Pairs of bytes, a pair of two 0xFF being blank: each run of non-blank pairs within one
    // 16-byte line becomes one record.
    std::string pending;
    int n = 0;
    bool skipping = false;
    for (int j = 0; j < kFlashImageSize / 2; ++j) {
        const std::uint8_t first = bytes[static_cast<std::size_t>(2 * j)];
        const std::uint8_t second = bytes[static_cast<std::size_t>(2 * j + 1)];
        const bool blank = first == 0xFF && second == 0xFF;
        // Offset just past this pair.
        const int d = 2 * j + 2;
        if (!blank) {
            AppendHexByte(pending, first);
            AppendHexByte(pending, second);
            n += 2;
            skipping = false;
        }
        // A run ends at a blank pair or a line's end. With bytes 0 to 3 set and pair 4 blank, d is
        // 6 and n is 4, so the record starts at 6 - 4 - 2 = 0; a full first line gives 16 - 16 =
        // 0. The last pair ends a line, so nothing is pending after the loop.
        if ((d % 16 == 0 || blank) && !skipping) {
            if (n > 0) {
                AppendRecord(out, n, blank ? d - n - 2 : d - n, pending);
                pending.clear();
                n = 0;
            }
            if (blank)
                skipping = true;
        }
    }
    AppendWideLine(out, kEndOfFileRecord);
    return out;
}
