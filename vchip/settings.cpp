#include <cstdio>
#include <stdexcept>

#include "vchip/vchip.h"

namespace vchip {

std::size_t PageSize(std::uint16_t chipId)
{
    switch (chipId) {
    case 0x414:
    case 0x418:
    case 0x428:
    case 0x430:
    case 0x442:
    case 0x448:
        return 2048;
    default:
        return 1024;
    }
}

std::size_t FlashSize(const Settings& settings)
{
    return std::size_t{settings.flashKiB} * 1024;
}

std::size_t PageCount(const Settings& settings)
{
    return FlashSize(settings) / PageSize(settings.chipId);
}

std::array<std::uint8_t, kFlashSizeSize> FlashSizeWord(const Settings& settings)
{
    // Low byte first: 512 KiB is 0x0200 and gives 00 02 FF FF.
    return {static_cast<std::uint8_t>(settings.flashKiB),
            static_cast<std::uint8_t>(settings.flashKiB >> 8), 0xFF, 0xFF};
}

std::chrono::nanoseconds Timings::ProgramTime(std::size_t bytes) const
{
    // Multiplying in nanoseconds before dividing keeps the fraction: 20 bytes at 6000 µs per block
    // give 6000000 * 20 / 256 = 468750 ns.
    return std::chrono::nanoseconds(programPerBlock) * static_cast<long>(bytes) / 256;
}

std::chrono::nanoseconds ByteTime(unsigned rate)
{
    // A rate of 0 is a hung-up line; time it as the rate the port starts with.
    unsigned effective = rate != 0 ? rate : 115200;
    return std::chrono::nanoseconds(11LL * 1000000000LL / effective);
}

Wiring WiringForResetMode(int mode)
{
    Wiring w;
    if (mode < 1 || mode > 12) {
        w.resetLine = Line::None;
        w.bootLine = Line::None;
        w.bootPinTied = true;
        return w;
    }
    // Modes 1-6 reset by DTR, 7-12 by RTS; in each half the first three reset low. Within each
    // group of three: no boot line, boot line low, boot line high; the boot line is the other one.
    int index = mode - 1;
    // Mode 9 has index 8: RTS resets, 8 % 6 = 2 makes the reset level low, and 8 % 3 = 2 makes DTR
    // the boot line, active high.
    bool dtrResets = index < 6;
    w.resetLine = dtrResets ? Line::Dtr : Line::Rts;
    w.resetLevel = (index % 6) < 3 ? Level::Low : Level::High;
    switch (index % 3) {
    case 0:
        w.bootLine = Line::None;
        w.bootPinTied = true;
        break;
    case 1:
        w.bootLine = dtrResets ? Line::Rts : Line::Dtr;
        w.bootLevel = Level::Low;
        w.bootPinTied = false;
        break;
    default:
        w.bootLine = dtrResets ? Line::Rts : Line::Dtr;
        w.bootLevel = Level::High;
        w.bootPinTied = false;
        break;
    }
    return w;
}

}  // namespace vchip
