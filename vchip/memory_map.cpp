#include "vchip/memory_map.h"

#include <algorithm>

namespace vchip {
namespace {

// The codes that Get lists on a line, in its order, with the line's erase command in its place.
std::vector<std::uint8_t> CommandsOf(EraseCommand erase)
{
    return {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, static_cast<std::uint8_t>(erase),
            0x63, 0x73, 0x82, 0x92};
}

// Groups of 4 KiB, the last one taking the rest of the flash, as many as exist of `count`.
std::vector<Span> FourKiBGroups(std::size_t flashSize, std::size_t count)
{
    std::vector<Span> groups;
    for (std::size_t g = 0; g < count && g * 4096 < flashSize; ++g)
        groups.push_back({static_cast<std::uint32_t>(g * 4096), 4096});
    if (!groups.empty())
        groups.back().size = static_cast<std::uint32_t>(flashSize - groups.back().offset);
    return groups;
}

void Classic(const Settings& s, Map& m)
{
    m.productId = s.chipId;
    const std::uint32_t page = static_cast<std::uint32_t>(PageSize(s.chipId));
    for (std::uint32_t off = 0; off < m.flashSize; off += page)
        m.units.push_back({off, page});
    m.bank2First = m.units.size();
    m.commands.assign(kSupportedCommands.begin(), kSupportedCommands.end());
    m.optionWindows = {{kOptionBase, kOptionSize}};
    m.uniqueIdWords = {kUniqueIdBase, kUniqueIdBase + 4, kUniqueIdBase + 8};
    m.uniqueIdEnd = kUniqueIdBase + kUniqueIdSize;
    m.flashSizeAddress = kFlashSizeBase;
    m.rdpByte = 0;
    m.rdpComplement = 1;
    m.strictComplement = true;
    m.tailCopiesHead = true;
    m.protectionGroups = FourKiBGroups(m.flashSize, kSectorCount);
}

void OfLine(const ChipLine& line, Map& m)
{
    m.line = &line;
    m.productId = line.productId;
    for (const UnitRun& run : line.geometry) {
        for (std::uint32_t i = 0; i < run.count; ++i) {
            const std::uint32_t off = run.offset + i * run.unitSize;
            if (off >= m.flashSize)
                break;
            if (line.bank2Offset != 0 && off == line.bank2Offset)
                m.bank2First = m.units.size();
            m.units.push_back({off, run.unitSize});
        }
    }
    if (line.bank2Offset == 0 || m.flashSize <= line.bank2Offset)
        m.bank2First = m.units.size();
    m.version = line.bootLoaderVersion;
    m.erase = line.eraseCommand;
    m.commands = CommandsOf(line.eraseCommand);
    m.noMassErase = line.noMassErase;

    m.optionWindows = line.optionWindows;
    if (line.uniqueIdAddress != 0) {
        m.uniqueIdWords = UniqueIdWords(line);
        m.uniqueIdEnd = m.uniqueIdWords[2] + 4;
    }
    m.flashSizeAddress = line.flashSizeAddress;
    if (line.ramEnd != 0) {
        m.ramEnd = line.ramEnd + 1;
        m.ramFreeStart =
            line.ramFreeStart != 0 && line.ramFreeStart < m.ramEnd ? line.ramFreeStart : m.ramEnd;
    }
    if (line.systemMemoryStart != 0 && line.systemMemoryEnd != 0) {
        m.systemStart = line.systemMemoryStart;
        m.systemEnd = line.systemMemoryEnd + 1;
    }

    // One group per erase unit, unless the layout counts them otherwise.
    m.protectionGroups = m.units;
    switch (line.optionLayout) {
    case OptionLayout::Pair16A5:
        m.level0 = 0xA5;
        m.hasLevel2 = false;
        [[fallthrough]];
    case OptionLayout::Pair16:
        m.rdpByte = 0;
        m.rdpComplement = 1;
        m.protectionGroups = FourKiBGroups(m.flashSize, 32);
        break;
    case OptionLayout::Sector16:
        m.rdpByte = 1;
        break;
    case OptionLayout::Sector16TwoBank:
        m.rdpByte = 16 + 1;  // in the bank-1 block, the second window
        break;
    case OptionLayout::Pair32Boot:
        m.rdpByte = 1;
        m.rdpComplement = 3;
        break;
    case OptionLayout::Word32:
    case OptionLayout::Word32Ext:
        m.rdpByte = 0;
        m.rdpComplement = 2;
        break;
    case OptionLayout::Registers:
        break;
    default:  // the record layouts: OPTR's low byte, its complement four bytes on
        m.rdpByte = 0;
        m.rdpComplement = 4;
        break;
    }
    if (m.optionWindows.empty()) {
        m.rdpByte.reset();
        m.rdpComplement.reset();
    }
}

}  // namespace

Map BuildMap(const Settings& settings)
{
    Map m;
    m.flashSize = FlashSize(settings);
    const ChipLine* line = settings.productId ? FindChipLine(*settings.productId) : nullptr;
    if (line)
        OfLine(*line, m);
    else
        Classic(settings, m);
    for (const AddressWindow& w : m.optionWindows)
        m.optionSize += w.size;
    return m;
}

std::optional<ProtectionBit> Map::BitOf(std::size_t group) const
{
    const OptionLayout layout = line ? line->optionLayout : OptionLayout::Pair16;
    if (optionWindows.empty())
        return std::nullopt;
    switch (layout) {
    case OptionLayout::Pair16:
    case OptionLayout::Pair16A5: {
        // WRP0..WRP3 at +8, +10, +12, +14, each followed by its complement; 0 protects.
        const std::size_t byte = 8 + 2 * (group / 8);
        return ProtectionBit{byte, unsigned(group % 8), byte + 1};
    }
    case OptionLayout::Sector16:
        if (group >= 15)
            return std::nullopt;  // bit 15 is the protection mode
        return ProtectionBit{8 + group / 8, unsigned(group % 8), std::nullopt};
    case OptionLayout::Sector16TwoBank: {
        // Sectors 0-11 in the bank-1 block (the second window), 12-23 in the first.
        const std::size_t base = group < 12 ? 16 : 0;
        const std::size_t k = group < 12 ? group : group - 12;
        if (k >= 12)
            return std::nullopt;
        return ProtectionBit{base + 8 + k / 8, unsigned(k % 8), std::nullopt};
    }
    case OptionLayout::Pair32Boot:
        if (group >= 16)
            return std::nullopt;
        return ProtectionBit{8 + group / 8, unsigned(group % 8), 10 + group / 8};
    default:
        return std::nullopt;
    }
}

std::vector<std::uint8_t> Map::DefaultOptions() const
{
    if (!line)
        return {kDefaultOptionBytes.begin(), kDefaultOptionBytes.end()};
    std::vector<std::uint8_t> o(optionSize, 0xFF);
    if (o.empty())
        return o;  // no option address known
    auto records = [&o](std::size_t from, std::size_t to) {
        // 32-bit value and complement pairs: all ones, complement zero.
        for (std::size_t i = from; i + 8 <= to; i += 8)
            std::fill_n(o.begin() + static_cast<long>(i + 4), 4, 0x00);
    };
    auto words = [&o](std::size_t from, std::size_t to) {
        // Low half the value (zero), high half its complement.
        for (std::size_t i = from; i + 4 <= to; i += 4) {
            o[i] = o[i + 1] = 0x00;
            o[i + 2] = o[i + 3] = 0xFF;
        }
    };
    switch (line->optionLayout) {
    case OptionLayout::Pair16:
        std::copy(kDefaultOptionBytes.begin(), kDefaultOptionBytes.begin() + 16, o.begin());
        break;
    case OptionLayout::Pair16A5: {
        const std::uint8_t head[16] = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                       0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
        std::copy(head, head + 16, o.begin());
        break;
    }
    case OptionLayout::Sector16:
    case OptionLayout::Sector16TwoBank: {
        const std::size_t bank1 = line->optionLayout == OptionLayout::Sector16 ? 0 : 16;
        o[bank1 + 0] = 0xEC;  // brown-out off, software watchdog, no reset on STOP/STANDBY
        o[bank1 + 1] = 0xAA;
        // nWRP: every sector of the bank not protected (at least the bits of 12), bit 15 clear.
        const unsigned bits = unsigned(std::clamp<std::size_t>(bank2First, 12, 15));
        o[bank1 + 9] = static_cast<std::uint8_t>(((1u << bits) - 1) >> 8);
        if (bank1 != 0)
            o[9] = 0x0F;
        break;
    }
    case OptionLayout::Pair32Boot: {
        const std::uint8_t head[] = {0xFC, 0xAA, 0x03, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,
                                     0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x00, 0xBF, 0xFF};
        std::copy(std::begin(head), std::end(head), o.begin());
        break;
    }
    case OptionLayout::Word32:
    case OptionLayout::Word32Ext:
        words(0, o.size());
        o[0] = 0xAA;
        o[2] = 0x55;
        o[4] = 0x70;  // USER: brown-out level, software watchdog, no reset on STOP/STANDBY
        o[6] = 0x8F;
        break;
    case OptionLayout::Registers:
        break;
    default: {
        records(0, o.size());
        // OPTR: level 0, the reset and watchdog bits at their erased state.
        const std::uint8_t optr[8] = {0xAA, 0xF8, 0xEF, 0xFF, 0x55, 0x07, 0x10, 0x00};
        std::copy(optr, optr + 8, o.begin());
        break;
    }
    }
    return o;
}

std::chrono::nanoseconds Map::UnitEraseTime(std::size_t unit, const Timings& t) const
{
    if (!line)
        return t.pageErase;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        vchip::UnitEraseTime(units[unit].size) * t.eraseScale);
}

std::chrono::nanoseconds Map::BulkEraseTime(std::size_t bytes, const Timings& t) const
{
    if (!line)
        return t.massErase;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(vchip::BulkEraseTime(*line, bytes) *
                                                                t.eraseScale);
}

std::pair<std::size_t, std::size_t> Map::BankUnits(int bank) const
{
    return bank == 0 ? std::pair{std::size_t{0}, bank2First} : std::pair{bank2First, units.size()};
}

}  // namespace vchip
