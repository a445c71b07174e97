// The Intel HEX reader: a file's bytes to lines, each line to the image.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "images/file_io.h"
#include "images/images.h"

namespace {

bool Fail(MessageOwner* owner, const char* text, const char* caption, MessageIcon icon,
          std::string detail)
{
    Message message;
    message.text = text;
    message.caption = caption;
    message.icon = icon;
    message.detail = std::move(detail);
    ShowMessage(owner, message);
    return false;
}

std::string LineDetail(const HexLoaderState& state, const std::string& reason)
{
    if (state.lineNumber <= 0)
        return reason;
    return "line " + std::to_string(state.lineNumber) + ": " + reason;
}

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Value of each hexadecimal digit, -1 for every other character.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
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

int HexValue(char c)
{
    return kHexValue[static_cast<unsigned char>(c)];
}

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

class LineFeeder {
public:
    LineFeeder(MessageOwner* owner, FlashImage& image) : owner_(owner), image_(image) {}

    // A line's CR before its LF goes with the line end in both encodings, so that LF and CR LF
    // files read alike and a blank line is empty.
    bool Feed(std::string_view line)
    {
        ++state_.lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return true;
        return ParseHexRecord(owner_, line, image_, state_);
    }

private:
    MessageOwner* owner_;
    FlashImage& image_;
    HexLoaderState state_;
};

bool FeedLines(LineFeeder& feeder, std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lineFeed = text.find('\n', start);
        if (lineFeed == std::string_view::npos)
            return feeder.Feed(text.substr(start));
        if (!feeder.Feed(text.substr(start, lineFeed - start)))
            return false;
        start = lineFeed + 1;
    }
    return true;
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

bool LoadWideText(LineFeeder& feeder, std::span<const std::uint8_t> text)
{
    return FeedLines(feeder, WideToUtf8(text));
}

bool LoadNarrowText(MessageOwner* owner, LineFeeder& feeder, std::span<const std::uint8_t> text)
{
    // A zero byte ends 8-bit text, as the conversion to wide text always did.
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    const std::string_view narrow(reinterpret_cast<const char*>(text.data()),
                                  static_cast<std::size_t>(end - text.begin()));
    if (!FeedLines(feeder, narrow))
        return false;
    // Zero padding after the text is harmless; anything else there would be records never read,
    // and a binary image, whose first byte is often 0, would load as an empty success.
    if (std::any_of(end, text.end(), [](std::uint8_t b) { return b != 0; })) {
        HexLoaderState at;
        at.lineNumber = 1 + static_cast<int>(std::count(narrow.begin(), narrow.end(), '\n'));
        return Fail(owner, kMsgFileFormatError, kCaptionError, MessageIcon::Error,
                    LineDetail(at, "a zero byte, with more after it"));
    }
    return true;
}

}  // namespace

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

bool ParseHexRecord(MessageOwner* owner, std::string_view line, FlashImage& image,
                    HexLoaderState& state)
{
    auto formatError = [&](const std::string& reason) {
        return Fail(owner, kMsgFileFormatError, kCaptionError, MessageIcon::Error,
                    LineDetail(state, reason));
    };
    if (line.empty() || line.front() != ':')
        return formatError("a record begins with ':'");
    // Blanks after the checksum are harmless; anything else there is refused below, so that a
    // file with CR-only line ends is not taken for its first record.
    std::size_t end = line.size();
    while (end > 1 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    std::string_view record = line.substr(0, end);
    if (record.size() < 11)
        return formatError("record too short");
    for (std::size_t i = 1; i < record.size(); ++i) {
        if (HexValue(record[i]) < 0)
            return formatError("not a hexadecimal digit in column " + std::to_string(i + 1));
    }
    // Every character is a digit now, where ParseNumber and the table agree.
    auto byteAt = [&](std::size_t position) {
        return static_cast<std::uint8_t>(HexValue(record[position]) * 16 +
                                         HexValue(record[position + 1]));
    };
    const int count = byteAt(1);
    const std::size_t expected = 11 + 2 * static_cast<std::size_t>(count);
    if (record.size() < expected)
        return formatError("shorter than its byte count");
    if (record.size() > expected)
        return formatError("longer than its byte count");
    std::uint8_t sum = 0;
    for (std::size_t position = 1; position < expected; position += 2)
        sum = static_cast<std::uint8_t>(sum + byteAt(position));
    if (sum != 0)
        return formatError("checksum mismatch");

    const auto address = static_cast<std::uint16_t>(ParseNumber(record.substr(3, 4), 16));
    const int type = byteAt(7);
    const std::string_view data = record.substr(9, 2 * static_cast<std::size_t>(count));
    switch (type) {
    case 0x00:
        break;
    case 0x02:
        state.segmentBase = static_cast<std::uint16_t>(ParseNumber(data, 16));
        return true;
    case 0x04:
        state.upperAddress = static_cast<std::uint16_t>(ParseNumber(data, 16));
        return true;
    default:  // end of file (01) and the start addresses (03, 05): the loader reads on
        return true;
    }

    // The sum wraps at 32 bits and is compared as a signed number, so an upper address of
    // 0x8000 and above lies below the flash.
    const auto absolute = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        state.upperAddress * 65536u + state.segmentBase * 16u + address));
    if (absolute < FlashBase)
        return Fail(owner, kMsgHexAddressError, kAppTitle, MessageIcon::None,
                    LineDetail(state, "address " + Hex32(static_cast<std::uint32_t>(absolute)) +
                                          " is below the flash"));
    const std::int64_t offset = static_cast<std::int64_t>(absolute) - FlashBase;
    const std::int64_t capacity = std::clamp<std::int32_t>(image.capacity, 0, kFlashImageSize);
    if (offset + count > capacity)
        return Fail(
            owner, kMsgFileSizeMismatch, kCaptionError, MessageIcon::Error,
            LineDetail(state, "data up to " + Hex32(static_cast<std::uint32_t>(absolute + count)) +
                                  " does not fit the image"));
    for (int i = 0; i < count; ++i)
        image.bytes[static_cast<std::size_t>(offset + i)] =
            byteAt(9 + 2 * static_cast<std::size_t>(i));
    if (count > 0) {
        if (image.firstAddress == -1 || absolute < image.firstAddress)
            image.firstAddress = absolute;
        image.length = std::max(image.length, static_cast<std::int32_t>(offset + count));
    }
    return true;
}

bool LoadHexData(MessageOwner* owner, std::span<const std::uint8_t> fileBytes, FlashImage& image)
{
    if (fileBytes.empty())
        return Fail(owner, kMsgEmptyFile, kAppTitle, MessageIcon::Exclamation, "");
    LineFeeder feeder(owner, image);
    if (fileBytes.size() >= 2 && fileBytes[0] == 0xFF && fileBytes[1] == 0xFE)
        return LoadWideText(feeder, fileBytes.subspan(2));
    return LoadNarrowText(owner, feeder, fileBytes);
}

bool LoadHexFile(MessageOwner* owner, const std::string& path, FlashImage& image)
{
    images_io::ReadResult file = images_io::ReadRegularFile(path);
    switch (file.status) {
    case images_io::ReadStatus::Ok:
        return LoadHexData(owner, file.data, image);
    case images_io::ReadStatus::TooLarge:
        return Fail(owner, kMsgFileSizeMismatch, kCaptionError, MessageIcon::Error, file.reason);
    case images_io::ReadStatus::OpenFailed:
    case images_io::ReadStatus::NotRegularFile:
    case images_io::ReadStatus::ReadFailed:
        break;
    }
    return Fail(owner, kMsgCannotOpenFile, kAppTitle, MessageIcon::Exclamation, file.reason);
}
