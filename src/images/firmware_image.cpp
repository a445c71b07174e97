// The command line's firmware image: segments, the builder the readers fill, and the choice of
// reader by a file's content.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "images/file_io.h"
#include "images/images.h"
#include "images/readers.h"

namespace images_detail {

// Accepts a piece only when it lies wholly in the window from lowest_ up to but not including
// end_. The builder changes only after the last check, so a refused piece leaves it as it was. The
// line and the where text serve only the error message.
std::optional<ImageError> ImageBuilder::Add(std::uint64_t address,
                                            std::span<const std::uint8_t> bytes, int line,
                                            const std::string& where)
{
    // An empty piece is still checked: a HEX record of no bytes names an address too.
    if (address < lowest_)
        return ImageError{
            ImageErrorKind::BelowRange, line,
            where + "data at " + HexAddress(address) + " is below " + HexAddress(lowest_)};
    // Asked without forming address + size, which a 64-bit ELF address would wrap past the end.
    if (address > end_ || bytes.size() > end_ - address) {
        // Picks the wording, since the end address can be printed only when it fits 64 bits. With
        // address 0xFFFFFFFFFFFFFFF0 and 0x20 bytes, 0x20 exceeds the 0xF left, so the message
        // names the start alone.
        const bool wraps = bytes.size() > UINT64_MAX - address;
        return ImageError{ImageErrorKind::BeyondRange, line,
                          where + (wraps ? "data at " + HexAddress(address)
                                         : "data up to " + HexAddress(address + bytes.size())) +
                              " runs past " + HexAddress(end_)};
    }
    if (bytes.empty())
        return std::nullopt;
    // Pieces may overlap, so only their sum bounds what is gathered: an ELF file can name its
    // bytes in as many segments as it likes.
    if (pool_.size() + std::uint64_t{bytes.size()} > maxTotal_)
        return ImageError{ImageErrorKind::TooLarge, line,
                          where + "more than " + std::to_string(maxTotal_ >> 10) +
                              " KiB of data in all, more than any flash holds"};
    // The offset is taken before the insert, while the pool's size is still where these bytes will
    // start. The bytes are copied, so a caller may reuse its buffer at once, as ReadIntelHex does
    // with its one record.
    pieces_.push_back({address, pool_.size(), bytes.size()});
    pool_.insert(pool_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

std::vector<ImageSegment> ImageBuilder::Finish()
{
    // The union of the pieces first, then each piece painted in file order, so that a later
    // record wins wherever two overlap.
    std::vector<std::size_t> order(pieces_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes rather than the pieces, because the painting below still needs pieces_ in file
    // order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pieces_[a].address < pieces_[b].address;
    });
    std::vector<ImageSegment> segments;
    std::uint64_t segmentEnd = 0;
    for (std::size_t index : order) {
        const Piece& p = pieces_[index];
        // A piece that touches or overlaps the current segment joins it; only a gap starts a new
        // one. Pieces of 16 bytes at 0x08000000 and 0x08000010 give one segment of 32 bytes, and a
        // piece at 0x08000030 opens the next.
        if (segments.empty() || p.address > segmentEnd) {
            segments.push_back({static_cast<std::uint32_t>(p.address), {}});
            segmentEnd = p.address;
        }
        // The larger end is kept, because a short piece can lie inside a longer one: after 0x20
        // bytes at 0x100, 4 bytes at 0x108 leave the end at 0x120.
        segmentEnd = std::max(segmentEnd, p.address + p.size);
        // The filler does not survive: a segment has no gaps, so the next loop overwrites each
        // byte at least once.
        segments.back().bytes.resize(segmentEnd - segments.back().address, 0xFF);
    }
    for (const Piece& p : pieces_) {
        // Finds the first segment that starts past the piece; the one before it holds the piece
        // whole. That one exists, since the loop above gave each piece a segment starting at or
        // below its address.
        auto after = std::upper_bound(
            segments.begin(), segments.end(), p.address,
            [](std::uint64_t address, const ImageSegment& s) { return address < s.address; });
        ImageSegment& segment = *(after - 1);
        std::copy_n(
            pool_.begin() + static_cast<std::ptrdiff_t>(p.offset), p.size,
            segment.bytes.begin() + static_cast<std::ptrdiff_t>(p.address - segment.address));
    }
    pieces_.clear();
    pool_.clear();
    return segments;
}

}  // namespace images_detail

namespace {

using images_detail::ImageBuilder;

// Ignores case in the text alone, so the suffix has to be given in lower case: "APP.HEX" ends with
// ".hex", while a suffix of ".HEX" would match nothing.
bool EndsWith(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    return std::equal(
        suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
        [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

bool Blank(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

ImageLoad Refused(ImageErrorKind kind, std::string reason, int line = 0)
{
    ImageLoad load;
    load.error = ImageError{kind, line, std::move(reason)};
    return load;
}

std::optional<ImageError> ReadBinary(std::span<const std::uint8_t> fileBytes,
                                     const ImageReadOptions& options, ImageBuilder& builder)
{
    return builder.Add(options.binaryAddress, fileBytes, 0,
                       "binary at " + images_detail::HexAddress(options.binaryAddress) + ": ");
}

}  // namespace

const char* ImageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::IntelHex:
        return "Intel HEX";
    case ImageFormat::SRecord:
        return "S-record";
    case ImageFormat::Elf:
        return "ELF";
    case ImageFormat::Binary:
        break;
    }
    return "binary";
}

// Looks at the content first and at the name only when the content settles nothing, so a file
// named app.elf whose first character is ':' is read as Intel HEX. The answer picks a reader; that
// reader still checks the file.
ImageFormat DetectImageFormat(std::span<const std::uint8_t> fileBytes, std::string_view fileName)
{
    static constexpr std::uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    if (fileBytes.size() >= 4 && std::equal(kElfMagic, kElfMagic + 4, fileBytes.begin()))
        return ImageFormat::Elf;
    if (fileBytes.size() >= 4 && fileBytes[0] == 0xFF && fileBytes[1] == 0xFE) {
        // UTF-16LE: the ASCII characters are every other byte.
        std::size_t i = 2;
        while (i + 1 < fileBytes.size() && fileBytes[i + 1] == 0 && Blank(fileBytes[i]))
            i += 2;
        if (i + 1 < fileBytes.size() && fileBytes[i] == ':' && fileBytes[i + 1] == 0)
            return ImageFormat::IntelHex;
    }
    // A text editor's UTF-8 byte-order mark: still text, for its reader to judge.
    static constexpr std::uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
    std::size_t i = 0;
    if (fileBytes.size() >= 3 && std::equal(kUtf8Mark, kUtf8Mark + 3, fileBytes.begin()))
        i = 3;
    while (i < fileBytes.size() && Blank(fileBytes[i]))
        ++i;
    if (i < fileBytes.size() && fileBytes[i] == ':')
        return ImageFormat::IntelHex;
    if (i + 1 < fileBytes.size() && fileBytes[i] == 'S' && fileBytes[i + 1] >= '0' &&
        fileBytes[i + 1] <= '9')
        return ImageFormat::SRecord;
    // A damaged text file still reaches its own reader by its name and can be refused there, where
    // the fallback would take its text for raw bytes.
    for (std::string_view suffix : {".hex", ".ihx", ".ihex"})
        if (EndsWith(fileName, suffix))
            return ImageFormat::IntelHex;
    for (std::string_view suffix : {".srec", ".s19", ".s28", ".s37", ".mot"})
        if (EndsWith(fileName, suffix))
            return ImageFormat::SRecord;
    if (EndsWith(fileName, ".elf"))
        return ImageFormat::Elf;
    return ImageFormat::Binary;
}

ImageLoad LoadImageData(std::span<const std::uint8_t> fileBytes, std::string_view fileName,
                        const ImageReadOptions& options)
{
    if (fileBytes.empty())
        return Refused(ImageErrorKind::Empty, "");
    ImageLoad load;
    load.image.format = options.format.value_or(DetectImageFormat(fileBytes, fileName));
    ImageBuilder builder(options);
    std::optional<ImageError> error;
    switch (load.image.format) {
    case ImageFormat::IntelHex:
        error = images_detail::ReadIntelHex(fileBytes, builder, options.requireHexEnd);
        break;
    case ImageFormat::SRecord:
        error = images_detail::ReadSRecords(fileBytes, builder);
        break;
    case ImageFormat::Elf:
        error = images_detail::ReadElf(fileBytes, builder);
        break;
    case ImageFormat::Binary:
        error = ReadBinary(fileBytes, options, builder);
        break;
    }
    // A reader can succeed without adding a byte, as with a HEX file that holds just its end
    // record; that is an error here. A reader's own error has precedence.
    if (!error && builder.Empty())
        error = ImageError{
            ImageErrorKind::NoData, 0,
            std::string("no data in this ") + ImageFormatName(load.image.format) + " file"};
    if (error) {
        load.error = std::move(error);
        return load;
    }
    load.image.segments = builder.Finish();
    return load;
}

ImageLoad LoadImageFile(const std::string& path, const ImageReadOptions& options)
{
    images_io::ReadResult file = images_io::ReadRegularFile(path, kMaxImageFileSize);
    switch (file.status) {
    case images_io::ReadStatus::Ok:
        return LoadImageData(file.data, path, options);
    case images_io::ReadStatus::TooLarge:
        return Refused(ImageErrorKind::TooLarge, file.reason);
    case images_io::ReadStatus::OpenFailed:
    case images_io::ReadStatus::NotRegularFile:
    case images_io::ReadStatus::ReadFailed:
        break;
    }
    return Refused(ImageErrorKind::CannotRead, file.reason);
}

// ---- FirmwareImage ----------------------------------------------------------------------------

std::uint32_t FirmwareImage::FirstAddress() const
{
    // Relies on the ascending order that Finish gives; an image without segments answers 0 here
    // and in EndAddress.
    return segments.empty() ? 0 : segments.front().address;
}

std::uint64_t FirmwareImage::EndAddress() const
{
    // The last segment also ends highest, because segments do not overlap. The 64-bit result has
    // room for 0x100000000, the end of data that reaches the top of a 32-bit address space.
    return segments.empty() ? 0 : segments.back().End();
}
