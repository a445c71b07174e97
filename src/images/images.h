// The firmware-image layer: the 64 KiB flash image, the Intel HEX reader, the BIN and HEX writers.
//
// Offers: FlashBase and FlashImage; ParseNumber; LoadHexFile (a file on disk, UTF-16LE with its
// byte-order mark or 8-bit text) and LoadHexData (the same reader over bytes already in memory);
// ParseHexRecord for one line; WriteBinFile and WriteHexFile, which replace a file only with a
// complete new one; EncodeHexFile (the HEX file's exact bytes) and HexChecksum.
// Called by: the program panel (the file field's change handler), the programming sequence (a
// fresh load before each run), the read-back save, the tests, the fuzz target and the benchmark.
// Threads: any thread; nothing here keeps state between calls or touches process-wide settings.
// Messages go through the owner handed in, so the app calls these on its UI thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"

// ---- Messages of the reader and the writers ---------------------------------------------------
// Reader: text, then caption and icon as each is shown.
inline constexpr const char* kMsgCannotOpenFile = "无法打开文件";      // kAppTitle, exclamation
inline constexpr const char* kMsgEmptyFile = "文件长度为0 ";           // kAppTitle, exclamation
inline constexpr const char* kMsgFileFormatError = "文件格式错误";     // kCaptionError, error
inline constexpr const char* kMsgHexAddressError = "HEX文件错误";      // kAppTitle, no icon
inline constexpr const char* kMsgFileSizeMismatch = "文件大小不匹配";  // kCaptionError, error
// Writers: both with kCaptionError and the error icon.
inline constexpr const char* kMsgFileCannotOpen = "文件不能打开!";
inline constexpr const char* kMsgFileWriteFailed = "文件写入失败!";
inline constexpr const char* kCaptionError = "错误";

// ---- The image --------------------------------------------------------------------------------
inline constexpr std::int32_t FlashBase = 0x08000000;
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
// -1 and 0. Returns false after showing one message; what was applied before the failing line
// stays.
bool LoadHexFile(MessageOwner* owner, const std::string& path, FlashImage& image);

// The same reader over a file's bytes held in memory: byte-order mark FF FE for UTF-16LE, else
// 8-bit text ended by the first zero byte, after which only zero bytes may follow. Lines end at
// LF or CR LF; empty lines are skipped.
bool LoadHexData(MessageOwner* owner, std::span<const std::uint8_t> fileBytes, FlashImage& image);

// Applies one line (its line end removed) to the image and the state. Returns false after
// showing a message: a malformed record, a wrong checksum, an address below FlashBase or data
// beyond the image's capacity.
bool ParseHexRecord(MessageOwner* owner, std::string_view line, FlashImage& image,
                    HexLoaderState& state);

// The Intel HEX checksum of a record line without its checksum, the leading ':' included.
std::uint8_t HexChecksum(std::string_view recordText);

// The exact bytes of the HEX file for a 64 KiB area labelled from FlashBase: UTF-16LE with its
// byte-order mark, CR LF after every line, records within 16-byte lines, blank pairs left out.
std::vector<std::uint8_t> EncodeHexFile(FlashArea bytes);

// Write the raw 64 KiB or the HEX file. A file that is replaced is replaced only by a complete
// new one; one that is read-only, or that the user may not write, is left alone. Return false
// after showing "文件不能打开!" (the file cannot be created or replaced) or
// "文件写入失败!" (a write, the flush or the close failed); the OS reason is the detail.
bool WriteBinFile(MessageOwner* owner, const std::string& path, FlashArea bytes);
bool WriteHexFile(MessageOwner* owner, const std::string& path, FlashArea bytes);
