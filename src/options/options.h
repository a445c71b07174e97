// The option-byte layer: the user's option settings, the 20 option bytes they encode to, the
// user-data text rule, and the text of the four result pages (hex dump and option report).
//
// Offers: OptionSettings (24 fields with their defaults), ResetOptionSettings, OptionBytes and
// EncodeOptionBytes (the window's 20-byte record), Pair16Image and OptionRecordOf between that
// record and the pair16 layout's area; ParseUserData / FormatUserData, RenderHexDump,
// RenderOptionReport; the option-layout codecs (layouts.h), one per layout a chip line has.
// Called by: the options dialog (defaults, user-data fields, the "Option Write" page), the program
// panel (the "Write" and "Option Write" pages), the device operations (the bytes written to the
// chip, the "Read" and "Option Read" pages), the command line (what a chip's bytes say).
// Threads: every function is pure and keeps no state, so any thread may call it: the window's UI
// thread, the command line's main thread and the production runner's workers do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/texts.h"
#include "options/layouts.h"

// ---- Settings ---------------------------------------------------------------------------------
inline constexpr std::size_t kSectorCount = 16;

// A list setting holds the index of the chosen item, or -1 when its box has no selection; every
// field takes part in the encoding as it is, modulo 256.
struct OptionSettings {
    std::int32_t vddaMonitor = 0;     // 0 "Disable", 1 "Enable"
    std::int32_t bootMode = 1;        // 0 "内置SRAM", 1 "系统区"
    std::int32_t standbyReset = 1;    // 0 "Enable", 1 "Disable"
    std::int32_t stopReset = 1;       // 0 "Enable", 1 "Disable"
    std::int32_t watchdog = 0;        // 0 "软件", 1 "硬件"
    std::int32_t readProtection = 0;  // 0 "0", 1 "1", 2 "2"
    std::int32_t userData1 = 0;       // only the low 8 bits reach the chip
    std::int32_t userData2 = 0;
    // Sectors 1 to 16: 0 "Enable" (write-protected), 1 "Disable".
    std::array<std::int32_t, kSectorCount> sectorProtect = {1, 1, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 1, 1, 1, 1, 1};

    bool operator==(const OptionSettings&) const = default;
};

// The "缺省" button: every field back to its default.
void ResetOptionSettings(OptionSettings& settings);

// ---- Option bytes -----------------------------------------------------------------------------
inline constexpr std::size_t kOptionByteCount = 20;

// The window's record of the settings, in chip order: the 16 bytes of the pair16 layout, then
// bytes 0 to 3 again. Only the window's pages and its device information show it whole.
using OptionBytes = std::array<std::uint8_t, kOptionByteCount>;

OptionBytes EncodeOptionBytes(const OptionSettings& settings);

// What a chip of the pair16 layout is written with for `record`: its first 16 bytes.
OptionImage Pair16Image(const OptionBytes& record);
// The record that a pair16 area shows as: its 16 bytes, then its first four again (0xFF where
// the area is shorter).
OptionBytes OptionRecordOf(std::span<const std::uint8_t> area);

// ---- User-data fields -------------------------------------------------------------------------
// Only this many characters of a field are read, as the original field buffer held no more.
inline constexpr std::size_t kUserDataMaxChars = 63;

// Reads a user-data field (UTF-8): leading blanks (space, tab, CR, LF, VT, FF), an optional sign,
// decimal digits; reading stops at the first other character. No digits gives nullopt, and the
// dialog then shows kMsgEnterInteger. A number too large for 32 bits keeps its low 32 bits.
std::optional<std::int32_t> ParseUserData(std::string_view text);

// How a field shows its value again: plain signed decimal.
std::string FormatUserData(std::int32_t value);

// ---- Result pages -----------------------------------------------------------------------------
inline constexpr std::size_t kHexDumpAreaSize = 65536;  // bytes of the flash area dumped
inline constexpr std::size_t kHexDumpLineLength = 53;   // characters per line, CR LF included
inline constexpr std::size_t kHexDumpTextLength = kHexDumpAreaSize / 16 * kHexDumpLineLength;

// The "Write" and "Read" pages: byte k of `area` belongs to address FlashBase + k (images.h).
// The area must hold exactly kHexDumpAreaSize bytes; any other size throws std::invalid_argument.
std::string RenderHexDump(std::span<const std::uint8_t> area);

// The "Option Write" and "Option Read" pages: the settings table, a blank line, the 20 raw bytes.
std::string RenderOptionReport(const OptionBytes& bytes);

// ---- The layer's own texts --------------------------------------------------------------------
inline constexpr const char* kMsgEnterInteger = KELBRI_TEXT("messages", "Enter an integer.");

namespace option_texts {
inline constexpr std::string_view kEnable = "Enable ";  // padded to the width of "Disable"
inline constexpr std::string_view kDisable = "Disable";
inline constexpr std::string_view kBoot1 = "nBoot1=1";
inline constexpr std::string_view kBoot0 = "nBoot1=0";
inline constexpr std::string_view kHardware = KELBRI_TEXT("report", "硬件");
inline constexpr std::string_view kSoftware = KELBRI_TEXT("report", "软件");

// Left-hand labels of lines 1 to 8, blanks included; lines 1 to 5 are followed by kValueGap.
inline constexpr std::string_view kVddaLabel = KELBRI_TEXT("report", "VDDA 监控：        ");
inline constexpr std::string_view kBootLabel = KELBRI_TEXT("report", "BOOT 配置：       ");
inline constexpr std::string_view kStandbyLabel = KELBRI_TEXT("report", "STANDBY 复位：");
inline constexpr std::string_view kStopLabel = KELBRI_TEXT("report", "STOP 复位：       ");
inline constexpr std::string_view kWatchdogLabel = KELBRI_TEXT("report", "看门狗：               ");
inline constexpr std::string_view kReadProtectionLabel =
    KELBRI_TEXT("report", "读保护级别：          ");
inline constexpr std::string_view kUserData1Label =
    KELBRI_TEXT("report", "用户数据1：            ");
inline constexpr std::string_view kUserData2Label =
    KELBRI_TEXT("report", "用户数据2：            ");
inline constexpr std::string_view kValueGap = "   ";

// What follows the left-hand item of lines 1 to 8, before the first sector column.
inline constexpr std::array<std::string_view, 8> kLinePadding = {"      \t",
                                                                 "   \t",
                                                                 "     \t",
                                                                 "       \t",
                                                                 "           \t",
                                                                 "               \t",
                                                                 "                \t",
                                                                 "                \t"};

// A sector item is kSectorPrefix, the sector number, kSectorSuffix, then its value.
inline constexpr std::string_view kSectorPrefix = KELBRI_TEXT("report", "扇区");
inline constexpr std::string_view kSectorSuffix = KELBRI_TEXT("report", "写保护：\t");
inline constexpr std::string_view kColumnGap = "\t\t";
}  // namespace option_texts
