// The command line's writers: BIN and 8-bit Intel HEX of any address and length.
#include <cstdio>
#include <stdexcept>

#include "images/file_io.h"
#include "images/images.h"

namespace {

// Encodes bytes at a 32-bit address as 8-bit Intel HEX, or passes raw bytes through, and has
// images_io::ReplaceFile write them. EncodeIntelHex cuts the data into records and tracks the
// upper address half, while AppendRecord formats each record and sums its bytes as it goes.
// Converted turns the file layer's result into an optional error, empty on success.
void AppendRecord(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto put = [&out](std::uint8_t b) {
        out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
        out.push_back(static_cast<std::uint8_t>(kDigits[b & 0x0F]));
    };
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address);
    auto sum = static_cast<std::uint8_t>(count + high + low + type);
    out.push_back(':');
    put(count);
    put(high);
    put(low);
    put(type);
    for (std::uint8_t b : data) {
        put(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    put(static_cast<std::uint8_t>(-sum));
    out.push_back('\r');
    out.push_back('\n');
}

std::optional<FileWriteError> Converted(const images_io::WriteResult& result)
{
    if (result.status == images_io::WriteStatus::Ok)
        return std::nullopt;
    return FileWriteError{result.status == images_io::WriteStatus::CannotCreate, result.reason};
}

}  // namespace

std::vector<std::uint8_t> EncodeIntelHex(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    // The sum is taken in 64 bits so that it cannot wrap; data ending exactly at 0xFFFFFFFF is
    // still accepted.
    if (std::uint64_t{address} + bytes.size() > (std::uint64_t{1} << 32))
        throw std::invalid_argument("Intel HEX data past 0xFFFFFFFF");
    std::vector<std::uint8_t> out;
    // Each byte takes two digits, and each record adds 13 characters: the colon, eight header
    // digits, two checksum digits and CR LF.
    out.reserve(bytes.size() * 2 + bytes.size() / 16 * 13 + 64);
    std::uint64_t at = address;
    std::size_t done = 0;
    // Starts empty so that the first pass writes an address record even when the upper half is 0.
    // Without data the loop never runs, and only the end-of-file record comes out.
    std::optional<std::uint32_t> upper;
    while (done < bytes.size()) {
        const auto high = static_cast<std::uint32_t>(at >> 16);
        if (upper != high) {
            const std::uint8_t value[2] = {static_cast<std::uint8_t>(high >> 8),
                                           static_cast<std::uint8_t>(high)};
            AppendRecord(out, 0x04, 0, value);
            upper = high;
        }
        // Records end on 16-byte boundaries, so none crosses into the next 64 KiB.
        const std::size_t n = std::min<std::size_t>(16 - at % 16, bytes.size() - done);
        // From 0x0800FFFA the first record takes 6 bytes; the next starts at 0x08010000, after a
        // new address record.
        AppendRecord(out, 0x00, static_cast<std::uint16_t>(at), bytes.subspan(done, n));
        done += n;
        at += n;
    }
    AppendRecord(out, 0x01, 0, {});
    return out;
}

std::optional<FileWriteError> SaveBinaryFile(const std::string& path,
                                             std::span<const std::uint8_t> bytes)
{
    return Converted(images_io::ReplaceFile(path, bytes));
}

std::optional<FileWriteError> CheckSaveTarget(const std::string& path)
{
    return Converted(images_io::CheckReplaceable(path));
}

std::optional<FileWriteError> SaveIntelHexFile(const std::string& path, std::uint32_t address,
                                               std::span<const std::uint8_t> bytes)
{
    // Encoding finishes before ReplaceFile is called, so a range error is thrown with the target
    // file untouched.
    return Converted(images_io::ReplaceFile(path, EncodeIntelHex(address, bytes)));
}
