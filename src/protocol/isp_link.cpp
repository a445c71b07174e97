#include "protocol/protocol.h"

#include <cstring>
#include <thread>

namespace {

// Records why `frame` of `command` failed, from what the line saw.
bool Fail(IspLink& link, LinkError kind, int frame, std::size_t received = 0)
{
    if (link.Line().LineGone())
        kind = LinkError::LineGone;
    link.lastFailure.kind = kind;
    link.lastFailure.frame = frame;
    link.lastFailure.received = received;
    return false;
}

// Starts `command`: false, with lastFailure set, when the request cannot be carried or the chip
// could not be made ready for it.
bool Begin(IspLink& link, std::uint8_t command, bool carried = true)
{
    link.lastFailure = LinkFailure{};
    link.lastFailure.command = command;
    if (!carried)
        return Fail(link, LinkError::BadRequest, 0);
    if (!link.SettleParser(command))
        return false;
    link.lastFailure = LinkFailure{};
    link.lastFailure.command = command;
    return true;
}

// One frame of an exchange: write it, then wait for the acknowledgement into `reply`.
std::size_t SendFrame(IspLink& link, int frame, const std::vector<std::uint8_t>& bytes,
                      std::uint8_t* reply,
                      std::chrono::milliseconds window = LinkTransport::kAckWindow)
{
    LinkTransport& line = link.Line();
    if (!line.Write(bytes.data(), bytes.size())) {
        line.MarkExchangeFailed();
        Fail(link, LinkError::LineGone, frame);
        return 0;
    }
    std::size_t got = line.ReadUntilAck(reply, kAck, kNack, window);
    if (got == 0)
        Fail(link, line.LastAckWasNack() ? LinkError::Nack : LinkError::NoAnswer, frame);
    return got;
}

// Reads on until `expected` bytes are in. The window runs from here, and grows with the wire
// time of the bytes still to come, so a slow rate gets the time its bytes need.
bool CollectReply(IspLink& link, int frame, std::uint8_t* reply, std::size_t& received,
                  std::size_t expected, std::chrono::milliseconds window)
{
    LinkTransport& line = link.Line();
    if (received >= expected)
        return true;
    auto deadline = line.Now() + window + WireTime(expected - received, line.Rate());
    while (received < expected) {
        std::size_t got = line.ReadBy(reply + received, deadline);
        if (got == 0) {
            line.MarkExchangeFailed();
            return Fail(link, LinkError::ShortReply, frame, received);
        }
        received += got;
    }
    return true;
}

bool ShortCommand(IspLink& link, std::uint8_t code, std::uint8_t* reply, std::size_t expected)
{
    if (!Begin(link, code))
        return false;
    std::size_t received = SendFrame(link, 0, CommandFrame(code), reply);
    if (received == 0)
        return false;
    return CollectReply(link, 0, reply, received, expected, IspLink::kReplyWindow);
}

// Version and ID replies end with an ACK of their own.
bool EndsWithAck(IspLink& link, bool collected, const std::uint8_t* reply)
{
    if (!collected)
        return false;
    if (reply[4] != kAck)
        return Fail(link, reply[4] == kNack ? LinkError::Nack : LinkError::Malformed, 0, 5);
    return true;
}

}  // namespace

bool IspLink::SyncOnce()
{
    lastFailure = LinkFailure{};
    lastFailure.command = kSync;
    LinkTransport& line = Line();
    const std::uint8_t sync = kSync;
    if (!line.Write(&sync, 1)) {
        line.MarkExchangeFailed();
        return Fail(*this, LinkError::LineGone, 0);
    }
    auto deadline = line.Now() + kSyncAnswerWindow + WireTime(2, line.Rate());
    std::uint8_t answer[257];
    std::size_t received = 0;
    LinkError kind = LinkError::NoAnswer;
    for (;;) {
        std::size_t got = line.ReadBy(answer, deadline);
        if (got == 0)
            break;
        received += got;
        // A chip coming out of reset may put a 0x00 on the line before it answers.
        std::size_t i = 0;
        while (i < got && answer[i] == 0x00)
            ++i;
        if (i == got)
            continue;
        // A boot loader that is already synchronised reads the 0x7F as a malformed command and
        // refuses it: it is listening, which is all a sync has to establish.
        if (answer[i] == kAck || answer[i] == kNack) {
            // After an unanswered sync byte this may be its late answer, and this byte then sits
            // in the chip's command parser. Only a parser that holds a byte refuses a 0x7F, so a
            // refusal right after a single unanswered byte of an idle parser is this byte's own.
            const bool ownAnswer = unansweredSyncs_ == 0 ||
                                   (unansweredSyncs_ == 1 && answer[i] == kNack && !parserUnsure_);
            parserUnsure_ = !ownAnswer;
            unansweredSyncs_ = 0;
            return true;
        }
        kind = LinkError::Malformed;
        break;
    }
    ++unansweredSyncs_;
    line.MarkExchangeFailed();
    return Fail(*this, kind, 0, received);
}

bool IspLink::SettleParser(std::uint8_t command)
{
    if (!parserUnsure_)
        return true;
    LinkTransport& line = Line();
    // A chip that acknowledges repeated syncs may have a second ACK on the way.
    line.WaitForQuietLine(line.Now());
    lastFailure = LinkFailure{};
    lastFailure.command = command;
    // Get is never refused, so an idle parser answers it in full. A parser that holds a 0x7F
    // refuses the 0x00 as a wrong complement and then holds the 0xFF; one more 0x00 makes that a
    // command, which it refuses too. Either way it is idle after its last answer.
    std::uint8_t reply[600];
    std::size_t received = SendFrame(*this, 0, CommandFrame(CmdGet), reply);
    if (received != 0) {
        if (!CollectReply(*this, 0, reply, received, 2, kReplyWindow) ||
            !CollectReply(*this, 0, reply, received, std::size_t{reply[1]} + 4U, kReplyWindow))
            return false;
    } else {
        if (lastFailure.kind != LinkError::Nack)
            return false;
        if (SendFrame(*this, 0, {0x00}, reply) != 0)
            return Fail(*this, LinkError::Malformed, 0, 1);
        if (lastFailure.kind != LinkError::Nack)
            return false;
    }
    parserUnsure_ = false;
    return true;
}

bool IspLink::Sync()
{
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
        LinkTransport& line = Line();
        auto started = line.Now();
        if (SyncOnce())
            return true;
        if (line.LineGone())
            return false;
        // Keep the cadence, so ten attempts cover a boot loader that starts up to ~200 ms late;
        // the pause is also the quiet line that the failed attempt owes.
        line.WaitForQuietLine(started + kSyncCadence + WireTime(2, line.Rate()));
    }
    return false;
}

bool IspLink::GetCommands(std::uint8_t* reply)
{
    return ShortCommand(*this, CmdGet, reply, 15);
}

bool IspLink::GetVersion(std::uint8_t* reply)
{
    return EndsWithAck(*this, ShortCommand(*this, CmdGetVersion, reply, 5), reply);
}

bool IspLink::GetId(std::uint8_t* reply)
{
    return EndsWithAck(*this, ShortCommand(*this, CmdGetId, reply, 5), reply);
}

bool IspLink::ReadMemory(std::uint32_t address, int count, std::uint8_t* dest)
{
    if (!Begin(*this, CmdReadMemory, count >= 1 && count <= 256))
        return false;
    std::uint8_t reply[1000];
    if (SendFrame(*this, 0, CommandFrame(CmdReadMemory), reply) == 0)
        return false;
    if (SendFrame(*this, 1, AddressFrame(address), reply) == 0)
        return false;
    dest[0] = 0;
    std::size_t received = SendFrame(*this, 2, CountFrame(count), reply);
    if (received == 0)
        return false;
    if (!CollectReply(*this, 2, reply, received, static_cast<std::size_t>(count) + 1, kReplyWindow))
        return false;
    std::copy(reply + 1, reply + 1 + count, dest);
    return true;
}

bool IspLink::WriteMemory(std::uint32_t address, int count, const std::uint8_t* source)
{
    if (!Begin(*this, CmdWriteMemory, count >= 1 && count <= 256))
        return false;
    std::uint8_t reply[1000];
    if (SendFrame(*this, 0, CommandFrame(CmdWriteMemory), reply) == 0)
        return false;
    if (SendFrame(*this, 1, AddressFrame(address), reply) == 0)
        return false;
    return SendFrame(*this, 2, DataFrame(source, count), reply) != 0;
}

namespace {

// An erase command: its code, then the frame that names what to erase, acknowledged once the
// erase is done, which takes from milliseconds to tens of seconds.
bool EraseCommand(IspLink& link, std::uint8_t code, bool carried,
                  const std::vector<std::uint8_t>& frame)
{
    if (!Begin(link, code, carried))
        return false;
    std::uint8_t reply[257 + 16];
    if (SendFrame(link, 0, CommandFrame(code), reply) == 0)
        return false;
    return SendFrame(link, 1, frame, reply, link.slowAckWindow) != 0;
}

}  // namespace

bool IspLink::MassErase(std::uint8_t command)
{
    return EraseCommand(*this, command, command == CmdErase || command == CmdExtendedErase,
                        command == CmdErase ? GlobalEraseFrame() : MassEraseFrame());
}

bool IspLink::EraseBank(int bank)
{
    return EraseCommand(*this, CmdExtendedErase, bank == 1 || bank == 2, BankEraseFrame(bank));
}

bool IspLink::ErasePagesShort(const std::vector<std::uint8_t>& pages)
{
    // A count byte of 0xFF is the global erase, so one command carries at most 255 pages.
    const bool carried = !pages.empty() && pages.size() <= 255;
    return EraseCommand(*this, CmdErase, carried,
                        carried ? EraseFrame(pages) : std::vector<std::uint8_t>{});
}

bool IspLink::Unprotect(std::uint8_t code, std::uint8_t complement)
{
    if (!Begin(*this, code))
        return false;
    std::uint8_t reply[257 + 16];
    std::size_t received = SendFrame(*this, 0, {code, complement}, reply);
    if (received == 0)
        return false;
    // The second acknowledgement follows once the option bytes are rewritten (and, for readout
    // protection, the flash erased).
    if (!CollectReply(*this, 1, reply, received, 2, slowAckWindow))
        return false;
    if (reply[0] == kAck && reply[1] == kAck)
        return true;
    return Fail(*this, reply[1] == kNack ? LinkError::Nack : LinkError::Malformed, 1, received);
}

int IspLink::ApplyResetMode(int mode)
{
    return Line().ApplyResetMode(mode);
}

bool IspLink::ErasePages(const std::vector<std::uint16_t>& pages)
{
    // 0xFFF0 and up are the special erase codes, not page counts.
    const bool carried = !pages.empty() && pages.size() <= 0xFFF0;
    return EraseCommand(*this, CmdExtendedErase, carried,
                        carried ? PageEraseFrame(pages) : std::vector<std::uint8_t>{});
}

bool IspLink::WriteProtect(const std::vector<std::uint8_t>& sectors)
{
    if (!Begin(*this, CmdWriteProtect, !sectors.empty() && sectors.size() <= 256))
        return false;
    std::uint8_t reply[257 + 16];
    if (SendFrame(*this, 0, CommandFrame(CmdWriteProtect), reply) == 0)
        return false;
    // Acknowledged once the option bytes are rewritten.
    return SendFrame(*this, 1, DataFrame(sectors.data(), static_cast<int>(sectors.size())), reply,
                     slowAckWindow) != 0;
}

bool IspLink::ReadoutProtect()
{
    // The same two acknowledgements as the unprotect commands.
    return Unprotect(CmdReadoutProtect, static_cast<std::uint8_t>(CmdReadoutProtect ^ 0xFF));
}

bool IspLink::GoTo(std::uint32_t address)
{
    if (!Begin(*this, CmdGo))
        return false;
    std::uint8_t reply[257 + 16];
    if (SendFrame(*this, 0, CommandFrame(CmdGo), reply) == 0)
        return false;
    return SendFrame(*this, 1, AddressFrame(address), reply) != 0;
}

std::size_t NoLine::Read(std::uint8_t* dest)
{
    std::memset(dest, 0, 257);
    return 0;
}

void NoLine::SleepUntil(TimePoint when)
{
    std::this_thread::sleep_until(when);
}
