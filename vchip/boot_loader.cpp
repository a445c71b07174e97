/*
 * Models a chip's serial boot loader as a state machine driven by time-stamped bytes and line
 * changes; it has no clock of its own, so calls should come in time order. Receive first lets
 * Advance run the timers that are due, then drops bytes heard while the chip is busy and gathers
 * the rest into frames for the On... handlers. OnCommand opens an exchange with a command record,
 * Ack and Reply send through the transmitter and let armed faults act, and Finish closes the
 * exchange. Programming and erasing are modelled by moving the time of the ACK.
 */
#include "vchip/boot_loader.h"

#include <algorithm>

namespace vchip {
namespace {

// The boot loader's own bytes and codes, kept apart from the host's so that a mistake on one side
// is not mirrored on the other.
constexpr std::uint8_t kAckByte = 0x79;
constexpr std::uint8_t kNackByte = 0x1F;
constexpr std::uint8_t kSyncByte = 0x7F;

enum : std::uint8_t {
    kGet = 0x00,
    kGetVersion = 0x01,
    kGetId = 0x02,
    kReadMemory = 0x11,
    kGo = 0x21,
    kWriteMemory = 0x31,
    kExtendedErase = 0x44,
    kWriteProtect = 0x63,
    kWriteUnprotect = 0x73,
    kReadoutProtect = 0x82,
    kReadoutUnprotect = 0x92,
};

constexpr std::uint16_t kGlobalErase = 0xFFFF;
// From here up the erase head is a code and not a page count, so 0xFFEF is the largest count
// field.
constexpr std::uint16_t kFirstSpecialErase = 0xFFF0;

// The same list is sent as the answer to Get, so a code missing from it is refused even if
// OnCommand has a case for it.
bool Supported(std::uint8_t code)
{
    return std::find(kSupportedCommands.begin(), kSupportedCommands.end(), code) !=
           kSupportedCommands.end();
}

// Read protection keeps the flash's contents in: nothing may read, change or run them.
bool RefusedWhenReadProtected(std::uint8_t code)
{
    // The protection commands are not in this list, so Readout Unprotect still works under level
    // 1.
    return code == kReadMemory || code == kWriteMemory || code == kExtendedErase || code == kGo;
}

// True if the whole span lies in the region. The sum is 64 bits wide so that it cannot wrap: 256
// bytes from offset 0xFF80 reach 0x10080, past a 64 KiB flash, and give false.
bool Within(std::uint32_t address, std::size_t count, std::uint32_t base, std::size_t size)
{
    return address >= base && std::uint64_t(address - base) + count <= size;
}

// Option bytes 0-1 and their copy in 16-17.
void SetReadProtectionBytes(OptionBytes& options, std::uint8_t value)
{
    options[0] = options[16] = value;
    // ~ works on an int, and the cast keeps its low byte: 0xAA gives 0x55.
    options[1] = options[17] = static_cast<std::uint8_t>(~value);
}

}  // namespace

// Powers up already waiting for a sync byte, with no startup delay. The transmitter is kept as a
// plain pointer and used without a check, so it must be non-null and outlive this object.
BootLoader::BootLoader(const Settings& settings, Transmitter* transmitter, TimePoint powerOn)
    : flash(FlashSize(settings), 0xFF), settings_(settings), tx_(transmitter)
{
    LatchProtection();
    mode_ = Mode::AwaitingSync;
    readyAt_ = powerOn;
    busyUntil_ = powerOn;
}

// Growing adds erased bytes and shrinking cuts off the end; what lies below the new size is kept.
// The mode and a running exchange are left alone.
void BootLoader::SetSettings(const Settings& settings)
{
    settings_ = settings;
    flash.resize(FlashSize(settings), 0xFF);
}

// ---- Protection -------------------------------------------------------------------------------

void BootLoader::LatchProtection()
{
    // Both bytes of a pair must match: 0xAA beside anything but 0x55 counts as level 1, so damaged
    // option bytes protect rather than open the flash. The copy in bytes 16 and 17 is not
    // consulted.
    if (options[0] == 0xAA && options[1] == 0x55)
        readProtection = ReadProtection::Level0;
    else if (options[0] == 0xCC && options[1] == 0x33)
        readProtection = ReadProtection::Level2;
    else
        readProtection = ReadProtection::Level1;
    // A cleared bit protects its sector.
    writeProtected = static_cast<std::uint16_t>(~(options[8] | (options[10] << 8)));
}

// Applies option bytes without a reset. Level 2 locks a boot loader that is running or starting; a
// chip held in reset or in its user program keeps its mode, and the next Restart makes the check.
void BootLoader::ProtectionChanged()
{
    LatchProtection();
    if (readProtection == ReadProtection::Level2 &&
        (mode_ == Mode::Starting || mode_ == Mode::AwaitingSync || mode_ == Mode::Synced)) {
        if (exchange_)
            Finish(Outcome::Abandoned);
        mode_ = Mode::Locked;
    }
}

namespace {

// The last sector takes all that lies beyond it: offset 0x1000 is sector 1, while 0x20000 would be
// 32 and becomes 15.
std::size_t SectorOf(std::size_t flashOffset)
{
    return std::min(flashOffset / kSectorSize, std::size_t{kSectorCount - 1});
}

}  // namespace

// Checks the sectors from the first byte to the last: 4 bytes at 0xFFE cover sectors 0 and 1. The
// count must be at least 1, as 0 would make count - 1 step back before the offset.
bool BootLoader::SectorProtectedForWrite(std::uint32_t flashOffset, std::size_t count) const
{
    for (std::size_t sector = SectorOf(flashOffset); sector <= SectorOf(flashOffset + count - 1);
         ++sector)
        if (writeProtected & (1u << sector))
            return true;
    return false;
}

// A mask of the sectors this flash has: 16 KiB ends in sector 3, and (2 << 3) - 1 is 0x000F. With
// sector 15 the shift gives 0x10000 in unsigned, and less one that is 0xFFFF.
std::uint16_t BootLoader::ExistingSectors() const
{
    return static_cast<std::uint16_t>((2u << SectorOf(flash.size() - 1)) - 1);
}

// ---- Memory -----------------------------------------------------------------------------------

bool BootLoader::Readable(std::uint32_t address, std::size_t count) const
{
    // The span must fit into one region; it may not run from one into another.
    return Within(address, count, kFlashBase, flash.size()) ||
           Within(address, count, kOptionBase, kOptionSize) ||
           Within(address, count, kUniqueIdBase, kUniqueIdSize) ||
           Within(address, count, kFlashSizeBase, kFlashSizeSize);
}

bool BootLoader::Writable(std::uint32_t address, std::size_t count) const
{
    return Within(address, count, kFlashBase, flash.size()) ||
           Within(address, count, kOptionBase, kOptionSize);
}

// The last line takes the address to be in the flash-size word without a check, so callers must
// have passed it through Readable first.
std::uint8_t BootLoader::ReadByte(std::uint32_t address) const
{
    if (Within(address, 1, kFlashBase, flash.size()))
        return flash[address - kFlashBase];
    if (Within(address, 1, kOptionBase, kOptionSize))
        return options[address - kOptionBase];
    if (Within(address, 1, kUniqueIdBase, kUniqueIdSize))
        return settings_.uniqueId[address - kUniqueIdBase];
    return FlashSizeWord(settings_)[address - kFlashSizeBase];
}

// ---- Resets -----------------------------------------------------------------------------------

std::optional<Level> BootLoader::LevelOf(Line line) const
{
    switch (line) {
    case Line::Dtr:
        return dtr_;
    case Line::Rts:
        return rts_;
    case Line::None:
        break;
    }
    return std::nullopt;
}

// A tied pin wins over any line. With neither a tied pin nor a boot line, the chip starts its user
// program.
bool BootLoader::BootSelected() const
{
    const Wiring& w = settings_.wiring;
    if (w.bootPinTied)
        return true;
    return w.bootLine != Line::None && LevelOf(w.bootLine) == w.bootLevel;
}

// Stops what is going on at the given time, for a reset: the reply is cut, the open exchange is
// abandoned, and a pending restart or jump to the user program is dropped.
void BootLoader::Halt(TimePoint when)
{
    tx_->Halt(when);
    if (exchange_)
        Finish(Outcome::Abandoned);
    // A command is marked as done when its reply is queued, before the last byte has left. If the
    // reply would have ended after the halt, the mark is taken back.
    for (auto& [record, end] : finishing_)
        if (end > when && record < commands.size())
            commands[record].outcome = Outcome::Abandoned;
    finishing_.clear();
    Expect(Rx::Command, 0);
    restartAt_.reset();
    userProgramAt_.reset();
}

// The one way out of a reset. Protection is latched before the level is tested, so option bytes
// written earlier take hold here and can lock this very start.
void BootLoader::Restart(TimePoint when, ResetCause cause, bool intoBootLoader)
{
    Halt(when);
    LatchProtection();
    // Set back as well as forward: the halt cut the reply that made the chip busy until later.
    busyUntil_ = when;
    if (!intoBootLoader)
        mode_ = Mode::UserProgram;
    else if (readProtection == ReadProtection::Level2)
        mode_ = Mode::Locked;  // level 2 shuts the boot loader out
    else {
        mode_ = Mode::Starting;
        readyAt_ = when + settings_.timings.startup;
    }
    // True only for a boot loader that really starts; a start locked by level 2 is recorded as
    // false.
    resets.push_back({cause, mode_ == Mode::Starting});
}

void BootLoader::LineChange(int code, TimePoint when)
{
    // Timers due before the change must run first, or the reset would act on a mode that is
    // already out of date.
    Advance(when);
    lineChanges.push_back(code);
    switch (code) {
    case 3:
        rts_ = Level::High;
        break;
    case 4:
        rts_ = Level::Low;
        break;
    case 5:
        dtr_ = Level::High;
        break;
    case 6:
        dtr_ = Level::Low;
        break;
    default:
        // An unknown code stays in the record but moves no line.
        return;
    }
    const Wiring& w = settings_.wiring;
    // Only the edges count. Going to the reset level halts the chip and leaving it restarts the
    // chip, so the reset is recorded at the release, and repeating a level does nothing.
    bool held = w.resetLine != Line::None && LevelOf(w.resetLine) == w.resetLevel;
    if (held && !inReset_) {
        Halt(when);
        inReset_ = true;
        mode_ = Mode::InReset;
    } else if (!held && inReset_) {
        // BOOT0 is sampled as the chip leaves reset.
        inReset_ = false;
        Restart(when, ResetCause::Line, BootSelected());
    }
}

// The open is counted even while the reset line holds the chip, but then it cannot restart it.
void BootLoader::HostOpened(TimePoint when)
{
    Advance(when);
    ++hostOpens;
    if (settings_.resetOnOpen && !inReset_)
        Restart(when, ResetCause::PortOpen, BootSelected());
}

void BootLoader::PulseReset(TimePoint when, std::optional<bool> intoBootLoader)
{
    Advance(when);
    // A manual pulse also frees a chip that its reset line is holding.
    inReset_ = false;
    Restart(when, ResetCause::Manual, intoBootLoader.value_or(BootSelected()));
}

// Brings the state up to now. It loops because one step can make the next one due: a restart at 10
// ms with 5 ms of startup, seen at 20 ms, goes through Starting to AwaitingSync in one call.
void BootLoader::Advance(TimePoint now)
{
    // Replies that are out by now can no longer be abandoned by a halt.
    std::erase_if(finishing_, [now](const auto& f) { return f.second <= now; });
    for (;;) {
        if (restartAt_ && *restartAt_ <= now) {
            // Restart gets the time at which the timer was due and not the current one, so a late
            // call gives the same startup time as a prompt one.
            TimePoint at = *restartAt_;
            restartAt_.reset();
            Restart(at, ResetCause::Command, BootSelected());
            continue;
        }
        if (userProgramAt_ && *userProgramAt_ <= now) {
            userProgramAt_.reset();
            mode_ = Mode::UserProgram;
            Expect(Rx::Command, 0);
            continue;
        }
        if (mode_ == Mode::Starting && readyAt_ <= now) {
            mode_ = Mode::AwaitingSync;
            continue;
        }
        return;
    }
}

// Tells the caller when to call again if no input comes; empty means that time alone will change
// nothing. readyAt_ counts only while starting, as it keeps its old value afterwards.
std::optional<TimePoint> BootLoader::NextTimer() const
{
    std::optional<TimePoint> next;
    auto consider = [&next](std::optional<TimePoint> t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    consider(restartAt_);
    consider(userProgramAt_);
    if (mode_ == Mode::Starting)
        consider(readyAt_);
    return next;
}

// Answers for the given time without changing anything, so timers that are due but that Advance
// has not yet run are taken into account here.
ChipState BootLoader::State(TimePoint now) const
{
    if (restartAt_ && *restartAt_ <= now)
        return ChipState::Starting;
    if (userProgramAt_ && *userProgramAt_ <= now)
        return ChipState::UserProgram;
    switch (mode_) {
    case Mode::InReset:
        return ChipState::InReset;
    case Mode::Starting:
        return now < readyAt_ ? ChipState::Starting : ChipState::AwaitingSync;
    case Mode::AwaitingSync:
        return ChipState::AwaitingSync;
    case Mode::Synced:
        return ChipState::Synced;
    case Mode::UserProgram:
        return ChipState::UserProgram;
    case Mode::Locked:
        return ChipState::Locked;
    }
    return ChipState::InReset;
}

void BootLoader::ClearRecords()
{
    commands.clear();
    finishing_.clear();
    resets.clear();
    lineChanges.clear();
    syncCount = 0;
    hostOpens = 0;
    // The running command goes on, but its index points into the list just emptied and would later
    // mark some other command.
    if (exchange_)
        exchange_->record.reset();
}

// ---- Faults -----------------------------------------------------------------------------------

int BootLoader::AddFault(const Fault& fault)
{
    // Numbers are not used again, so an old one cannot reach a newer fault.
    int id = nextFaultId_++;
    faults_[id].fault = fault;
    return id;
}

void BootLoader::RemoveFault(int id)
{
    faults_.erase(id);
    // The running exchange looks its faults up with at(), which throws on a number that is gone.
    if (exchange_) {
        auto& ids = exchange_->faults;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
}

int BootLoader::FaultHits(int id) const
{
    auto it = faults_.find(id);
    return it == faults_.end() ? 0 : it->second.hits;
}

// Picks the faults that will act in this exchange. Counting starts at the first match: with
// occurrence 2 a fault joins the second matching exchange, and a persistent one the later ones
// too. A fault for any command leaves syncs alone.
void BootLoader::BeginExchange(int command, std::optional<std::size_t> record)
{
    exchange_ = Exchange{};
    exchange_->record = record;
    for (auto& [id, armed] : faults_) {
        const Fault& f = armed.fault;
        if (armed.retired || f.address)
            continue;  // faults tied to an address are matched at the address frame
        bool matches =
            f.command == command || (f.command == kAnyCommand && command != kSyncCommand);
        if (!matches)
            continue;
        ++armed.matches;
        if (armed.matches == f.occurrence || (f.persistent && armed.matches > f.occurrence))
            exchange_->faults.push_back(id);
    }
}

// Adds the faults tied to an address, which is known only now, so they come too late for the
// command frame's ACK. An exchange must be open.
void BootLoader::MatchAddressFaults(std::uint32_t address)
{
    for (auto& [id, armed] : faults_) {
        const Fault& f = armed.fault;
        if (armed.retired || !f.address || *f.address != address)
            continue;
        if (f.command != code_ && f.command != kAnyCommand)
            continue;
        ++armed.matches;
        if (armed.matches == f.occurrence || (f.persistent && armed.matches > f.occurrence))
            exchange_->faults.push_back(id);
    }
}

// Finds the first fault of this kind in the exchange and counts a hit, so asking is not free of
// effect. A negative ackIndex ignores the position; otherwise the fault must name this ACK or the
// last one.
bool BootLoader::FaultActs(FaultKind kind, int ackIndex, bool lastAck, const Fault** which)
{
    if (!exchange_)
        return false;
    for (int id : exchange_->faults) {
        ArmedFault& armed = faults_.at(id);
        const Fault& f = armed.fault;
        if (f.kind != kind)
            continue;
        if (ackIndex >= 0 && f.ack != ackIndex && !(f.ack == kLastAck && lastAck))
            continue;
        ++armed.hits;
        if (which)
            *which = &f;
        return true;
    }
    return false;
}

// ---- Replies ----------------------------------------------------------------------------------

TimePoint BootLoader::Reply(std::uint8_t byte, TimePoint t)
{
    if (exchange_) {
        Exchange& ex = *exchange_;
        // Every byte of the reply takes a position, ACKs and suppressed bytes included. Noise
        // bypasses Reply and takes none.
        std::size_t pos = ex.replyPos++;
        if (ex.vanished || ex.silenced)
            return t;
        for (int id : ex.faults) {
            ArmedFault& armed = faults_.at(id);
            const Fault& f = armed.fault;
            if (f.kind == FaultKind::Vanish && pos == f.byteIndex) {
                ++armed.hits;
                ex.vanished = true;
                tx_->VanishAt(t);
                // A swallowed byte returns the time unchanged, as it costs no time on the wire.
                return t;
            }
            // Drops this byte and all after it, but counts a single hit: with byteIndex 3, bytes 0
            // to 2 get through.
            if (f.kind == FaultKind::Truncate && pos >= f.byteIndex) {
                if (pos == f.byteIndex)
                    ++armed.hits;
                return t;
            }
            if (f.kind == FaultKind::Corrupt && pos == f.byteIndex) {
                ++armed.hits;
                byte ^= f.mask;
            }
        }
    }
    TimePoint done = tx_->Send(byte, t);
    // The boot loader sends by polling: it hears nothing while a reply goes out.
    busyUntil_ = std::max(busyUntil_, done);
    return done;
}

// Sends the ACK and moves t to its end. On false the exchange is already closed and the next
// command expected, so the caller must return at once and leave its work undone.
bool BootLoader::Ack(TimePoint& t, bool last)
{
    int index = exchange_ ? exchange_->ackIndex++ : 0;
    const Fault* f = nullptr;
    if (FaultActs(FaultKind::Silence, index, last, &f)) {
        exchange_->silenced = true;
        Finish(Outcome::Abandoned);
        Expect(Rx::Command, 0);
        return false;
    }
    if (FaultActs(FaultKind::LateAck, index, last, &f)) {
        t += f->delay;
        busyUntil_ = std::max(busyUntil_, t);
    }
    if (FaultActs(FaultKind::Noise, index, last, &f) && !exchange_->vanished) {
        for (std::uint8_t b : f->noise)
            t = tx_->Send(b, t);
        busyUntil_ = std::max(busyUntil_, t);
    }
    if (FaultActs(FaultKind::Nack, index, last, &f)) {
        t = Reply(kNackByte, t);
        Finish(Outcome::Nacked);
        Expect(Rx::Command, 0);
        return false;
    }
    t = Reply(kAckByte, t);
    // Also true if a fault swallowed the byte: the command still takes effect, as with an ACK lost
    // on the way.
    return true;
}

void BootLoader::Refuse(TimePoint t)
{
    Reply(kNackByte, t);
    // After a bad complement no exchange has been opened yet, so there is nothing to close and no
    // command record.
    if (exchange_)
        Finish(Outcome::Nacked);
    Expect(Rx::Command, 0);
}

// Call it once the reply has been sent, since busyUntil_ is then the end of that reply and a halt
// before it can still turn the outcome into Abandoned. exchange_ is gone afterwards.
void BootLoader::Finish(Outcome outcome)
{
    if (!exchange_)
        return;
    if (exchange_->vanished)
        outcome = Outcome::Abandoned;
    if (exchange_->record && *exchange_->record < commands.size()) {
        commands[*exchange_->record].outcome = outcome;
        if (outcome != Outcome::Abandoned)
            finishing_.emplace_back(*exchange_->record, busyUntil_);
    }
    // A fault that is not persistent is used up by the exchange it joined, whether or not it
    // acted.
    for (int id : exchange_->faults) {
        ArmedFault& armed = faults_.at(id);
        if (!armed.fault.persistent)
            armed.retired = true;
    }
    exchange_.reset();
}

// Starts a new frame and forgets the old bytes. The erase and protect heads set rx_ and frameNeed_
// directly instead, because their later checksum covers the head too.
void BootLoader::Expect(Rx state, std::size_t bytes)
{
    rx_ = state;
    frame_.clear();
    frameNeed_ = bytes;
}

// ---- Input ------------------------------------------------------------------------------------

void BootLoader::Receive(std::uint8_t byte, TimePoint arrival)
{
    Advance(arrival);
    // A byte that arrives while the chip is working or sending is lost, not queued; one arriving
    // exactly at the end is heard.
    if (arrival < busyUntil_)
        return;
    switch (mode_) {
    case Mode::AwaitingSync:
        // The boot loader measures the rate on 0x7F; anything else does not get through.
        if (byte == kSyncByte)
            Sync(arrival);
        return;
    case Mode::Synced:
        ReceiveSynced(byte, arrival);
        return;
    case Mode::InReset:
    case Mode::Starting:
    case Mode::UserProgram:
    case Mode::Locked:
        return;
    }
}

void BootLoader::Sync(TimePoint t)
{
    // Syncs get no command record, only the count. A repeated sync comes through here as well.
    BeginExchange(kSyncCommand, std::nullopt);
    TimePoint at = t;
    if (!Ack(at, true))
        return;  // refused or unanswered: still waiting for a sync byte
    ++syncCount;
    mode_ = Mode::Synced;
    Expect(Rx::Command, 0);
    Finish(Outcome::Acked);
}

void BootLoader::ReceiveSynced(std::uint8_t byte, TimePoint t)
{
    if (rx_ == Rx::Command) {
        // Only between commands: inside a frame 0x7F is plain data. With the setting off it is
        // taken as a command code and waits for its complement.
        if (byte == kSyncByte && settings_.ackRepeatedSync) {
            Sync(t);
            return;
        }
        code_ = byte;
        Expect(Rx::Complement, 1);
        return;
    }
    frame_.push_back(byte);
    if (frame_.size() < frameNeed_)
        return;
    switch (rx_) {
    case Rx::Command:
        break;
    case Rx::Complement:
        OnCommand(t);
        break;
    case Rx::Address:
        OnAddress(t);
        break;
    case Rx::Count:
        OnCount(t);
        break;
    case Rx::Data:
        // The first byte sets the length of the frame: 0xFF stands for 256 data bytes, so 255 + 3
        // = 258 in all.
        if (frame_.size() == 1)
            frameNeed_ = std::size_t(frame_[0]) + 3;  // N-1, N bytes, checksum
        else
            OnData(t);
        break;
    case Rx::EraseHead:
        OnEraseHead(t);
        break;
    case Rx::EraseRest:
        OnEraseRest(t);
        break;
    case Rx::ProtectHead:
        rx_ = Rx::ProtectRest;
        frameNeed_ = std::size_t(frame_[0]) + 3;  // N-1, N sector codes, checksum
        break;
    case Rx::ProtectRest:
        OnProtectRest(t);
        break;
    }
}

void BootLoader::OnCommand(TimePoint t)
{
    // The cast matters: the frame holds one byte, and code_ ^ 0xFF is an int.
    if (frame_[0] != static_cast<std::uint8_t>(code_ ^ 0xFF)) {
        Refuse(t);
        return;
    }
    // Starts as Abandoned, so a command that is cut off anywhere needs no further marking. It is
    // recorded before the checks below so that refused commands show up too.
    commands.push_back({code_, std::nullopt, 0, Outcome::Abandoned});
    BeginExchange(code_, commands.size() - 1);
    if (!Supported(code_) ||
        (readProtection != ReadProtection::Level0 && RefusedWhenReadProtected(code_))) {
        Refuse(t);
        return;
    }
    TimePoint at = t;
    if (!Ack(at, false))
        return;

    auto replyAndClose = [this, &at](std::initializer_list<std::uint8_t> head,
                                     const std::uint8_t* more, std::size_t moreCount) {
        for (std::uint8_t b : head)
            at = Reply(b, at);
        for (std::size_t i = 0; i < moreCount; ++i)
            at = Reply(more[i], at);
        // If this ACK fails, Ack has already closed the exchange.
        if (Ack(at, true)) {
            Finish(Outcome::Acked);
            Expect(Rx::Command, 0);
        }
    };
    bool protectedRead = readProtection != ReadProtection::Level0;
    switch (code_) {
    case kGet:
        // The count is one less than the bytes after it: the version plus the codes, so just the
        // number of codes.
        replyAndClose({std::uint8_t(kSupportedCommands.size()), kBootLoaderVersion},
                      kSupportedCommands.data(), kSupportedCommands.size());
        return;
    case kGetVersion: {
        std::uint8_t flag = protectedRead ? 0x01 : 0x00;
        replyAndClose({kBootLoaderVersion, flag, flag}, nullptr, 0);
        return;
    }
    case kGetId:
        replyAndClose({0x01, std::uint8_t(settings_.chipId >> 8), std::uint8_t(settings_.chipId)},
                      nullptr, 0);
        return;
    case kReadMemory:
    case kGo:
    case kWriteMemory:
        // Four address bytes and their checksum.
        Expect(Rx::Address, 5);
        return;
    case kExtendedErase:
        Expect(Rx::EraseHead, 2);
        return;
    case kWriteProtect:
        Expect(Rx::ProtectHead, 1);
        return;
    case kWriteUnprotect:
    case kReadoutProtect:
    case kReadoutUnprotect:
        Expect(Rx::Command, 0);
        // These commands take no more input; a second ACK follows when the work is done. Readout
        // Unprotect also has to wait for the mass erase.
        ProtectionDone(at, code_ == kReadoutUnprotect
                               ? settings_.timings.optionRewrite + settings_.timings.massErase
                               : std::chrono::nanoseconds(settings_.timings.optionRewrite));
        return;
    default:
        return;
    }
}

void BootLoader::ProtectionDone(TimePoint t, std::chrono::nanoseconds work)
{
    std::uint8_t code = code_;
    std::vector<std::uint8_t> sectors;
    // Leaves out the leading count and the checksum at the end.
    if (code == kWriteProtect)
        sectors.assign(frame_.begin() + 1, frame_.end() - 1);
    t += work;
    // If the ACK is replaced by a NACK or by silence, the option bytes stay as they were and no
    // restart follows.
    if (!Ack(t, true))
        return;
    switch (code) {
    case kWriteProtect:
        for (std::uint8_t s : sectors) {
            // Sectors 0 to 7 are in byte 8 and 8 to 15 in byte 10: sector 15 clears bit 7 of byte
            // 10. Bits are only cleared, so sectors protected before stay protected.
            std::uint8_t& value = options[s < 8 ? 8 : 10];
            value = static_cast<std::uint8_t>(value & ~(1u << (s % 8)));
        }
        options[9] = static_cast<std::uint8_t>(~options[8]);
        options[11] = static_cast<std::uint8_t>(~options[10]);
        break;
    case kWriteUnprotect:
        for (std::size_t i = 8; i < 16; i += 2) {
            options[i] = 0xFF;
            options[i + 1] = 0x00;
        }
        break;
    case kReadoutProtect:
        SetReadProtectionBytes(options, 0x00);
        break;
    case kReadoutUnprotect:
        // Lifting read protection costs the flash: nothing of the protected code survives it.
        std::fill(flash.begin(), flash.end(), 0xFF);
        SetReadProtectionBytes(options, 0xAA);
        break;
    default:
        break;
    }
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
    // The new protection takes hold through a restart once the answer is out.
    restartAt_ = t;
}

void BootLoader::OnAddress(TimePoint t)
{
    const auto& f = frame_;
    // The checksum is the XOR of the four address bytes: 08 00 00 00 needs 08.
    if (static_cast<std::uint8_t>(f[0] ^ f[1] ^ f[2] ^ f[3]) != f[4]) {
        Refuse(t);
        return;
    }
    address_ = (std::uint32_t(f[0]) << 24) | (std::uint32_t(f[1]) << 16) |
               (std::uint32_t(f[2]) << 8) | f[3];
    // Noted before the address is judged, so a refused one can be seen in the record.
    if (exchange_ && exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].address = address_;
    // Must come before the Ack below, so that a fault tied to this address can act on that ACK.
    MatchAddressFaults(address_);
    // Only the first byte can be tested here; the length comes in the next frame and is checked
    // there.
    bool valid = code_ == kGo           ? Within(address_, 1, kFlashBase, flash.size())
                 : code_ == kReadMemory ? Readable(address_, 1)
                                        : Writable(address_, 1);
    if (!valid) {
        Refuse(t);
        return;
    }
    TimePoint at = t;
    if (!Ack(at, code_ == kGo))
        return;
    if (code_ == kGo) {
        Finish(Outcome::Acked);
        Expect(Rx::Command, 0);
        // The jump waits for the end of the ACK; until then the chip still counts as synchronised.
        userProgramAt_ = at;
        return;
    }
    if (code_ == kReadMemory)
        Expect(Rx::Count, 2);
    else
        Expect(Rx::Data, 1);
}

void BootLoader::OnCount(TimePoint t)
{
    if (frame_[1] != static_cast<std::uint8_t>(frame_[0] ^ 0xFF)) {
        Refuse(t);
        return;
    }
    // The frame holds the count less one: 0 reads one byte and 255 reads 256.
    std::size_t count = std::size_t(frame_[0]) + 1;
    if (!Readable(address_, count)) {
        Refuse(t);
        return;
    }
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = count;
    TimePoint at = t;
    // The last ACK of a read, though the data follows it.
    if (!Ack(at, true))
        return;
    for (std::size_t i = 0; i < count; ++i)
        at = Reply(ReadByte(address_ + static_cast<std::uint32_t>(i)), at);
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnData(TimePoint t)
{
    std::size_t count = std::size_t(frame_[0]) + 1;
    std::uint8_t sum = 0;
    // The sum takes in the count byte and leaves out the checksum: 01 AA 55 needs FE.
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    if (sum != frame_.back() || !Writable(address_, count)) {
        Refuse(t);
        return;
    }
    bool toFlash = Within(address_, count, kFlashBase, flash.size());
    // Option bytes have no sectors, so write protection does not stop a write to them.
    if (toFlash && SectorProtectedForWrite(address_ - kFlashBase, count)) {
        Refuse(t);
        return;
    }
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = count;
    std::vector<std::uint8_t> data(frame_.begin() + 1, frame_.end() - 1);
    TimePoint at = t + (toFlash ? settings_.timings.ProgramTime(count)
                                : std::chrono::nanoseconds(settings_.timings.optionWrite));
    // Memory changes only after a successful ACK, so a NACK or silence forced by a fault leaves it
    // untouched.
    if (!Ack(at, true))
        return;
    const Fault* flip = nullptr;
    // Flips bits in what is stored while the host has had its ACK, so only reading back reveals
    // it.
    if (FaultActs(FaultKind::FlipOnProgram, -1, false, &flip) && flip->byteIndex < count)
        data[flip->byteIndex] ^= flip->mask;
    if (toFlash) {
        // Programming can only clear bits; only an erase sets them again.
        std::size_t offset = address_ - kFlashBase;
        // 0x3C written over 0xF0 leaves 0x30.
        for (std::size_t i = 0; i < count; ++i)
            flash[offset + i] &= data[i];
    } else {
        // Option bytes are replaced outright, not ANDed, and are not latched here: they read back
        // at once and take hold at a restart.
        std::copy(data.begin(), data.end(), options.begin() + (address_ - kOptionBase));
    }
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnEraseHead(TimePoint t)
{
    (void)t;
    std::uint16_t n = static_cast<std::uint16_t>((frame_[0] << 8) | frame_[1]);
    // The two head bytes stay in frame_ for the checksum. A head of 2 means three pages, so 2 + 6
    // + 1 = 9 bytes in all.
    rx_ = Rx::EraseRest;
    // Special codes carry only a checksum; a page list carries N+1 page numbers of two bytes.
    frameNeed_ = n >= kFirstSpecialErase ? 3 : 2 + 2 * (std::size_t(n) + 1) + 1;
}

void BootLoader::OnEraseRest(TimePoint t)
{
    std::uint16_t n = static_cast<std::uint16_t>((frame_[0] << 8) | frame_[1]);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    if (sum != frame_.back()) {
        Refuse(t);
        return;
    }
    const std::size_t pageSize = PageSize(settings_.chipId);
    const std::size_t pageCount = flash.size() / pageSize;
    std::vector<std::size_t> pages;
    if (n == kGlobalErase) {
        // One protected sector keeps the whole flash from a mass erase.
        if ((writeProtected & ExistingSectors()) != 0) {
            Refuse(t);
            return;
        }
        for (std::size_t p = 0; p < pageCount; ++p)
            pages.push_back(p);
    } else if (n >= kFirstSpecialErase) {
        Refuse(t);  // bank erases: this chip has a single bank
        return;
    } else {
        // Page numbers start after the two head bytes. All are checked before any is erased, so
        // one bad page refuses the whole list; a page listed twice counts twice in length and
        // time.
        for (std::size_t i = 2; i + 1 < frame_.size(); i += 2) {
            std::size_t page = (std::size_t(frame_[i]) << 8) | frame_[i + 1];
            if (page >= pageCount ||
                SectorProtectedForWrite(std::uint32_t(page * pageSize), pageSize)) {
                Refuse(t);
                return;
            }
            pages.push_back(page);
        }
    }
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = pages.size();
    // A mass erase has one fixed time whatever the flash size; a page list costs its time per
    // page.
    TimePoint at = t + (n == kGlobalErase ? std::chrono::nanoseconds(settings_.timings.massErase)
                                          : std::chrono::nanoseconds(settings_.timings.pageErase) *
                                                static_cast<long>(pages.size()));
    if (!Ack(at, true))
        return;
    for (std::size_t p : pages)
        std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(p * pageSize), pageSize, 0xFF);
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnProtectRest(TimePoint t)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    bool valid = sum == frame_.back();
    // One sector number out of range refuses the whole list before any option byte changes.
    for (std::size_t i = 1; valid && i + 1 < frame_.size(); ++i)
        valid = frame_[i] < kSectorCount;
    if (!valid) {
        Refuse(t);
        return;
    }
    // frame_ must still be whole here, because ProtectionDone takes the sector numbers from it.
    ProtectionDone(t, settings_.timings.optionRewrite);
}

}  // namespace vchip
