// The memory map the boot loader serves, built once from the settings: the classic map of earlier
// versions (no chip line chosen), or a chip line's row at the flash size chosen. Internal to vchip.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vchip/vchip.h"

namespace vchip {

struct Span {
    std::uint32_t offset = 0;  // from the flash base
    std::uint32_t size = 0;
};

// Where one write-protection group keeps its bit in the option area.
struct ProtectionBit {
    std::size_t byte = 0;
    unsigned bit = 0;
    std::optional<std::size_t> complement;  // byte that holds the complement of `byte`
};

struct Map {
    const ChipLine* line = nullptr;  // nullptr: the classic map
    std::uint16_t productId = 0;
    std::size_t flashSize = 0;
    std::vector<Span> units;     // erase units
    std::size_t bank2First = 0;  // index of bank 2's first unit; units.size() with one bank
    std::uint8_t version = 0x31;
    std::vector<std::uint8_t> commands;  // as Get lists them
    EraseCommand erase = EraseCommand::ExtendedErase;
    bool noMassErase = false;

    std::vector<AddressWindow> optionWindows;  // the option area, windows in address order
    std::size_t optionSize = 0;                // bytes of every window together
    std::array<std::uint32_t, 3> uniqueIdWords{};
    std::uint32_t uniqueIdEnd = 0;  // one past the last unique-ID byte; 0: no unique ID
    std::uint32_t flashSizeAddress = 0;
    std::uint32_t ramEnd = 0;                      // one past the last RAM byte; 0: no RAM
    std::uint32_t ramFreeStart = 0;                // 0 or ramEnd: no RAM left free
    std::uint32_t systemStart = 0, systemEnd = 0;  // end one past the last byte

    // Read protection: the byte that holds the level and the one that holds its complement.
    std::optional<std::size_t> rdpByte;
    std::optional<std::size_t> rdpComplement;
    bool strictComplement = false;  // level 0 and 2 need the complement too
    std::uint8_t level0 = 0xAA;
    bool hasLevel2 = true;
    // Bytes 16 to 19 of a 20-byte record repeat bytes 0 to 3 (see OptionWindows).
    bool tailCopiesHead = false;

    std::vector<Span> protectionGroups;
    // Where each group's bit lives; nullopt: the model keeps it outside the option bytes.
    std::optional<ProtectionBit> BitOf(std::size_t group) const;

    std::vector<std::uint8_t> DefaultOptions() const;
    std::chrono::nanoseconds UnitEraseTime(std::size_t unit, const Timings& t) const;
    std::chrono::nanoseconds BulkEraseTime(std::size_t bytes, const Timings& t) const;
    // The units of bank 1 (bank 0) or bank 2 (bank 1).
    std::pair<std::size_t, std::size_t> BankUnits(int bank) const;
};

Map BuildMap(const Settings& settings);

}  // namespace vchip
