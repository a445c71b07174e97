// The virtual chip's own table of chip lines: one row per product ID, written apart from the
// programmer's table (so that a slip in one shows up against the other), and the erase times the
// model gives each unit. Included by vchip.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vchip {

// The erase command that the line's boot loader lists in Get; the two are exclusive.
enum class EraseCommand : std::uint8_t {
    Erase = 0x43,          // one-byte page numbers, 0xFF for all
    ExtendedErase = 0x44,  // two-byte numbers, 0xFFFF all, 0xFFFE / 0xFFFD one bank
};

enum class OptionLayout {
    Pair16,
    Pair16A5,
    Sector16,
    Sector16TwoBank,
    Pair32Boot,
    Word32,
    Word32Ext,
    Rec64,
    Rec64TwoBank,
    Rec32Area,
    Rec64Sec,
    Rec64SecTwoBank,
    Rec64Radio,
    Rec32DualCore,
    Registers,
};

// The key the facts use for the layout ("pair16", "sector16-2bank", ...).
std::string_view LayoutName(OptionLayout layout);

// `count` erase units of `unitSize` bytes from `offset` (bytes from the flash base) on.
struct UnitRun {
    std::uint32_t offset = 0;
    std::uint32_t unitSize = 0;
    std::uint32_t count = 0;
};

// One window of the option area; a two-window area is never read across its gap.
struct AddressWindow {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// A chip line as its largest part has it. Addresses of 0 are facts that are not known.
struct ChipLine {
    std::uint16_t productId = 0;
    std::uint32_t flashBase = 0;
    std::uint32_t flashMax = 0;     // bytes
    std::vector<UnitRun> geometry;  // both banks, in address order; uniform pages are one run
    std::uint32_t bank2Offset = 0;  // where bank 2 starts, from the flash base; 0: one bank
    bool noMassErase = false;       // the global mass erase is refused
    std::uint8_t bootLoaderVersion = 0x31;  // 0x22 is 2.2
    EraseCommand eraseCommand = EraseCommand::ExtendedErase;
    std::uint32_t ramFreeStart = 0;  // first RAM byte the boot loader leaves free
    std::uint32_t ramEnd = 0;        // last RAM byte
    std::uint32_t systemMemoryStart = 0;
    std::uint32_t systemMemoryEnd = 0;         // last byte
    std::vector<AddressWindow> optionWindows;  // in address order; empty: none known
    OptionLayout optionLayout = OptionLayout::Registers;
    std::uint32_t uniqueIdAddress = 0;
    std::uint32_t flashSizeAddress = 0;  // 16 bits of KiB
};

inline constexpr std::uint32_t kRamBase = 0x20000000;

// Every row, in the order of the facts file.
const std::vector<ChipLine>& ChipLines();
// The row of `productId`; nullptr when the table has none.
const ChipLine* FindChipLine(std::uint16_t productId);

// Where the three 32-bit words of the unique ID are: contiguous on most lines; at +0, +4 and
// +0x14 on the lines of the word32 layouts.
std::array<std::uint32_t, 3> UniqueIdWords(const ChipLine& line);

// The model's erase time of one unit: milliseconds for small pages, seconds for large sectors.
std::chrono::nanoseconds UnitEraseTime(std::uint32_t unitSize);
// The model's time to erase `bytes` of the line at once (the whole flash or a bank): tens of
// milliseconds on page lines, about 8 s per MiB on sector lines.
std::chrono::nanoseconds BulkEraseTime(const ChipLine& line, std::size_t bytes);

}  // namespace vchip
