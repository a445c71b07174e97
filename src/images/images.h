// The firmware-image layer: the window's 64 KiB flash image with its Intel HEX reader and its BIN
// and HEX writers, and the firmware files of the command line.
//
// Offers: FlashBase and FlashImage; ParseNumber; ReadHexFile (a file on disk, UTF-16LE with its
// byte-order mark or 8-bit text), ReadHexData (the same reader over bytes already in memory) and
// ReadHexRecord for one line, each returning an ImageError (its kind, line and English reason);
// EncodeHexFile (the HEX file's exact bytes) and HexChecksum, which SaveBinaryFile writes. It
// shows no message: the window's operations say what went wrong (LoadHexFile, WriteBinFile).
// For the command line: LoadImageFile and LoadImageData read Intel HEX, Motorola S-records, ELF
// executables and raw binaries, recognised by content, into a FirmwareImage of segments;
// SaveBinaryFile and SaveIntelHexFile write any address and length,
// complete or not at all.
// Called by: the program panel (the file field's change handler), the programming sequence (a
// fresh load before each run), the read-back save, the command line, the tests, the fuzz targets
// and the benchmark.
// Threads: any thread; nothing here keeps state between calls or touches process-wide settings,
// but for libelf's version handshake, done once on the first ELF file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "images/flash_base.h"

// ---- Messages of the reader and the writers ---------------------------------------------------
// Reader: text, then caption and icon as each is shown.
inline constexpr const char* kMsgCannotOpenFile = KELBRI_TEXT("messages", "无法打开文件");      // kAppTitle, exclamation
inline constexpr const char* kMsgEmptyFile = KELBRI_TEXT("messages", "文件长度为0 ");           // kAppTitle, exclamation
inline constexpr const char* kMsgFileFormatError = KELBRI_TEXT("messages", "文件格式错误");     // kCaptionError, error
inline constexpr const char* kMsgHexAddressError = KELBRI_TEXT("messages", "HEX文件错误");      // kAppTitle, no icon
inline constexpr const char* kMsgFileSizeMismatch = KELBRI_TEXT("messages", "文件大小不匹配");  // kCaptionError, error
// Writers: both with kCaptionError and the error icon.
inline constexpr const char* kMsgFileCannotOpen = KELBRI_TEXT("messages", "文件不能打开!");
inline constexpr const char* kMsgFileWriteFailed = KELBRI_TEXT("messages", "文件写入失败!");
inline constexpr const char* kCaptionError = KELBRI_TEXT("messages", "错误");

// ---- Errors of the readers, typed --------------------------------------------------------------
enum class ImageErrorKind {
    CannotRead,   // the file cannot be opened or read, or is no regular file
    TooLarge,     // the file is larger than a reader takes
    Empty,        // the file has no bytes
    Format,       // not a well-formed file of its format
    BelowRange,   // data below the lowest address taken (the flash base)
    BeyondRange,  // data past the end of the image or of the range taken
    NoData,       // a well-formed file without a byte to write
};

struct ImageError {
    ImageErrorKind kind = ImageErrorKind::Format;
    int line = 0;        // 1-based line of a text file; 0 where the error has none
    std::string reason;  // English: the OS reason, or what is wrong and where
    // One line for a front end, e.g. "line 4: checksum mismatch".
    std::string Describe() const;
};

// ---- The image --------------------------------------------------------------------------------
// FlashBase (flash_base.h) is the chip table's; the area is the window's own size.
inline constexpr std::int32_t kFlashImageSize = 0x10000;
using FlashBytes = std::array<std::uint8_t, kFlashImageSize>;
using FlashArea = std::span<const std::uint8_t, kFlashImageSize>;

struct FlashImage {
    FlashImage() { bytes.fill(0xFF); }

    FlashBytes bytes;                         // byte k mirrors flash at FlashBase + k
    std::int32_t capacity = kFlashImageSize;  // usable bytes; never more than bytes.size()
    std::int32_t firstAddress = -1;           // lowest address a data record covers; -1: none
    std::int32_t length = 0;                  // offset just past the highest byte covered
};

// The loader's state across the lines of one file; a fresh one for every load.
struct HexLoaderState {
    std::uint16_t segmentBase = 0;   // last type 02 record
    std::uint16_t upperAddress = 0;  // last type 04 record
    int lineNumber = 0;              // 1-based line now parsed, given as the detail of a message
};

// Text to number in radix 2, 10 or 16. Empty text gives -1; a character that is no digit of the
// radix counts as 0 and keeps its digit position; a value above 0x7FFFFFFF gives INT32_MIN; any
// other radix gives 0.
std::int32_t ParseNumber(std::string_view text, int radix);

// Reads an Intel HEX file into `image`, whose bytes the caller has set to 0xFF. The bounds only
// grow: a data record lowers firstAddress and raises length to take in the bytes it covers, so
// they describe the file's data whatever the order of its records when the caller starts them at
// -1 and 0. Returns the first refusal; what was applied before the failing line stays.
std::optional<ImageError> ReadHexFile(const std::string& path, FlashImage& image);

// The same reader over a file's bytes held in memory: byte-order mark FF FE for UTF-16LE, else
// 8-bit text ended by the first zero byte, after which only zero bytes may follow. Lines end at
// LF or CR LF; empty lines are skipped.
std::optional<ImageError> ReadHexData(std::span<const std::uint8_t> fileBytes, FlashImage& image);

// Applies one line (its line end removed) to the image and the state. Refuses a malformed record,
// a wrong checksum, an address below FlashBase or data beyond the image's capacity; the error's
// line is state.lineNumber.
std::optional<ImageError> ReadHexRecord(std::string_view line, FlashImage& image,
                                        HexLoaderState& state);

// The Intel HEX checksum of a record line without its checksum, the leading ':' included.
std::uint8_t HexChecksum(std::string_view recordText);

// The exact bytes of the HEX file for a 64 KiB area labelled from FlashBase: UTF-16LE with its
// byte-order mark, CR LF after every line, records within 16-byte lines, blank pairs left out.
std::vector<std::uint8_t> EncodeHexFile(FlashArea bytes);

// ---- Firmware files of the command line -------------------------------------------------------
enum class ImageFormat { IntelHex, SRecord, Elf, Binary };
const char* ImageFormatName(ImageFormat format);  // "Intel HEX", "S-record", "ELF", "binary"

// An ELF file starts with its magic; a HEX file with ':' (8-bit, or UTF-16LE after its byte-order
// mark) and an S-record file with 'S' and a digit, after blanks and a UTF-8 byte-order mark.
// Without such a start a name ending in .hex, .ihx, .ihex, .srec, .s19, .s28, .s37, .mot or .elf
// still names that format, so that a damaged file is refused by its reader instead of being
// written as binary; anything else is binary.
ImageFormat DetectImageFormat(std::span<const std::uint8_t> fileBytes, std::string_view fileName);

struct ImageSegment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t End() const { return std::uint64_t{address} + bytes.size(); }
};

struct FirmwareImage {
    ImageFormat format = ImageFormat::Binary;
    // Ascending, never empty, neither overlapping nor touching: data that meets is one segment.
    std::vector<ImageSegment> segments;

    // Of the lowest and past the highest byte; 0 and 0 for an image without segments.
    std::uint32_t FirstAddress() const;
    std::uint64_t EndAddress() const;
};

// The largest flash a chip can report: its flash-size word counts KiB in 16 bits.
inline constexpr std::uint64_t kMaxFlashBytes = std::uint64_t{0xFFFF} * 1024;

struct ImageReadOptions {
    std::optional<ImageFormat> format;        // nullopt: DetectImageFormat
    std::uint32_t binaryAddress = FlashBase;  // where a raw binary's first byte goes
    // Data outside [lowest, end) is refused where it is read, with its line or segment.
    std::uint32_t lowest = FlashBase;
    std::uint64_t end = std::uint64_t{1} << 32;
    // The data of all pieces together, overlaps counted each time; past it the file is refused
    // (TooLarge) before more is gathered. By default the most a flash-size word can report.
    std::uint64_t maxTotal = kMaxFlashBytes;
    // Intel HEX: refuse a file without its end-of-file record (a download cut short), which the
    // window's reader takes as it is.
    bool requireHexEnd = false;
};

struct ImageLoad {
    FirmwareImage image;              // meaningful without an error
    std::optional<ImageError> error;  // the first refusal; nothing is kept then
};

// Largest firmware file read: an ELF with its debugging sections can be much larger than its code.
inline constexpr std::size_t kMaxImageFileSize = std::size_t{256} << 20;

// Intel HEX as the window's reader takes it (checksums, lengths, both encodings), but at any
// address of the range; records after the end-of-file record still count, and a later record
// overwrites an earlier one. S-records: S1, S2 and S3 data with their checksums; S0 is a header;
// S5 and S6 must count the data records before them; S7, S8 and S9 end the data, which may go on
// after them. ELF: the bytes in the file of each loadable segment, at its physical address; a
// file without loadable segments (an object not yet linked) is refused as NoData. Binary: the
// whole file from binaryAddress. A file without data bytes is refused as NoData.
ImageLoad LoadImageFile(const std::string& path, const ImageReadOptions& options = {});
ImageLoad LoadImageData(std::span<const std::uint8_t> fileBytes, std::string_view fileName,
                        const ImageReadOptions& options = {});

// ---- Writers of the command line --------------------------------------------------------------
struct FileWriteError {
    bool cannotCreate = false;  // false: a write, the flush or the close failed
    std::string reason;         // the OS reason
};

// 8-bit Intel HEX, CR LF after every line, as other tools read it: every byte (0xFF included) in
// records of up to 16 bytes that never cross a 16-byte boundary, an extended linear address record
// at the start and wherever the upper 16 bits change, then the end-of-file record. `address` plus
// the size may not pass 0xFFFFFFFF (std::invalid_argument).
std::vector<std::uint8_t> EncodeIntelHex(std::uint32_t address,
                                         std::span<const std::uint8_t> bytes);

// The file is replaced only by a complete new one; nullopt on success.
std::optional<FileWriteError> SaveBinaryFile(const std::string& path,
                                             std::span<const std::uint8_t> bytes);
std::optional<FileWriteError> SaveIntelHexFile(const std::string& path, std::uint32_t address,
                                               std::span<const std::uint8_t> bytes);
// Whether either Save could replace or create `path`, asked before the data is gathered.
std::optional<FileWriteError> CheckSaveTarget(const std::string& path);
