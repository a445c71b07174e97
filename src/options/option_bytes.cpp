/*
 * Packs settings into the 20 option bytes. Values fill even positions first; the complements and
 * the repeat of the first four bytes are derived from them, so those steps come last.
 */
#include "options/options.h"

namespace {

// Unsigned arithmetic wraps instead of overflowing, which is the modulo-256 rule for any field,
// -1 (no selection) included.
std::uint8_t Low8(std::uint32_t value)
{
    return static_cast<std::uint8_t>(value & 0xFF);
}
std::uint32_t Bits(std::int32_t field)
{
    return static_cast<std::uint32_t>(field);
}

std::uint8_t ReadProtectionByte(std::int32_t level)
{
    switch (level) {
    case 0:
        return 0xAA;
    case 1:
        return 0x00;
    case 2:
        return 0xCC;
    // An unselected level gives 0xFF, which DecodeOptionBytes reads as level 1.
    default:
        return 0xFF;
    }
}

std::uint8_t SectorByte(const std::int32_t* sectors)
{
    std::uint32_t sum = 0;
    for (int k = 0; k < 8; ++k)
        sum += Bits(sectors[k]) << k;
    return Low8(sum);
}

}  // namespace

void ResetOptionSettings(OptionSettings& settings)
{
    settings = OptionSettings{};
}

OptionBytes EncodeOptionBytes(const OptionSettings& s)
{
    OptionBytes b;
    b.fill(0xFF);
    b[0] = ReadProtectionByte(s.readProtection);
    // Sums rather than ORs, so an out-of-range field carries into higher bits: the defaults give
    // 16 + 4 + 2 = 0x16, and bootMode -1 instead gives 0xF6.
    b[2] = Low8(Bits(s.vddaMonitor) * 32 + Bits(s.bootMode) * 16 + Bits(s.standbyReset) * 4 +
                Bits(s.stopReset) * 2 + Bits(s.watchdog));
    b[4] = Low8(Bits(s.userData1));
    b[6] = Low8(Bits(s.userData2));
    b[8] = SectorByte(&s.sectorProtect[0]);
    b[10] = SectorByte(&s.sectorProtect[8]);
    for (std::size_t i = 0; i < 12; i += 2)
        b[i + 1] = static_cast<std::uint8_t>(~b[i]);
    b[12] = 0xFF;
    b[13] = 0x00;
    b[14] = 0xFF;
    b[15] = 0x00;
    // Needs the complements in b[1] and b[3] already set.
    for (std::size_t i = 0; i < 4; ++i)
        b[16 + i] = b[i];
    return b;
}
