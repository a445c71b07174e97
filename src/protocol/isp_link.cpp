#include <thread>

#include "protocol/protocol.h"

using Clock = std::chrono::steady_clock;

namespace {

// One frame of an exchange: write it, then wait for the acknowledgement into `reply`.
std::size_t SendFrame(SerialPort& port, const std::vector<std::uint8_t>& frame, std::uint8_t* reply,
                      std::chrono::milliseconds window = SerialPort::kAckWindow)
{
    if (!port.Write(frame.data(), frame.size())) {
        port.MarkExchangeFailed();
        return 0;
    }
    return port.ReadUntilAck(reply, window);
}

// Reads on until `expected` bytes are in. The window runs from here, and grows with the wire
// time of the bytes still to come, so a slow rate gets the time its bytes need.
bool CollectReply(SerialPort& port, std::uint8_t* reply, std::size_t& received,
                  std::size_t expected, std::chrono::milliseconds window)
{
    if (received >= expected)
        return true;
    auto deadline = Clock::now() + window + WireTime(expected - received, port.Rate());
    while (received < expected) {
        std::size_t got = port.ReadBy(reply + received, deadline);
        if (got == 0) {
            port.MarkExchangeFailed();
            return false;
        }
        received += got;
    }
    return true;
}

bool ShortCommand(SerialPort& port, std::uint8_t code, std::uint8_t* reply, std::size_t expected)
{
    std::size_t received = SendFrame(port, CommandFrame(code), reply);
    if (received == 0)
        return false;
    return CollectReply(port, reply, received, expected, IspLink::kReplyWindow);
}

}  // namespace

bool IspLink::SyncOnce()
{
    const std::uint8_t sync = kSync;
    if (!port.Write(&sync, 1)) {
        port.MarkExchangeFailed();
        return false;
    }
    auto deadline = Clock::now() + kSyncAnswerWindow + WireTime(2, port.Rate());
    std::uint8_t answer[257];
    for (;;) {
        std::size_t got = port.ReadBy(answer, deadline);
        if (got == 0)
            break;
        // A chip coming out of reset may put a 0x00 on the line before it answers.
        std::size_t i = 0;
        while (i < got && answer[i] == 0x00)
            ++i;
        if (i == got)
            continue;
        // A boot loader that is already synchronised reads the 0x7F as a malformed command and
        // refuses it: it is listening, which is all a sync has to establish.
        if (answer[i] == kAck || answer[i] == kNack)
            return true;
        break;
    }
    port.MarkExchangeFailed();
    return false;
}

bool IspLink::Sync()
{
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
        auto started = Clock::now();
        if (SyncOnce())
            return true;
        if (port.LineGone() || port.handle < 0)
            return false;
        // Keep the cadence, so ten attempts cover a boot loader that starts up to ~200 ms late.
        std::this_thread::sleep_until(started + kSyncCadence + WireTime(2, port.Rate()));
    }
    return false;
}

bool IspLink::GetCommands(std::uint8_t* reply)
{
    return ShortCommand(port, CmdGet, reply, 15);
}

bool IspLink::GetVersion(std::uint8_t* reply)
{
    return ShortCommand(port, CmdGetVersion, reply, 5) && reply[4] == kAck;
}

bool IspLink::GetId(std::uint8_t* reply)
{
    return ShortCommand(port, CmdGetId, reply, 5) && reply[4] == kAck;
}

bool IspLink::ReadMemory(std::uint32_t address, int count, std::uint8_t* dest)
{
    if (count < 1 || count > 256)
        return false;
    std::uint8_t reply[1000];
    if (SendFrame(port, CommandFrame(CmdReadMemory), reply) == 0)
        return false;
    if (SendFrame(port, AddressFrame(address), reply) == 0)
        return false;
    dest[0] = 0;
    std::size_t received = SendFrame(port, CountFrame(count), reply);
    if (received == 0)
        return false;
    if (!CollectReply(port, reply, received, static_cast<std::size_t>(count) + 1, kReplyWindow))
        return false;
    std::copy(reply + 1, reply + 1 + count, dest);
    return true;
}

bool IspLink::WriteMemory(std::uint32_t address, int count, const std::uint8_t* source)
{
    if (count < 1 || count > 256)
        return false;
    std::uint8_t reply[1000];
    if (SendFrame(port, CommandFrame(CmdWriteMemory), reply) == 0)
        return false;
    if (SendFrame(port, AddressFrame(address), reply) == 0)
        return false;
    return SendFrame(port, DataFrame(source, count), reply) != 0;
}

bool IspLink::Go()
{
    std::uint8_t reply[257 + 16];
    if (SendFrame(port, CommandFrame(CmdGo), reply) == 0)
        return false;
    return SendFrame(port, AddressFrame(kFlashAddress), reply) != 0;
}

bool IspLink::MassErase()
{
    std::uint8_t reply[257 + 16];
    if (SendFrame(port, CommandFrame(CmdExtendedErase), reply) == 0)
        return false;
    // The acknowledgement comes when the erase is done, which takes seconds on large parts.
    return SendFrame(port, MassEraseFrame(), reply, slowAckWindow) != 0;
}

bool IspLink::Unprotect(std::uint8_t code, std::uint8_t complement)
{
    std::uint8_t reply[257 + 16];
    std::size_t received = SendFrame(port, {code, complement}, reply);
    if (received == 0)
        return false;
    // The second acknowledgement follows once the option bytes are rewritten (and, for readout
    // protection, the flash erased).
    if (!CollectReply(port, reply, received, 2, slowAckWindow))
        return false;
    return reply[0] == kAck && reply[1] == kAck;
}
