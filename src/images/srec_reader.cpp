// The Motorola S-record reader.
#include <cstdio>

#include "images/images.h"
#include "images/readers.h"

namespace images_detail {
namespace {

ImageError FormatError(int line, std::string reason)
{
    return ImageError{ImageErrorKind::Format, line, std::move(reason)};
}

// Text for a reason, which may go out as JSON: printable ASCII as it is, any other byte in hex.
std::string Shown(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c >= ' ' && c <= '~') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// Bytes of the address field of each record type; 0 for the reserved type 4.
constexpr std::size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

}  // namespace

std::optional<ImageError> ReadSRecords(std::span<const std::uint8_t> fileBytes,
                                       ImageBuilder& builder)
{
    const std::string_view text(reinterpret_cast<const char*>(fileBytes.data()), fileBytes.size());
    std::uint32_t dataRecords = 0;
    std::vector<std::uint8_t> bytes;
    return ForEachLine(text, [&](std::string_view line, int number) -> std::optional<ImageError> {
        if (line.front() != 'S')
            return FormatError(number, "a record begins with 'S'");
        std::size_t end = line.size();
        while (end > 2 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
            --end;
        line = line.substr(0, end);
        if (line.size() < 2 || line[1] < '0' || line[1] > '9' || line[1] == '4')
            return FormatError(number, "not a record type: " + Shown(line.substr(0, 2)));
        const int type = line[1] - '0';
        if (line.size() < 4)
            return FormatError(number, "record too short");
        for (std::size_t i = 2; i < line.size(); ++i) {
            if (HexDigit(line[i]) < 0)
                return FormatError(number,
                                   "not a hexadecimal digit in column " + std::to_string(i + 1));
        }
        if (line.size() % 2 != 0)
            return FormatError(number, "an odd number of digits");
        bytes.clear();
        for (std::size_t i = 2; i < line.size(); i += 2)
            bytes.push_back(
                static_cast<std::uint8_t>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1])));
        // bytes: count, address, data, checksum; the count covers all after itself.
        const std::size_t count = bytes[0];
        if (bytes.size() - 1 < count)
            return FormatError(number, "shorter than its byte count");
        if (bytes.size() - 1 > count)
            return FormatError(number, "longer than its byte count");
        const std::size_t addressBytes = kAddressBytes[type];
        if (count < addressBytes + 1)
            return FormatError(number,
                               "byte count too small for an S" + std::to_string(type) + " record");
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes)
            sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0xFF)
            return FormatError(number, "checksum mismatch");
        std::uint32_t address = 0;
        for (std::size_t i = 1; i <= addressBytes; ++i)
            address = address << 8 | bytes[i];
        const std::span<const std::uint8_t> data(bytes.data() + 1 + addressBytes,
                                                 count - addressBytes - 1);
        switch (type) {
        case 0:  // a header: module name and such, nothing to write
            return std::nullopt;
        case 1:
        case 2:
        case 3:
            ++dataRecords;
            return builder.Add(address, data, number);
        default:
            break;
        }
        if (!data.empty())
            return FormatError(number, "an S" + std::to_string(type) + " record holds no data");
        if (type == 5 || type == 6) {
            // A count that disagrees means records were lost or added on the way.
            const std::uint32_t modulus = type == 5 ? 0x10000u : 0x1000000u;
            if (address != dataRecords % modulus)
                return FormatError(number, "the record count says " + std::to_string(address) +
                                               ", but " + std::to_string(dataRecords) +
                                               " data records came before it");
        }
        // S7, S8 and S9 end the data with a start address, which a flash write does not use.
        return std::nullopt;
    });
}

}  // namespace images_detail
