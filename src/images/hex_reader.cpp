// The Intel HEX reader: a file's bytes to lines, each line to a record, each record to the window's
// image or to the command line's segments.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "images/file_io.h"
#include "images/images.h"
#include "images/readers.h"

namespace {

// Value of each hexadecimal digit, -1 for every other character.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    // Filled with -1 first, so that only the digits written below count; each letter's value goes
    // to both cases, 'B' and 'b' giving 11.
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t c = '0'; c <= '9'; ++c)
        table[c] = static_cast<std::int8_t>(c - '0');
    for (std::size_t c = 'A'; c <= 'F'; ++c) {
        table[c] = static_cast<std::int8_t>(c - 'A' + 10);
        table[c - 'A' + 'a'] = static_cast<std::int8_t>(c - 'A' + 10);
    }
    return table;
}();

// Counts a character that is no digit of the radix as 0 instead of reporting it, unlike HexDigit,
// whose -1 lets a caller refuse it.
int DigitValue(char c, int radix)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    switch (radix) {
    case 16:
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        [[fallthrough]];
    case 10:
        return (c >= '0' && c <= '9') ? c - '0' : 0;
    case 2:
        return c == '1' ? 1 : 0;
    default:
        return 0;
    }
}

// Encodes by range into one to four bytes: U+20AC takes the third branch and gives E2 82 AC.
// Surrogates are not checked here; WideToUtf8 has replaced them before the call.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16LE to UTF-8 in one pass; a LF stays a LF byte, which UTF-8 uses for nothing else.
std::string WideToUtf8(std::span<const std::uint8_t> text)
{
    std::string out;
    out.reserve(text.size() / 2 + 1);
    auto unit = [&](std::size_t at) {
        return static_cast<char32_t>(text[at] | (text[at + 1] << 8));
    };
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        char32_t c = unit(i);
        i += 2;
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // The second half is consumed only when it completes the pair; otherwise it stays for the
        // next turn. D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const char32_t low = unit(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;  // an unpaired surrogate
        AppendUtf8(out, c);
    }
    if (i < text.size())
        AppendUtf8(out, 0xFFFD);  // half a code unit at the end
    return out;
}

ImageError Error(ImageErrorKind kind, int line, std::string reason)
{
    return ImageError{kind, line, std::move(reason)};
}

}  // namespace

namespace images_detail {

int HexDigit(char c)
{
    return kHexValue[static_cast<unsigned char>(c)];
}

std::string HexAddress(std::uint64_t value)
{
    // Pads to eight digits but does not cut: 0x100000000 prints with nine. The longest result, 0x
    // and sixteen digits with the closing zero, takes 19 of the 24 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Stops at the first error that visit returns. Blank lines are counted though not visited, so the
// numbers agree with a text editor's.
std::optional<ImageError> ForEachLine(std::string_view text, const LineVisitor& visit)
{
    // A line's CR before its LF goes with the line end in both encodings, so that LF and CR LF
    // files read alike and a blank line is empty.
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lineFeed = text.find('\n', start);
        std::string_view line = lineFeed == std::string_view::npos
                                    ? text.substr(start)
                                    : text.substr(start, lineFeed - start);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty()) {
            if (auto error = visit(line, number))
                return error;
        }
        if (lineFeed == std::string_view::npos)
            break;
        start = lineFeed + 1;
    }
    return std::nullopt;
}

std::optional<ImageError> ForEachHexLine(std::span<const std::uint8_t> fileBytes,
                                         const LineVisitor& visit)
{
    // The converted text is a temporary that lives until ForEachLine returns, so a visitor must
    // not keep a line, or a record's dataText, beyond its call.
    if (fileBytes.size() >= 2 && fileBytes[0] == 0xFF && fileBytes[1] == 0xFE)
        return ForEachLine(WideToUtf8(fileBytes.subspan(2)), visit);
    // A zero byte ends 8-bit text, as the conversion to wide text always did.
    const auto end = std::find(fileBytes.begin(), fileBytes.end(), std::uint8_t{0});
    const std::string_view narrow(reinterpret_cast<const char*>(fileBytes.data()),
                                  static_cast<std::size_t>(end - fileBytes.begin()));
    // Lines before the zero byte are visited first, so their errors come ahead of the one below;
    // by the time that one is returned, the visitor has already taken those records in.
    if (auto error = ForEachLine(narrow, visit))
        return error;
    // Zero padding after the text is harmless; anything else there would be records never read,
    // and a binary image, whose first byte is often 0, would load as an empty success.
    if (std::any_of(end, fileBytes.end(), [](std::uint8_t b) { return b != 0; }))
        return Error(ImageErrorKind::Format,
                     1 + static_cast<int>(std::count(narrow.begin(), narrow.end(), '\n')),
                     "a zero byte, with more after it");
    return std::nullopt;
}

// Checks a whole record and splits it: ':' at 0, then in pairs of digits the count at 1, address
// at 3, type at 7, data from 9 and the checksum last. The reason returned has no line number,
// which callers add. After a refusal the record may be partly filled, so its fields count only on
// success.
std::optional<std::string> DecodeHexRecord(std::string_view line, HexRecord& record)
{
    if (line.empty() || line.front() != ':')
        return "a record begins with ':'";
    // Blanks after the checksum are harmless; anything else there is refused below, so that a
    // file with CR-only line ends is not taken for its first record.
    std::size_t end = line.size();
    while (end > 1 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    std::string_view text = line.substr(0, end);
    // The shortest record has 11 characters: ':' and two digits each for the count, both address
    // bytes, the type and the checksum.
    if (text.size() < 11)
        return "record too short";
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (HexDigit(text[i]) < 0)
            return "not a hexadecimal digit in column " + std::to_string(i + 1);
    }
    auto byteAt = [&](std::size_t position) {
        return static_cast<std::uint8_t>(HexDigit(text[position]) * 16 +
                                         HexDigit(text[position + 1]));
    };
    record.count = byteAt(1);
    // Each data byte adds two digits, so a count of 16 needs 11 + 32 = 43 characters. With the
    // exact length known, the reads below stay inside the text.
    const std::size_t expected = 11 + 2 * std::size_t{record.count};
    if (text.size() < expected)
        return "shorter than its byte count";
    if (text.size() > expected)
        return "longer than its byte count";
    // The checksum byte is part of the sum and brings it to 0 modulo 256: for :00000001FF, 01 + FF
    // = 0x100, which the cast cuts to 0.
    std::uint8_t sum = 0;
    for (std::size_t position = 1; position < expected; position += 2)
        sum = static_cast<std::uint8_t>(sum + byteAt(position));
    if (sum != 0)
        return "checksum mismatch";
    record.address = static_cast<std::uint16_t>(byteAt(3) << 8 | byteAt(5));
    record.type = byteAt(7);
    record.dataText = text.substr(9, 2 * std::size_t{record.count});
    // Bytes past count keep what an earlier record left, since callers may decode into the same
    // record again.
    for (std::size_t i = 0; i < record.count; ++i)
        record.data[i] = byteAt(9 + 2 * i);
    return std::nullopt;
}

std::optional<ImageError> ReadIntelHex(std::span<const std::uint8_t> fileBytes,
                                       ImageBuilder& builder, bool requireEnd)
{
    // Both bases last until a record of their own type replaces them, and they add up: an 04
    // record with 0x0800 puts a data record at 0x0100 at 0x08000100. In 64 bits the sum does not
    // wrap, so an address past 32 bits reaches the builder's range check as it is.
    std::uint64_t segmentBase = 0;
    std::uint64_t upperAddress = 0;
    HexRecord record;
    bool ended = false;
    int lastLine = 0;
    auto error = ForEachHexLine(
        fileBytes, [&](std::string_view line, int number) -> std::optional<ImageError> {
            lastLine = number;
            if (auto reason = DecodeHexRecord(line, record))
                return Error(ImageErrorKind::Format, number, *reason);
            switch (record.type) {
            case 0x00:
                return builder.Add(upperAddress * 65536 + segmentBase * 16 + record.address,
                                   record.Data(), number);
            case 0x02:
            case 0x04: {
                // Any other length would leave the address of what follows a guess.
                if (record.count != 2)
                    return Error(ImageErrorKind::Format, number,
                                 "an extended address record holds 2 bytes, not " +
                                     std::to_string(record.count));
                const std::uint64_t value = std::uint64_t{record.data[0]} << 8 | record.data[1];
                (record.type == 0x02 ? segmentBase : upperAddress) = value;
                return std::nullopt;
            }
            case 0x01:  // end of file: records after it still count, as in the window's reader
                ended = true;
                return std::nullopt;
            case 0x03:  // start addresses: nothing to write
            case 0x05:
                return std::nullopt;
            default: {
                char type[8];
                std::snprintf(type, sizeof type, "%02X", record.type);
                return Error(ImageErrorKind::Format, number,
                             std::string("unknown record type ") + type);
            }
            }
        });
    // A file of blank lines alone has lastLine 0 and is let through here; LoadImageData then
    // reports that it has no data.
    if (!error && requireEnd && !ended && lastLine > 0)
        return Error(ImageErrorKind::Format, lastLine,
                     "the file ends without an end-of-file record (truncated?)");
    return error;
}

}  // namespace images_detail

using images_detail::DecodeHexRecord;
using images_detail::HexRecord;

std::string ImageError::Describe() const
{
    switch (kind) {
    case ImageErrorKind::CannotRead:
        return "cannot read the file: " + reason;
    case ImageErrorKind::TooLarge:
        return "the file is " + reason;
    case ImageErrorKind::Empty:
        return "the file is empty";
    default:
        break;
    }
    return line > 0 ? "line " + std::to_string(line) + ": " + reason : reason;
}

// Reports trouble through its return value alone: an empty text gives -1, another radix 0, a value
// over INT32_MAX gives INT32_MIN, and a wrong digit counts as 0. In radix 16, "1G" gives 16 and
// "80000000" gives INT32_MIN.
std::int32_t ParseNumber(std::string_view text, int radix)
{
    if (text.empty())
        return -1;
    if (radix != 2 && radix != 10 && radix != 16)
        return 0;
    // Digit by digit in 64 bits: once past INT32_MAX every further digit can only add.
    std::int64_t value = 0;
    for (char c : text) {
        value = value * radix + DigitValue(c, radix);
        if (value > INT32_MAX)
            return INT32_MIN;
    }
    return static_cast<std::int32_t>(value);
}

// Applies one record to the flash image. The state carries the bases from one call to the next,
// and its lineNumber has to be set before the call, since errors quote it. The image changes only
// after the range checks, so a refused record writes nothing.
std::optional<ImageError> ReadHexRecord(std::string_view line, FlashImage& image,
                                        HexLoaderState& state)
{
    HexRecord record;
    if (auto reason = DecodeHexRecord(line, record))
        return Error(ImageErrorKind::Format, state.lineNumber, *reason);
    switch (record.type) {
    case 0x00:
        break;
    case 0x02:
        state.segmentBase = static_cast<std::uint16_t>(ParseNumber(record.dataText, 16));
        return std::nullopt;
    case 0x04:
        state.upperAddress = static_cast<std::uint16_t>(ParseNumber(record.dataText, 16));
        return std::nullopt;
    default:  // end of file (01) and the start addresses (03, 05): the loader reads on
        return std::nullopt;
    }

    // The sum wraps at 32 bits and is compared as a signed number, so an upper address of
    // 0x8000 and above lies below the flash.
    const int count = record.count;
    const auto absolute = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        state.upperAddress * 65536u + state.segmentBase * 16u + record.address));
    if (absolute < FlashBase)
        return Error(ImageErrorKind::BelowRange, state.lineNumber,
                     "address " + images_detail::HexAddress(static_cast<std::uint32_t>(absolute)) +
                         " is below the flash");
    const std::int64_t offset = static_cast<std::int64_t>(absolute) - FlashBase;
    // A negative capacity counts as 0 and one above kFlashImageSize as that size, so the check
    // below holds to the image's limit whatever the field says.
    const std::int64_t capacity = std::clamp<std::int32_t>(image.capacity, 0, kFlashImageSize);
    // A record that fits only in part is refused whole: at offset 0xFFF8 with a capacity of
    // 0x10000, 16 bytes would end at 0x10008.
    if (offset + count > capacity)
        return Error(ImageErrorKind::BeyondRange, state.lineNumber,
                     "data up to " +
                         images_detail::HexAddress(static_cast<std::uint32_t>(absolute + count)) +
                         " does not fit the image");
    std::copy_n(record.data.begin(), count, image.bytes.begin() + offset);
    if (count > 0) {
        // Here -1 means no data yet; it needs its own test, because a flash address is not smaller
        // than it.
        if (image.firstAddress == -1 || absolute < image.firstAddress)
            image.firstAddress = absolute;
        // Measured from the flash base to the end of the highest data, gaps included: 16 bytes at
        // offset 0x100 raise a length of 0 to 0x110.
        image.length = std::max(image.length, static_cast<std::int32_t>(offset + count));
    }
    return std::nullopt;
}

// Starts with fresh bases but does not clear the image: records go over what it holds, and those
// before a refused line stay in it. A file without data records succeeds and leaves the image
// alone, and no end record is asked for.
std::optional<ImageError> ReadHexData(std::span<const std::uint8_t> fileBytes, FlashImage& image)
{
    if (fileBytes.empty())
        return Error(ImageErrorKind::Empty, 0, "");
    HexLoaderState state;
    return images_detail::ForEachHexLine(fileBytes, [&](std::string_view line, int number) {
        state.lineNumber = number;
        return ReadHexRecord(line, image, state);
    });
}

std::optional<ImageError> ReadHexFile(const std::string& path, FlashImage& image)
{
    // Reads under the default limit, kMaxReadSize. A file past it is TooLarge; the other failures
    // share CannotRead, with the detail kept in the reason.
    images_io::ReadResult file = images_io::ReadRegularFile(path);
    switch (file.status) {
    case images_io::ReadStatus::Ok:
        return ReadHexData(file.data, image);
    case images_io::ReadStatus::TooLarge:
        return Error(ImageErrorKind::TooLarge, 0, file.reason);
    case images_io::ReadStatus::OpenFailed:
    case images_io::ReadStatus::NotRegularFile:
    case images_io::ReadStatus::ReadFailed:
        break;
    }
    return Error(ImageErrorKind::CannotRead, 0, file.reason);
}
