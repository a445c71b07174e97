#include <array>
#include <cerrno>

#include "serial/serial.h"

const char* const kResetModeTexts[kResetModeCount] = {
    "不使用DTR\\RTS控制",
    "DTR低电平复位，不使用RTS",
    "DTR低电平复位，RTS低电平进Bootloader",
    "DTR低电平复位，RTS高电平进Bootloader",
    "DTR高电平复位，不使用RTS",
    "DTR高电平复位，RTS低电平进Bootloader",
    "DTR高电平复位，RTS高电平进Bootloader",
    "RTS低电平复位，不使用DTR",
    "RTS低电平复位，DTR低电平进Bootloader",
    "RTS低电平复位，DTR高电平进Bootloader",
    "RTS高电平复位，不使用DTR",
    "RTS高电平复位，DTR低电平进Bootloader",
    "RTS高电平复位，DTR高电平进Bootloader",
};

namespace {

// 0 marks a LineDelay between two line steps.
constexpr int D = 0;
struct Sequence {
    int steps[7];
    int count;
};

// Boot line to its boot level, reset line pulsed, boot line released; or the reset pulse alone.
constexpr std::array<Sequence, kResetModeCount> kSequences = {{
    {{}, 0},
    {{CLRDTR, D, SETDTR}, 3},
    {{CLRRTS, D, CLRDTR, D, SETDTR, D, SETRTS}, 7},
    {{SETRTS, D, CLRDTR, D, SETDTR, D, CLRRTS}, 7},
    {{SETDTR, D, CLRDTR}, 3},
    {{CLRRTS, D, SETDTR, D, CLRDTR, D, SETRTS}, 7},
    {{SETRTS, D, SETDTR, D, CLRDTR, D, CLRRTS}, 7},
    {{CLRRTS, D, SETRTS}, 3},
    {{CLRDTR, D, CLRRTS, D, SETRTS, D, SETDTR}, 7},
    {{SETDTR, D, CLRRTS, D, SETRTS, D, CLRDTR}, 7},
    {{SETRTS, D, CLRRTS}, 3},
    {{CLRDTR, D, SETRTS, D, CLRRTS, D, SETDTR}, 7},
    {{SETDTR, D, SETRTS, D, CLRRTS, D, CLRDTR}, 7},
}};

}  // namespace

void LineDelay()
{
    // A busy wait: the scheduler cannot sleep for as little as 20 µs.
    auto until = std::chrono::steady_clock::now() + LinkTransport::kLineDelay;
    while (std::chrono::steady_clock::now() < until) {
    }
}

int LinkTransport::ApplyResetMode(int mode)
{
    if (mode < 1 || mode >= kResetModeCount)
        return 0;
    int result = 0;
    resetRefused_.reset();
    const Sequence& sequence = kSequences[static_cast<std::size_t>(mode)];
    for (int i = 0; i < sequence.count; ++i) {
        int step = sequence.steps[i];
        if (step == D) {
            // The gap the chip needs between two line steps, on the line's own clock.
            SleepUntil(Now() + kLineDelay);
            continue;
        }
        errno = 0;
        result = ChangeLine(static_cast<LineCode>(step)) ? 1 : 0;
        if (result == 0 && !resetRefused_)
            resetRefused_ = errno;
    }
    return result;
}
