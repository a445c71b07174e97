/*
 * Reads settings back from the even-positioned bytes and, separately, checks the redundant ones;
 * decoding never fails, so a caller that cares about damaged bytes must ask for the check itself.
 */
#include "options/options.h"

namespace {

std::int32_t Bit(std::uint8_t byte, int bit)
{
    return (byte >> bit) & 1;
}

}  // namespace

OptionSettings DecodeOptionBytes(const OptionBytes& b)
{
    OptionSettings s;
    s.readProtection = b[0] == 0xAA ? 0 : b[0] == 0xCC ? 2 : 1;
    s.watchdog = Bit(b[2], 0);
    s.stopReset = Bit(b[2], 1);
    s.standbyReset = Bit(b[2], 2);
    s.bootMode = Bit(b[2], 4);
    s.vddaMonitor = Bit(b[2], 5);
    s.userData1 = b[4];
    s.userData2 = b[6];
    for (int k = 0; k < 8; ++k) {
        s.sectorProtect[static_cast<std::size_t>(k)] = Bit(b[8], k);
        s.sectorProtect[static_cast<std::size_t>(8 + k)] = Bit(b[10], k);
    }
    return s;
}

bool OptionBytesConsistent(const OptionBytes& b)
{
    // The cast is needed because ~ yields a negative int, which equals no byte. Bytes 12 to 15 are
    // checked too.
    for (std::size_t i = 0; i < 16; i += 2)
        if (b[i + 1] != static_cast<std::uint8_t>(~b[i]))
            return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (b[16 + i] != b[i])
            return false;
    return true;
}
