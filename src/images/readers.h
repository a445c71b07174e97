// What the readers of the image layer share: text lines, the Intel HEX record, and the builder
// that turns the data a reader meets into segments. Internal to src/images.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "images/images.h"

namespace images_detail {

// Value of a hexadecimal digit; -1 for any other character.
int HexDigit(char c);

// "0x0800FFFF"; an address past 32 bits keeps its ninth digit.
std::string HexAddress(std::uint64_t value);

// Visits the lines of `text`, numbered from 1: each ends at a LF, a CR before the LF goes with
// the line end, and empty lines are counted but not visited. Stops at the first error.
using LineVisitor = std::function<std::optional<ImageError>(std::string_view line, int number)>;
std::optional<ImageError> ForEachLine(std::string_view text, const LineVisitor& visit);

// The lines of an Intel HEX file's bytes: UTF-16LE after the byte-order mark FF FE, else 8-bit
// text ended by the first zero byte, after which only zero bytes may follow (checked once the
// lines before it were visited).
std::optional<ImageError> ForEachHexLine(std::span<const std::uint8_t> fileBytes,
                                         const LineVisitor& visit);

struct HexRecord {
    std::uint8_t count = 0;
    std::uint16_t address = 0;
    std::uint8_t type = 0;
    std::array<std::uint8_t, 255> data{};
    std::string_view dataText;  // the data's digits, within the line decoded
    std::span<const std::uint8_t> Data() const { return {data.data(), count}; }
};

// One line, its line end removed, to a record; the reason when it is malformed (the colon, the
// digits, the length against the count, the checksum). Blanks after the checksum are allowed.
std::optional<std::string> DecodeHexRecord(std::string_view line, HexRecord& record);

// Collects the data a reader meets, in file order, and makes the segments: where pieces overlap,
// the later one wins.
class ImageBuilder {
public:
    explicit ImageBuilder(const ImageReadOptions& options)
        : lowest_(options.lowest), end_(options.end), maxTotal_(options.maxTotal)
    {
    }

    // Takes `bytes` at `address`; the error, with `line` and `where` before its reason, when they
    // fall outside the range taken (an empty piece, when its address does; no address wraps), or
    // when all pieces together would pass the total allowed.
    std::optional<ImageError> Add(std::uint64_t address, std::span<const std::uint8_t> bytes,
                                  int line, const std::string& where = {});
    bool Empty() const { return pieces_.empty(); }
    std::vector<ImageSegment> Finish();

private:
    struct Piece {
        std::uint64_t address;
        std::size_t offset;  // into pool_
        std::size_t size;
    };
    std::uint64_t lowest_;
    std::uint64_t end_;
    std::uint64_t maxTotal_;
    std::vector<std::uint8_t> pool_;
    std::vector<Piece> pieces_;
};

// With `requireEnd`, a file without an end-of-file record is refused at its last line.
std::optional<ImageError> ReadIntelHex(std::span<const std::uint8_t> fileBytes,
                                       ImageBuilder& builder, bool requireEnd = false);
std::optional<ImageError> ReadSRecords(std::span<const std::uint8_t> fileBytes,
                                       ImageBuilder& builder);
std::optional<ImageError> ReadElf(std::span<const std::uint8_t> fileBytes, ImageBuilder& builder);

}  // namespace images_detail
