// The chip table and the flash geometry built from a row of it (part of device.h).
//
// The table is chips.csv in this folder, compiled in as it stands, one row per product ID, so
// that a reviewer can hold it against the facts it was copied from line by line. It is parsed
// once, on first use; a row that does not parse is a build fault that the table test reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// A stretch of equal erase units: `count` units of `unitSize` bytes from `offset` (counted from
// the flash base). Uniform pages are one run per bank.
struct Run {
    std::uint32_t offset = 0;
    std::uint32_t unitSize = 0;
    std::uint32_t count = 0;

    bool operator==(const Run&) const = default;
};

enum class EraseUnit { Pages, Sectors };

// An inclusive address range [first, last].
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    std::uint64_t Size() const { return std::uint64_t{last} - first + 1; }
    bool Holds(std::uint32_t address, std::uint64_t length) const
    {
        return address >= first && std::uint64_t{address} + length <= std::uint64_t{last} + 1;
    }
    bool operator==(const AddressRange&) const = default;
};

struct ChipRow {
    std::uint16_t productId = 0;
    std::uint32_t flashBase = 0;
    std::uint32_t flashMax = 0;  // bytes: the largest part of the line
    EraseUnit unit = EraseUnit::Pages;
    std::vector<Run> runs;                     // the largest part's, bank 2's after bank 1's
    std::optional<std::uint32_t> bank2;        // offset of bank 2 on two-bank lines
    std::optional<std::uint8_t> eraseCommand;  // 0x43 or 0x44 where the facts give one
    bool noMassErase = false;                  // the boot loader refuses the global mass erase
    std::string bootLoader;                    // versions, as the facts word them
    std::optional<std::uint32_t> ramFree;      // first RAM byte the boot loader leaves free
    std::optional<std::uint32_t> ramEnd;       // last RAM byte
    std::optional<AddressRange> systemMemory;
    std::optional<std::uint32_t> optionStart;
    std::optional<std::uint32_t> optionEnd;
    std::string optionLayout;                        // a key of the options layer's codecs
    std::optional<std::uint32_t> uniqueId;           // the 96-bit unique ID's first word
    std::optional<std::uint32_t> flashSizeRegister;  // KiB, 16 bits little-endian
    std::string description;
    bool confirmed = false;  // the geometry agreed in two sources
    std::string unverified;  // the cells that rest on no source read

    std::uint32_t UnitCount() const;
    // The RAM a program may be loaded into through the boot loader; nullopt when the facts do not
    // give it or leave none.
    std::optional<AddressRange> FreeRam() const;
};

// Every row, in the facts file's order.
const std::vector<ChipRow>& ChipTable();
// The row of `productId`; nullptr for an ID that no row knows.
const ChipRow* FindChip(std::uint16_t productId);
// The flash base that every row shares: where a raw image goes when no chip has said otherwise.
std::uint32_t CommonFlashBase();
// "0x0413: up to 1 MiB, 12 sectors (16, 64, 128 KiB), one bank".
std::string ChipName(const ChipRow& row);
// "1 MiB", "1.5 MiB", "192 KiB", "128 bytes".
std::string SizeText(std::uint64_t bytes);

// Parses one data line of the facts file (its header excluded); nullopt with `error` set when a
// cell is not what its column holds.
std::optional<ChipRow> ParseChipRow(std::string_view line, std::string& error);
// The erase-unit cell: "page:1024", "sectors:4x16K,1x64K;bank2:4x16K,1x64K",
// "page:2048;bank2:page:2048" for a line of `flashMax` bytes.
bool ParseEraseUnits(std::string_view cell, std::uint32_t flashMax, ChipRow& row,
                     std::string& error);

// One erase unit as the boot loader numbers it.
struct FlashUnit {
    std::uint32_t number = 0;
    std::uint32_t offset = 0;  // from the flash base
    std::uint32_t size = 0;
    int bank = 1;
};

// The flash of one chip: its row's runs cut to the size the chip reports. Unit numbers are the
// row's, so that bank 2's first unit keeps its number on a smaller part.
class Geometry {
public:
    Geometry() = default;
    Geometry(const ChipRow& row, std::uint32_t flashSize);

    bool Known() const { return size_ != 0; }
    std::uint32_t Base() const { return base_; }
    std::uint32_t Size() const { return size_; }
    EraseUnit Unit() const { return unit_; }
    const std::vector<Run>& Runs() const { return runs_; }
    int Banks() const { return banks_; }
    std::size_t UnitCount() const;
    std::uint32_t LastUnit() const;  // the highest unit number there is
    std::optional<FlashUnit> UnitNumbered(std::uint32_t number) const;
    // The units that [address, address + length) touches, in order; nullopt when the range is not
    // wholly in the flash.
    std::optional<std::vector<std::uint32_t>> UnitsTouched(std::uint32_t address,
                                                           std::uint64_t length) const;
    bool Holds(std::uint32_t address, std::uint64_t length) const;
    // The units of `bank` (1 or 2), in order.
    std::vector<std::uint32_t> BankUnits(int bank) const;

private:
    std::uint32_t base_ = 0;
    std::uint32_t size_ = 0;
    EraseUnit unit_ = EraseUnit::Pages;
    std::vector<Run> runs_;
    std::vector<std::uint32_t> firstNumbers_;  // of each run
    std::vector<int> runBanks_;
    int banks_ = 1;
};

}  // namespace device
