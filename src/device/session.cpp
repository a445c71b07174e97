#include <algorithm>
#include <thread>

#include "device/device.h"

namespace device {

using Clock = std::chrono::steady_clock;

namespace {

ErrorKind KindOf(LinkError error)
{
    switch (error) {
    case LinkError::NoAnswer:
        return ErrorKind::NoAnswer;
    case LinkError::Nack:
        return ErrorKind::Nack;
    case LinkError::ShortReply:
        return ErrorKind::ShortReply;
    case LinkError::Malformed:
        return ErrorKind::Malformed;
    case LinkError::LineGone:
        return ErrorKind::LineGone;
    case LinkError::BadRequest:
        return ErrorKind::BadRequest;
    case LinkError::None:
        break;
    }
    // The link records every failure it returns; silence is the least claim if one slips by.
    return ErrorKind::NoAnswer;
}

// For outcomes that are not read from the link's failure record, so frame and received keep their
// defaults.
Result Refused(ErrorKind kind, std::uint8_t command,
               std::optional<std::uint32_t> address = std::nullopt, std::uint64_t done = 0)
{
    Result r;
    r.kind = kind;
    r.command = command;
    r.address = address;
    r.done = done;
    return r;
}

// Sets the link's acknowledgement window for one erase command and puts the old one back.
class AckWindow {
public:
    AckWindow(IspLink& link, std::chrono::milliseconds window)
        : link_(link), old_(std::exchange(link.slowAckWindow, window))
    {
    }
    ~AckWindow() { link_.slowAckWindow = old_; }
    AckWindow(const AckWindow&) = delete;
    AckWindow& operator=(const AckWindow&) = delete;

private:
    IspLink& link_;
    std::chrono::milliseconds old_;
};

bool Lists(const std::vector<std::uint8_t>& commands, std::uint8_t code)
{
    return std::find(commands.begin(), commands.end(), code) != commands.end();
}

// A chip no row knows may be as large as the largest line: its erase is not cut short.
std::chrono::milliseconds UnknownChipWindow()
{
    std::uint32_t largest = 0;
    for (const ChipRow& row : ChipTable())
        largest = std::max(largest, row.flashMax);
    return EraseWindow(largest, 1);
}

// A range that would run past the end of the address space cannot be sent.
bool Fits(std::uint32_t address, std::size_t count)
{
    // The sum is done in 64 bits: 256 bytes at 0xFFFFFF00 reach exactly 0x100000000 and fit, 257
    // do not.
    return static_cast<std::uint64_t>(address) + count <= 0x100000000ull;
}

}  // namespace

Session::Session(IspLink& link, ProgressSink* sink, const CancelToken* cancel)
    : link_(link), sink_(sink), cancel_(cancel)
{
}

void Session::Report(Phase phase, std::uint64_t done, std::uint64_t total)
{
    if (sink_)
        sink_->OnProgress({phase, done, total});
}

bool Session::Cancelled() const
{
    return cancel_ && cancel_->Cancelled();
}

// Returns true once the time has come and false on cancellation. With a token, cancellation is
// looked at first and so wins even if the time has already passed.
bool Session::WaitUntil(Clock::time_point until) const
{
    // The line's clock, so that a line on virtual time waits no real time.
    LinkTransport& line = link_.Line();
    if (!cancel_) {
        line.SleepUntil(until);
        return true;
    }
    // The token is a plain flag so that a signal handler may set it; short slices notice it.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    while (!cancel_->Cancelled()) {
        const auto now = line.Now();
        if (now >= until)
            return true;
        // The last slice is cut to the time left: a 50 ms wait sleeps 20, 20 and 10 ms.
        line.SleepUntil(std::min(until, now + kSlice));
    }
    return false;
}

Result Session::LinkFailed(std::optional<std::uint32_t> address) const
{
    // Call this straight after the failed command, before another link call can replace the
    // record. The command code comes from the record, the address from the caller.
    const LinkFailure& f = link_.lastFailure;
    Result r;
    r.kind = KindOf(f.kind);
    r.command = f.command;
    r.address = address;
    r.frame = f.frame;
    r.received = f.received;
    return r;
}

Result Session::Simple(Phase phase, std::uint8_t code, std::optional<std::uint32_t> address,
                       const std::function<bool()>& command)
{
    // The command counts as one unit: 0 of 1 before it, 1 of 1 only on success. A cancellation
    // already pending keeps it from being sent; one that arrives while it runs is not looked at
    // here. The phase is set last so that every outcome carries it.
    Report(phase, 0, 1);
    Result r;
    if (Cancelled())
        r = Refused(ErrorKind::Cancelled, code, address);
    else if (!command())
        r = LinkFailed(address);
    else {
        Report(phase, 1, 1);
        r.done = 1;
    }
    r.phase = phase;
    return r;
}

// ---- Connecting -------------------------------------------------------------------------------

Result Session::Connect(ResetMode resetMode)
{
    return Simple(Phase::Connect, kSync, std::nullopt, [this, resetMode] {
        link_.ApplyResetMode(resetMode);
        return link_.Sync();
    });
}

// Tries until the chip answers, the line is gone, the token is cancelled or the next try would
// start after the deadline. Unless cancelled beforehand, one try is made even if the deadline has
// passed. The done field gives the number of tries made.
Result Session::ConnectUntil(ResetMode resetMode, Clock::time_point deadline)
{
    // How many tries it will take is unknown, so the total is reported as 0 until one succeeds.
    Report(Phase::Connect, 0, 0);
    for (std::uint64_t attempt = 1;; ++attempt) {
        if (Cancelled())
            return Refused(ErrorKind::Cancelled, kSync, std::nullopt, attempt - 1);
        const auto started = link_.Line().Now();
        link_.ApplyResetMode(resetMode);
        if (link_.Sync()) {
            Report(Phase::Connect, attempt, attempt);
            Result r;
            r.done = attempt;
            return r;
        }
        Result failed = LinkFailed();
        failed.done = attempt;
        Report(Phase::Connect, attempt, 0);
        // A port that is gone will not answer however long we wait; the front end reopens it.
        if (failed.kind == ErrorKind::LineGone)
            return failed;
        // Measured from the start of the try, so the time Sync took counts toward the gap and a
        // slow try is followed at once by the next.
        const auto next = started + kConnectCadence;
        if (next > deadline)
            return failed;
        if (!WaitUntil(next))
            return Refused(ErrorKind::Cancelled, kSync, std::nullopt, attempt);
    }
}

// Reports no progress and leaves the phase to the caller, so Resync can repeat it without
// disturbing the sink's counts.
Result Session::Sync()
{
    if (Cancelled())
        return Refused(ErrorKind::Cancelled, kSync);
    if (!link_.Sync())
        return LinkFailed();
    return {};
}

Result Session::Resync()
{
    LinkTransport& line = link_.Line();
    // The window is tested only after a try, so at least one is made. Until it closes, silence or
    // a refusal is taken as a chip still restarting; after that the latest failure is returned.
    const auto until = line.Now() + kRestartWindow;
    for (;;) {
        Result r = Sync();
        // Sync itself spends about 200 ms per call, so this loop keeps no cadence of its own.
        if (r.ok() || r.kind == ErrorKind::LineGone || r.kind == ErrorKind::Cancelled ||
            line.Now() >= until)
            return r;
    }
}

ProgressSink* Session::SetSink(ProgressSink* sink)
{
    // The old sink is handed back so that the caller can restore it, as SinkSwap does when a job
    // ends.
    return std::exchange(sink_, sink);
}

// ---- Device information -----------------------------------------------------------------------

Result Session::ReadDeviceInfo(DeviceInfo& info, std::size_t uniqueIdLength)
{
    Result r = ReadInfo(info, uniqueIdLength);
    chip_ = ChipFacts{};
    chip_.known = true;
    chip_.info = info;
    chip_.row = info.productIdRead ? FindChip(info.productId) : nullptr;
    chip_.codec = chip_.row ? FindOptionCodec(chip_.row->optionLayout) : nullptr;
    if (info.commandsRead) {
        // The two are exclusive; the boot loader's list is the authority.
        if (Lists(info.commands, CmdExtendedErase))
            chip_.eraseCommand = CmdExtendedErase;
        else if (Lists(info.commands, CmdErase))
            chip_.eraseCommand = CmdErase;
        chip_.eraseCommandDisagrees = chip_.row && chip_.row->eraseCommand && chip_.eraseCommand &&
                                      *chip_.row->eraseCommand != *chip_.eraseCommand;
    }
    if (info.flashSizeRead)
        chip_.flashSize = FlashSize(info.flashSizeWord);
    if (!chip_.flashSize && chip_.row) {
        chip_.flashSize = chip_.row->flashMax;
        chip_.flashSizeFromRow = true;
    }
    if (chip_.row && chip_.flashSize)
        chip_.geometry = Geometry(*chip_.row, std::min(*chip_.flashSize, chip_.row->flashMax));
    uniqueIdLength_ = uniqueIdLength;
    return r;
}

Result Session::RereadDeviceInfo()
{
    DeviceInfo info;
    return ReadDeviceInfo(info, uniqueIdLength_);
}

Result Session::ReadInfo(DeviceInfo& info, std::size_t uniqueIdLength)
{
    info = DeviceInfo{};
    if (uniqueIdLength < 1 || uniqueIdLength > kBlockSize)
        return Refused(ErrorKind::BadRequest, CmdReadMemory);
    if (Cancelled())
        return Refused(ErrorKind::Cancelled, CmdGet);
    // Every reply needs 257 bytes of room behind it.
    std::array<std::uint8_t, 1024> reply{};

    if (!link_.GetCommands(reply.data()))
        return LinkFailed();
    info.commandsRead = true;
    info.commandsClosed = reply[14] == kAck;
    info.bootLoaderVersion = reply[2];
    // Byte 1 counts the version and the codes, less one; the reply holds at most 11 codes.
    const std::size_t codes = std::min<std::size_t>(reply[1], 11);
    info.commands.assign(reply.begin() + 3, reply.begin() + 3 + static_cast<std::ptrdiff_t>(codes));

    if (!link_.GetVersion(reply.data()))
        return LinkFailed();
    info.protectionRead = true;
    info.protectionBytes = {reply[2], reply[3]};
    info.readProtected = reply[2] == 0x01 && reply[3] == 0x01;

    if (!link_.GetId(reply.data()))
        return LinkFailed();
    info.productIdRead = true;
    info.productId = static_cast<std::uint16_t>(reply[2] << 8 | reply[3]);

    const ChipRow* row = FindChip(info.productId);
    // Where a row knows no address there is nothing to read: the front ends say what is missing.
    if (!row)
        return {};

    const std::vector<AddressRange> area = OptionArea(*row);
    if (!area.empty()) {
        std::vector<std::uint8_t> bytes;
        // Each window on its own: the gap between two windows is not the chip's to read.
        for (const AddressRange& w : area) {
            const std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(w.Size()));
            for (std::size_t off = 0; off < w.Size(); off += kBlockSize) {
                const auto count = std::min<std::size_t>(kBlockSize, w.Size() - off);
                const std::uint32_t address = w.first + static_cast<std::uint32_t>(off);
                if (!link_.ReadMemory(address, static_cast<int>(count), bytes.data() + at + off))
                    return LinkFailed(address);
            }
        }
        info.optionBytesRead = true;
        info.optionArea = std::move(bytes);
        auto units = ProtectedUnitsOf(*row, info.optionArea);
        info.writeProtected = units && !units->empty();
    }

    if (row->uniqueId) {
        std::vector<std::uint8_t> id(uniqueIdLength);
        const auto words = UniqueIdWords(*row);
        if (words[1] == words[0] + 4 && words[2] == words[0] + 8) {
            if (!link_.ReadMemory(words[0], static_cast<int>(uniqueIdLength), id.data()))
                return LinkFailed(words[0]);
        } else {
            // Word by word where the three words do not lie together.
            std::array<std::uint8_t, kUniqueIdBytes> whole{};
            for (std::size_t k = 0; k < words.size(); ++k)
                if (!link_.ReadMemory(words[k], 4, whole.data() + 4 * k))
                    return LinkFailed(words[k]);
            id.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(uniqueIdLength, whole.size())));
        }
        info.uniqueIdRead = true;
        info.uniqueId = std::move(id);
    }

    if (row->flashSizeRegister) {
        FlashSizeWord word{};
        if (!link_.ReadMemory(*row->flashSizeRegister, static_cast<int>(word.size()), word.data()))
            return LinkFailed(*row->flashSizeRegister);
        info.flashSizeRead = true;
        info.flashSizeWord = word;
    }
    return {};
}

// ---- Protection -------------------------------------------------------------------------------

Result Session::Unprotect(Protection which)
{
    if (which == Protection::Write)
        return Simple(Phase::Unprotect, CmdWriteUnprotect, std::nullopt,
                      [this] { return link_.Unprotect(CmdWriteUnprotect, 0x8C); });
    return Simple(Phase::Unprotect, CmdReadoutUnprotect, std::nullopt,
                  [this] { return link_.Unprotect(CmdReadoutUnprotect, 0x6D); });
}

Result Session::WriteProtect(const std::vector<std::uint8_t>& sectors)
{
    // One command carries the whole list, so it must hold from 1 to kBlockSize sectors.
    if (sectors.empty() || sectors.size() > kBlockSize)
        return Refused(ErrorKind::BadRequest, CmdWriteProtect);
    return Simple(Phase::Options, CmdWriteProtect, std::nullopt,
                  [this, &sectors] { return link_.WriteProtect(sectors); });
}

Result Session::ReadoutProtect()
{
    return Simple(Phase::Options, CmdReadoutProtect, std::nullopt,
                  [this] { return link_.ReadoutProtect(); });
}

// ---- Erase ------------------------------------------------------------------------------------

std::uint8_t Session::EraseCode() const
{
    if (chip_.eraseCommand)
        return *chip_.eraseCommand;
    if (chip_.row && chip_.row->eraseCommand)
        return *chip_.row->eraseCommand;
    return CmdExtendedErase;
}

bool Session::EraseAllPerBank() const
{
    return chip_.row && chip_.row->noMassErase && chip_.geometry.Banks() == 2 &&
           EraseCode() == CmdExtendedErase;
}

std::uint64_t Session::EraseAllUnits() const
{
    if (!chip_.row || !chip_.row->noMassErase || !chip_.geometry.Known())
        return 1;
    return EraseAllPerBank() ? 2 : chip_.geometry.UnitCount();
}

Result Session::EraseAll()
{
    const std::uint8_t code = EraseCode();
    if (chip_.row && chip_.row->noMassErase && chip_.geometry.Known()) {
        Result r;
        if (EraseAllPerBank()) {
            r = BankByBank();
        } else {
            std::vector<std::uint32_t> all;
            for (int bank = 1; bank <= chip_.geometry.Banks(); ++bank) {
                auto units = chip_.geometry.BankUnits(bank);
                all.insert(all.end(), units.begin(), units.end());
            }
            r = PageErase(all, 0, all.size());
        }
        r.phase = Phase::Erase;
        return r;
    }
    AckWindow window(link_, chip_.geometry.Known() ? EraseWindow(chip_.geometry.Size(), 1)
                                                   : UnknownChipWindow());
    return Simple(Phase::Erase, code, std::nullopt, [this, code] { return link_.MassErase(code); });
}

Result Session::BankByBank()
{
    Report(Phase::Erase, 0, 2);
    for (int bank = 1; bank <= 2; ++bank) {
        if (Cancelled())
            return Refused(ErrorKind::Cancelled, CmdExtendedErase, std::nullopt,
                           static_cast<std::uint64_t>(bank - 1));
        std::uint64_t bytes = 0;
        for (std::uint32_t u : chip_.geometry.BankUnits(bank))
            bytes += chip_.geometry.UnitNumbered(u)->size;
        AckWindow window(link_, EraseWindow(bytes, 1));
        if (!link_.EraseBank(bank)) {
            Result r = LinkFailed();
            r.done = static_cast<std::uint64_t>(bank - 1);
            return r;
        }
        Report(Phase::Erase, static_cast<std::uint64_t>(bank), 2);
    }
    Result r;
    r.done = 2;
    return r;
}

Result Session::ErasePages(const std::vector<std::uint32_t>& pages)
{
    Result r;
    const std::uint8_t code = EraseCode();
    if (pages.empty() || !chip_.geometry.Known())
        r = Refused(ErrorKind::BadRequest, code);
    else if (auto bad = std::find_if(pages.begin(), pages.end(),
                                     [this, code](std::uint32_t u) {
                                         // Erase 0x43 numbers pages in one byte.
                                         return !chip_.geometry.UnitNumbered(u) ||
                                                (code == CmdErase && u > 0xFF);
                                     });
             bad != pages.end())
        r = Refused(ErrorKind::BadRequest, code, std::nullopt);
    else
        r = PageErase(pages, 0, pages.size());
    r.phase = Phase::Erase;
    return r;
}

Result Session::EraseCommand(const std::vector<std::uint32_t>& units)
{
    const std::uint8_t code = EraseCode();
    std::uint64_t bytes = 0;
    for (std::uint32_t u : units)
        bytes += chip_.geometry.UnitNumbered(u)->size;
    AckWindow window(link_, EraseWindow(bytes, units.size()));
    bool ok = false;
    if (code == CmdErase)
        ok = link_.ErasePagesShort(std::vector<std::uint8_t>(units.begin(), units.end()));
    else
        ok = link_.ErasePages(std::vector<std::uint16_t>(units.begin(), units.end()));
    return ok ? Result{} : LinkFailed();
}

Result Session::PageErase(const std::vector<std::uint32_t>& pages, std::uint64_t base,
                          std::uint64_t total)
{
    const std::uint8_t code = EraseCode();
    Report(Phase::Erase, base, total);
    for (std::size_t done = 0; done < pages.size();) {
        if (Cancelled())
            return Refused(ErrorKind::Cancelled, code, std::nullopt, base + done);
        const std::size_t n = std::min(kPagesPerEraseCommand, pages.size() - done);
        const auto first = pages.begin() + static_cast<std::ptrdiff_t>(done);
        Result r = EraseCommand({first, first + static_cast<std::ptrdiff_t>(n)});
        if (!r) {
            r.done = base + done;
            return r;
        }
        done += n;
        Report(Phase::Erase, base + done, total);
    }
    Result r;
    r.done = base + pages.size();
    return r;
}

// ---- Blocks -----------------------------------------------------------------------------------

Result Session::Blocks(Phase phase, std::uint32_t address, std::span<const std::uint8_t> data,
                       bool verify, bool verifyEvents)
{
    Result r = BlockLoop(phase, address, data, verify, verifyEvents);
    // Every outcome is the phase's, but those the verify names for itself.
    if (r.phase != Phase::Verify)
        r.phase = phase;
    return r;
}

Result Session::BlockLoop(Phase phase, std::uint32_t address, std::span<const std::uint8_t> data,
                          bool verify, bool verifyEvents)
{
    const std::size_t total = data.size();
    // Checked ahead of the first block, so a range that does not fit writes nothing and the
    // address sum in the loop cannot wrap.
    if (!Fits(address, total))
        return Refused(ErrorKind::BadRequest, CmdWriteMemory, address);
    // With verifyEvents, write and read-back are reported as two phases; without it a verified
    // block is reported once, after the comparison. The flag has no meaning when nothing is
    // verified.
    verifyEvents = verifyEvents && verify;
    Report(phase, 0, total);
    if (verifyEvents)
        Report(Phase::Verify, 0, total);
    std::array<std::uint8_t, kBlockSize> back{};
    // Each block is checked before the next is written, so a bad one stops the run early. With a
    // block size of 256, 600 bytes would go as 256, 256 and 88. The offset moves only at the end
    // of a pass, so done in a failure leaves out the block under way even if it was written.
    for (std::size_t offset = 0; offset < total;) {
        const std::size_t count = std::min(kBlockSize, total - offset);
        const std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        const std::uint8_t* block = data.data() + offset;
        if (Cancelled())
            return Refused(ErrorKind::Cancelled, CmdWriteMemory, at, offset);
        if (!link_.WriteMemory(at, static_cast<int>(count), block)) {
            Result r = LinkFailed(at);
            r.done = offset;
            return r;
        }
        if (!verify || verifyEvents)
            Report(phase, offset + count, total);
        if (verify) {
            if (!link_.ReadMemory(at, static_cast<int>(count), back.data())) {
                Result r = LinkFailed(at);
                r.done = offset;
                // A line that went away took the block under way with it: that is the write's.
                if (verifyEvents && r.kind != ErrorKind::LineGone)
                    r.phase = Phase::Verify;
                return r;
            }
            // The comparison stops at count because back is reused, and after a short last block
            // its tail still holds older bytes.
            const auto differs = std::mismatch(block, block + count, back.begin());
            if (differs.first != block + count) {
                Result r = Refused(ErrorKind::VerifyDifference, CmdReadMemory, at, offset);
                if (verifyEvents)
                    r.phase = Phase::Verify;
                // Names the first differing byte, not the block: index 5 in a block at 0x08000100
                // gives 0x08000105.
                r.difference.address = at + static_cast<std::uint32_t>(differs.first - block);
                r.difference.wrote = *differs.first;
                r.difference.read = *differs.second;
                return r;
            }
            Report(verifyEvents ? Phase::Verify : phase, offset + count, total);
        }
        offset += count;
    }
    Result r;
    r.done = total;
    return r;
}

Result Session::Write(std::uint32_t address, std::span<const std::uint8_t> data, bool verify)
{
    return Blocks(Phase::Write, address, data, verify, true);
}

Result Session::WriteOptionBytes(const OptionImage& image, bool verify)
{
    // Bytes of another layout would mean something else at this line's address.
    if (!chip_.codec || image.codec != chip_.codec || !chip_.codec->Writable() ||
        image.bytes.size() != chip_.codec->Size())
        return Refused(ErrorKind::BadRequest, CmdWriteMemory);
    return OptionBlocks(image.bytes, verify);
}

Result Session::OptionBlocks(std::span<const std::uint8_t> area, bool verify)
{
    const std::vector<AddressRange> windows = OptionArea(*chip_.row);
    const std::size_t total = area.size();
    Report(Phase::Options, 0, total);
    // The block loop reports per window; the caller sees the area as one unit.
    ProgressSink* sink = std::exchange(sink_, nullptr);
    std::size_t offset = 0;
    Result r;
    for (const AddressRange& w : windows) {
        const auto size = static_cast<std::size_t>(w.Size());
        r = Blocks(Phase::Options, w.first, area.subspan(offset, size), verify, false);
        if (!r) {
            r.done += offset;
            break;
        }
        offset += size;
    }
    sink_ = sink;
    if (r)
        Report(Phase::Options, total, total);
    r.done = r ? total : r.done;
    return r;
}

Result Session::Read(std::uint32_t address, std::span<std::uint8_t> dest)
{
    Result r = ReadLoop(address, dest);
    r.phase = Phase::Read;
    return r;
}

Result Session::ReadLoop(std::uint32_t address, std::span<std::uint8_t> dest)
{
    const std::size_t total = dest.size();
    if (!Fits(address, total))
        return Refused(ErrorKind::BadRequest, CmdReadMemory, address);
    Report(Phase::Read, 0, total);
    for (std::size_t offset = 0; offset < total;) {
        const std::size_t count = std::min(kBlockSize, total - offset);
        const std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        if (Cancelled())
            return Refused(ErrorKind::Cancelled, CmdReadMemory, at, offset);
        // Data lands directly in dest, so after a failure or a cancellation only the first done
        // bytes can be relied on.
        if (!link_.ReadMemory(at, static_cast<int>(count), dest.data() + offset)) {
            Result r = LinkFailed(at);
            r.done = offset;
            return r;
        }
        offset += count;
        Report(Phase::Read, offset, total);
    }
    Result r;
    r.done = total;
    return r;
}

// ---- Go ---------------------------------------------------------------------------------------

Result Session::Go(std::uint32_t address)
{
    // The address is also given to Simple so that a failure names where the program was to start.
    return Simple(Phase::Go, CmdGo, address, [this, address] { return link_.GoTo(address); });
}

}  // namespace device
