/*
 * Builds the exact strings that tests feed in or compare against, from raw bytes and with no state
 * kept between calls. MakeHex sends its records through one local lambda that works out each
 * checksum as it writes. InfoLog joins five Entry blocks and has Bytes format its two spans.
 */
#include "support/expected_texts.h"

#include <algorithm>
#include <cstdio>

namespace {

// `each` is the printf format for one byte; its output and the closing NUL must fit in `buf`.
// "%02X " leaves a space after the last byte too.
std::string Bytes(std::span<const std::uint8_t> bytes, const char* each)
{
    std::string text;
    char buf[8];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, each, unsigned(b));
        text += buf;
    }
    return text;
}

}  // namespace

std::string MakeHex(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    std::string text;
    auto record = [&text](std::uint8_t type, std::uint16_t at, const std::uint8_t* bytes,
                          std::size_t n) {
        char buf[16];
        std::uint8_t sum = static_cast<std::uint8_t>(n + (at >> 8) + (at & 0xFF) + type);
        std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(n), unsigned(at), unsigned(type));
        text += buf;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", unsigned(bytes[i]));
            text += buf;
            sum = static_cast<std::uint8_t>(sum + bytes[i]);
        }
        // The check byte brings the record's sum to 0 modulo 256. The end record sums to 1 and so
        // gets FF: ":00000001FF".
        std::snprintf(buf, sizeof buf, "%02X\n", unsigned(static_cast<std::uint8_t>(-sum)));
        text += buf;
    };
    // No 16-bit upper half equals this, so the first data record always gets an address record
    // before it: 0x08000000 gives ":020000040800F2". Empty data yields the end record alone.
    std::uint32_t upper = 0xFFFFFFFF;
    for (std::size_t i = 0; i < data.size(); i += 16) {
        std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if ((at >> 16) != upper) {
            upper = at >> 16;
            std::uint8_t hi[2] = {static_cast<std::uint8_t>(upper >> 8),
                                  static_cast<std::uint8_t>(upper)};
            record(4, 0, hi, 2);
        }
        record(0, static_cast<std::uint16_t>(at), data.data() + i,
               std::min<std::size_t>(16, data.size() - i));
    }
    record(1, 0, nullptr, 0);
    return text;
}

std::string Entry(const std::string& text)
{
    return text + "\r\n\r\n   ";
}

std::string InfoLog(std::span<const std::uint8_t> options, std::span<const std::uint8_t> uniqueId)
{
    return Entry("BootLoader版本：3.1") + Entry("芯片ID：0440") +
           Entry("Options : " + Bytes(options, "%02X ")) +
           Entry("ID : " + Bytes(uniqueId, "%02X ")) +
           Entry("Flash size : 0x40 0x00 0xFF 0xFF ");
}
