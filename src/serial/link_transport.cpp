// The exchange over any line: the acknowledgement wait and the quiet line, on the line's clock.
#include <algorithm>

#include "serial/serial.h"

bool LinkTransport::Write(const std::uint8_t* bytes, std::size_t count)
{
    if (LineGone())
        return false;
    if (needsQuiet_)
        WaitForQuietLine(Now());
    bool ok = WriteFrame(bytes, count);
    lastWriteCount_ = count;
    return ok;
}

std::size_t LinkTransport::ReadUntilAck(std::uint8_t* dest, std::uint8_t ack, std::uint8_t nack,
                                        std::chrono::milliseconds window)
{
    auto deadline = Now() + window + WireTime(lastWriteCount_ + 1, Rate());
    lastAckWasNack_ = false;
    for (;;) {
        std::size_t got = ReadBy(dest, deadline);
        if (got == 0) {
            MarkExchangeFailed();
            return 0;
        }
        if (dest[0] == ack)
            return got;
        if (dest[0] == nack) {
            // A refusal is final; waiting out the window would only delay the failure.
            lastAckWasNack_ = true;
            MarkExchangeFailed();
            return 0;
        }
        // Any other first byte is not an answer: drop that read and keep listening.
    }
}

void LinkTransport::WaitForQuietLine(TimePoint notBefore)
{
    needsQuiet_ = false;
    // A stream that never pauses must not hold the next command forever.
    const auto giveUp = std::max(Now(), notBefore) + kQuietGiveUp;
    auto quietSince = Now();
    std::uint8_t scratch[257];
    for (;;) {
        const auto until = std::min(std::max(quietSince + kQuietGap, notBefore), giveUp);
        if (Now() >= until || LineGone())
            return;
        if (ReadBy(scratch, until) > 0)
            quietSince = Now();
    }
}
