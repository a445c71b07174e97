/*
 * Simulates a microcontroller's serial boot loader in simulated time, together with the memory,
 * option bytes and protection behind it. Received bytes first let due timers run, then fill a
 * frame whose length depends on the command; once complete, the frame is checked, acknowledged or
 * refused, and acted on. An exchange lives from a valid command code, or a sync byte, to its last
 * answer and carries the armed faults that may alter that answer. Protection exists twice: as
 * stored in the option bytes, and as latched for use, so a stored change generally waits for a
 * restart. Handlers change memory only after the closing acknowledgement has gone through, so a
 * forced refusal leaves memory as it was.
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
    kErase = 0x43,
    kExtendedErase = 0x44,
    kWriteProtect = 0x63,
    kWriteUnprotect = 0x73,
    kReadoutProtect = 0x82,
    kReadoutUnprotect = 0x92,
};

constexpr std::uint16_t kGlobalErase = 0xFFFF;
constexpr std::uint16_t kBank1Erase = 0xFFFE;
constexpr std::uint16_t kBank2Erase = 0xFFFD;
// Two-byte erase counts from here up are codes, not page counts, so the largest count that still
// announces a page list is 0xFFEF.
constexpr std::uint16_t kFirstSpecialErase = 0xFFF0;
constexpr std::uint8_t kShortGlobalErase = 0xFF;

// Read protection keeps the flash's contents in: nothing may read, change or run them.
bool RefusedWhenReadProtected(std::uint8_t code)
{
    return code == kReadMemory || code == kWriteMemory || code == kErase ||
           code == kExtendedErase || code == kGo;
}

bool Within(std::uint32_t address, std::size_t count, std::uint32_t base, std::size_t size)
{
    // The lower bound is tested first so that the subtraction cannot wrap, and the sum is widened
    // so that a large count cannot either. In a size of 0x10000, offset 0xFFFF with a count of 1
    // fits exactly; a count of 2 does not.
    return address >= base && std::uint64_t(address - base) + count <= size;
}

bool WithinRange(std::uint32_t address, std::size_t count, std::uint32_t from, std::uint32_t to)
{
    // An empty or reversed range matches nothing; without the first test, to - from could wrap to
    // a huge size.
    return from < to && Within(address, count, from, to - from);
}

// What the model's system memory holds: not the real boot loader's code, but bytes that look
// like it, the same on every run.
std::uint8_t SystemByte(std::uint32_t address)
{
    // The product wraps at 32 bits and its top byte is kept, so neighbouring addresses give unlike
    // bytes: address 1 gives 0x9E, address 2 gives 0x3C.
    return static_cast<std::uint8_t>((address * 2654435761u) >> 24);
}

// Tells whether option bytes stored under one map still mean the same under the other. SetSettings
// keeps or discards them on this answer.
bool SameMapKind(const Map& a, const Map& b)
{
    const auto layout = [](const Map& m) { return m.line ? int(m.line->optionLayout) : -1; };
    return layout(a) == layout(b) && a.optionSize == b.optionSize;
}

}  // namespace

BootLoader::BootLoader(const Settings& settings, Transmitter* transmitter, TimePoint powerOn)
    : flash(FlashSize(settings), 0xFF),
      settings_(settings),
      map_(BuildMap(settings)),
      tx_(transmitter)
{
    // The order matters: LatchProtection reads the options and the kept group flags, so both must
    // be filled before it runs. The chip then starts out waiting for a sync byte at once, with no
    // startup delay and no entry in the list of resets.
    options = map_.DefaultOptions();
    ram.assign(map_.ramEnd > kRamBase ? map_.ramEnd - kRamBase : 0, 0x00);
    keptGroups_.assign(map_.protectionGroups.size(), false);
    LatchProtection();
    mode_ = Mode::AwaitingSync;
    readyAt_ = powerOn;
    busyUntil_ = powerOn;
}

// Swaps the chip's description while keeping as much of its contents as still fits. The mode, the
// timers and a command in progress are left alone.
void BootLoader::SetSettings(const Settings& settings)
{
    Map next = BuildMap(settings);
    // Both comparisons need the old map, so they are made before it is replaced below.
    const bool sameKind = SameMapKind(map_, next);
    const bool sameGroups = next.protectionGroups.size() == map_.protectionGroups.size();
    // Group flags that still have a group survive and added groups start unprotected. A change of
    // option layout then clears them all, along with the option bytes they belong with.
    keptGroups_.resize(next.protectionGroups.size(), false);
    if (!sameKind) {
        options = next.DefaultOptions();
        keptGroups_.assign(next.protectionGroups.size(), false);
        keptRdp_ = 0xAA;
    }
    settings_ = settings;
    map_ = std::move(next);
    // A smaller flash loses its tail; a larger one gains erased bytes. What lies in the common
    // part stays, and the same goes for RAM, which grows with zeros.
    flash.resize(FlashSize(settings), 0xFF);
    ram.resize(map_.ramEnd > kRamBase ? map_.ramEnd - kRamBase : 0, 0x00);
    // Option bytes written but not yet in force stay so, unless the map is another.
    if (!sameKind || !sameGroups)
        LatchProtection();
}

// ---- Protection -------------------------------------------------------------------------------

void BootLoader::LatchProtection()
{
    // Turns the stored protection into the protection in force. Command checks look only at the
    // latched results, so bytes stored since the last call have no effect on them until this runs
    // again.
    const Map& m = map_;
    std::uint8_t level = keptRdp_;
    bool complementHolds = true;
    // Maps without a read protection byte in their options use keptRdp_ in its place, and have no
    // complement to check.
    if (m.rdpByte) {
        level = options[*m.rdpByte];
        if (m.rdpComplement)
            complementHolds = options[*m.rdpComplement] == static_cast<std::uint8_t>(~level);
    }
    // A wrong complement matters only on maps that are strict about it. There it rules out levels
    // 0 and 2, which leaves level 1.
    const bool checked = complementHolds || !m.strictComplement;
    // Level 1 is whatever the other two are not. The value 0xCC on a map without level 2 therefore
    // ends up as level 1, unless it is that map's level 0 value.
    if (level == m.level0 && checked)
        readProtection = ReadProtection::Level0;
    else if (m.hasLevel2 && level == 0xCC && checked)
        readProtection = ReadProtection::Level2;
    else
        readProtection = ReadProtection::Level1;
    protectedGroups.assign(m.protectionGroups.size(), false);
    writeProtected = 0;
    for (std::size_t g = 0; g < protectedGroups.size(); ++g) {
        protectedGroups[g] = StoredGroupProtection(g);
        // The mask has 16 bits, so groups from 16 up appear only in protectedGroups.
        if (protectedGroups[g] && g < 16)
            writeProtected = static_cast<std::uint16_t>(writeProtected | (1u << g));
    }
}

// Reads what is stored, which may differ from what is in force until the next latch.
bool BootLoader::StoredGroupProtection(std::size_t group) const
{
    // A cleared bit protects its group.
    if (auto bit = map_.BitOf(group))
        return (options[bit->byte] & (1u << bit->bit)) == 0;
    // Groups without an option bit use a plain flag of the opposite sense: true means protected. A
    // group number beyond the list counts as unprotected.
    return group < keptGroups_.size() && keptGroups_[group];
}

// Changes only the stored state; a latch must follow before the change counts. A group with
// neither an option bit nor a kept flag is ignored.
void BootLoader::StoreGroupProtection(std::size_t group, bool protect)
{
    if (auto bit = map_.BitOf(group)) {
        std::uint8_t& value = options[bit->byte];
        // Protecting clears the bit. For bit 3 of 0xFF the value becomes 0xF7, and its complement
        // byte, where the map has one, becomes 0x08. The two must change together, or the pair no
        // longer matches.
        value = static_cast<std::uint8_t>(protect ? value & ~(1u << bit->bit)
                                                  : value | (1u << bit->bit));
        if (bit->complement)
            options[*bit->complement] = static_cast<std::uint8_t>(~value);
    } else if (group < keptGroups_.size()) {
        keptGroups_[group] = protect;
    }
}

// Stores the level without putting it in force. Level 2 asked of a map that lacks it is stored as
// 0x00, the same value as level 1.
void BootLoader::StoreReadProtection(ReadProtection level)
{
    const Map& m = map_;
    const std::uint8_t value = level == ReadProtection::Level0                  ? m.level0
                               : level == ReadProtection::Level2 && m.hasLevel2 ? 0xCC
                                                                                : 0x00;
    if (!m.rdpByte) {
        keptRdp_ = level == ReadProtection::Level0 ? 0xAA : value;
        return;
    }
    options[*m.rdpByte] = value;
    if (m.rdpComplement)
        options[*m.rdpComplement] = static_cast<std::uint8_t>(~value);
    // On these layouts bytes 16 and 17 repeat bytes 0 and 1, so they must follow each change to
    // the head. The size test keeps both writes inside the options.
    if (m.tailCopiesHead && options.size() >= 20) {
        options[16] = options[0];
        options[17] = options[1];
    }
}

// Takes a mask in which a set bit means protected, the opposite of how the option bytes hold it.
void BootLoader::StoreSectorMask(std::uint16_t groups)
{
    // Without a line the classic layout applies: each half of the mask is stored inverted,
    // followed by its complement. For groups 0x0103, bytes 8 to 11 become 0xFC, 0x03, 0xFE and
    // 0x01.
    if (!map_.line) {
        options[8] = static_cast<std::uint8_t>(~groups);
        options[9] = static_cast<std::uint8_t>(groups);
        options[10] = static_cast<std::uint8_t>(~(groups >> 8));
        options[11] = static_cast<std::uint8_t>(groups >> 8);
        return;
    }
    // The mask speaks only for the first 16 groups; later ones keep their stored state.
    for (std::size_t g = 0; g < 16 && g < map_.protectionGroups.size(); ++g)
        StoreGroupProtection(g, (groups >> g) & 1u);
}

// The list is the complete new state: a group missing from it loses its protection, and numbers
// that match no group have no effect. Unlike a protect command, this takes hold at once, without a
// restart.
void BootLoader::SetProtectedGroups(const std::vector<int>& groups)
{
    for (std::size_t g = 0; g < map_.protectionGroups.size(); ++g)
        StoreGroupProtection(g, std::find(groups.begin(), groups.end(), int(g)) != groups.end());
    ProtectionChanged();
}

// Reports the groups protected at this moment, not changes stored but still waiting for a latch.
std::vector<int> BootLoader::ProtectedGroupList() const
{
    std::vector<int> list;
    for (std::size_t g = 0; g < protectedGroups.size(); ++g)
        if (protectedGroups[g])
            list.push_back(int(g));
    return list;
}

// Overlays the options from their first byte. Shorter input leaves the rest as it was and longer
// input is cut off. Without applyNow the bytes wait for the next latch, as a host's own option
// write does.
void BootLoader::SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow)
{
    std::copy_n(bytes.begin(), std::min(bytes.size(), options.size()), options.begin());
    if (applyNow)
        ProtectionChanged();
}

OptionBytes BootLoader::OptionRecord() const
{
    OptionBytes record;
    // Options shorter than the fixed record leave its tail at 0xFF; longer ones are cut.
    record.fill(0xFF);
    std::copy_n(options.begin(), std::min(options.size(), record.size()), record.begin());
    return record;
}

// Stores without latching, so protection in force does not move until a restart or another latch.
void BootLoader::SetOptionRecord(const OptionBytes& bytes)
{
    std::copy_n(bytes.begin(), std::min(options.size(), bytes.size()), options.begin());
}

// Puts stored protection in force without a restart. Level 2 locks a boot loader that is starting
// or running and abandons its open command. A chip in reset or in its user program keeps its mode,
// and Restart makes the same level 2 check later.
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

bool BootLoader::SectorProtectedForWrite(std::uint32_t flashOffset, std::size_t count) const
{
    // Ranges that share at least one byte overlap; ranges that merely touch do not. With a
    // protected group at 0x1000, a write of 2 bytes at 0x0FFF ends at 0x1001 and is caught, while
    // 1 byte ends at 0x1000 and passes.
    const std::uint64_t end = std::uint64_t{flashOffset} + count;
    for (std::size_t g = 0; g < protectedGroups.size(); ++g) {
        const Span& s = map_.protectionGroups[g];
        if (protectedGroups[g] && s.offset < end && flashOffset < std::uint64_t{s.offset} + s.size)
            return true;
    }
    return false;
}

// ---- Memory -----------------------------------------------------------------------------------

std::optional<std::size_t> BootLoader::OptionIndex(std::uint32_t address, std::size_t count) const
{
    // The option windows may lie apart in the address space but sit end to end in the options.
    // With windows of 16 and 8 bytes, the third byte of the second has index 18. The whole range
    // must fit in one window, so one that runs from a window into the next is not found.
    std::size_t index = 0;
    for (const AddressWindow& w : map_.optionWindows) {
        if (Within(address, count, w.address, w.size))
            return index + (address - w.address);
        index += w.size;
    }
    return std::nullopt;
}

bool BootLoader::InRam(std::uint32_t address, std::size_t count) const
{
    return WithinRange(address, count, kRamBase, map_.ramEnd);
}

// RAM below ramFreeStart can be read, but a write there is refused.
bool BootLoader::InFreeRam(std::uint32_t address, std::size_t count) const
{
    return WithinRange(address, count, map_.ramFreeStart, map_.ramEnd);
}

bool BootLoader::Readable(std::uint32_t address, std::size_t count) const
{
    // The whole range must lie within a single region. A read that begins in one and ends in
    // another is refused, even if the two adjoin.
    const Map& m = map_;
    return Within(address, count, kFlashBase, flash.size()) || OptionIndex(address, count) ||
           WithinRange(address, count, m.uniqueIdWords[0], m.uniqueIdEnd) ||
           (m.flashSizeAddress != 0 &&
            Within(address, count, m.flashSizeAddress, kFlashSizeSize)) ||
           InRam(address, count) || WithinRange(address, count, m.systemStart, m.systemEnd);
}

bool BootLoader::Writable(std::uint32_t address, std::size_t count) const
{
    return Within(address, count, kFlashBase, flash.size()) || OptionIndex(address, count) ||
           InFreeRam(address, count);
}

// Expects an address that Readable has accepted: whatever matches no region here falls through to
// the system memory pattern.
std::uint8_t BootLoader::ReadByte(std::uint32_t address) const
{
    const Map& m = map_;
    if (Within(address, 1, kFlashBase, flash.size()))
        return flash[address - kFlashBase];
    if (auto index = OptionIndex(address, 1))
        return options[*index];
    // The three ID words of four bytes each may lie apart, so each is matched by its own address.
    // The second byte of the last word is uniqueId[9].
    for (std::size_t w = 0; w < 3; ++w)
        if (m.uniqueIdEnd != 0 && Within(address, 1, m.uniqueIdWords[w], 4))
            return settings_.uniqueId[4 * w + (address - m.uniqueIdWords[w])];
    if (m.flashSizeAddress != 0 && Within(address, 1, m.flashSizeAddress, kFlashSizeSize))
        return FlashSizeWord(settings_)[address - m.flashSizeAddress];
    if (InRam(address, 1))
        return ram[address - kRamBase];
    // System memory, and the gaps between the words of a split unique ID.
    return SystemByte(address);
}

// Looks at memory from outside the protocol: no read protection applies, no fault acts and no time
// passes. A zero count, or a range not wholly inside one region, gives no result.
std::optional<std::vector<std::uint8_t>> BootLoader::Peek(std::uint32_t address,
                                                          std::size_t count) const
{
    if (count == 0 || !Readable(address, count))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = ReadByte(address + static_cast<std::uint32_t>(i));
    return bytes;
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

// A tied boot pin overrides the serial lines. With neither a tie nor a boot line, a reset leads to
// the user program.
bool BootLoader::BootSelected() const
{
    const Wiring& w = settings_.wiring;
    if (w.bootPinTied)
        return true;
    return w.bootLine != Line::None && LevelOf(w.bootLine) == w.bootLevel;
}

// Stops all activity at the given time: output, the open command, the half-received frame and both
// timers.
void BootLoader::Halt(TimePoint when)
{
    tx_->Halt(when);
    if (exchange_)
        Finish(Outcome::Abandoned);
    // A command counts as finished once its answer is queued, yet a halt may cut that answer off.
    // If the last byte would end at 10 ms and the halt comes at 8 ms, the host never gets the
    // whole answer, so the outcome is changed to abandoned.
    for (auto& [record, end] : finishing_)
        if (end > when && record < commands.size())
            commands[record].outcome = Outcome::Abandoned;
    finishing_.clear();
    Expect(Rx::Command, 0);
    restartAt_.reset();
    userProgramAt_.reset();
}

void BootLoader::Restart(TimePoint when, ResetCause cause, bool intoBootLoader)
{
    Halt(when);
    // This is where option bytes written earlier come into force, so it must precede the level 2
    // check below.
    LatchProtection();
    // The halt ended any reply or erase under way, so its remaining busy time must not make the
    // chip deaf after the restart.
    busyUntil_ = when;
    if (!intoBootLoader)
        mode_ = Mode::UserProgram;
    else if (readProtection == ReadProtection::Level2)
        mode_ = Mode::Locked;  // level 2 shuts the boot loader out
    else {
        mode_ = Mode::Starting;
        readyAt_ = when + settings_.timings.startup;
    }
    // The flag is true only when the boot loader really starts; a locked chip is recorded as false
    // even though its boot pin selected it.
    resets.push_back({cause, mode_ == Mode::Starting});
}

void BootLoader::LineChange(int code, TimePoint when)
{
    // Timers due before the change must run while the lines still have their old levels, since a
    // restart samples the boot line.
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
        return;
    }
    const Wiring& w = settings_.wiring;
    // Only a change into or out of reset acts. The chip stays halted for as long as the line holds
    // the reset level, and the restart is timed from its release.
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

// Each opening is counted, but it resets the chip only if the wiring is set up so and the chip is
// not already held in reset.
void BootLoader::HostOpened(TimePoint when)
{
    Advance(when);
    ++hostOpens;
    if (settings_.resetOnOpen && !inReset_)
        Restart(when, ResetCause::PortOpen, BootSelected());
}

// Resets regardless of the lines. The caller can force where the chip starts; without a choice the
// boot pin decides as usual.
void BootLoader::PulseReset(TimePoint when, std::optional<bool> intoBootLoader)
{
    Advance(when);
    inReset_ = false;
    Restart(when, ResetCause::Manual, intoBootLoader.value_or(BootSelected()));
}

void BootLoader::Advance(TimePoint now)
{
    // Answers that are fully out by now can no longer be cut off, so Halt need not know of them.
    std::erase_if(finishing_, [now](const auto& f) { return f.second <= now; });
    // One event can make another due, so the checks start over until nothing is left. With a
    // restart due at 10 ms, a startup of 5 ms and a call at 20 ms, the chip restarts at 10, is
    // ready at 15 and ends up awaiting sync in this one call.
    for (;;) {
        if (restartAt_ && *restartAt_ <= now) {
            // The restart is dated to its scheduled time, not to the time of the call, so the
            // startup delay does not depend on how often Advance runs.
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

// Gives the earliest time at which Advance has a pending event to run, or nothing when only input
// from outside can change the mode.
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

ChipState BootLoader::State(TimePoint now) const
{
    // This method cannot change state, so timers that are due but not yet run by Advance are taken
    // into account here.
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
    // The open command refers to its record by index. Once the list is emptied, that index could
    // hit the record of a later command, so the link is cut while the command itself goes on.
    if (exchange_)
        exchange_->record.reset();
}

// ---- Faults -----------------------------------------------------------------------------------

int BootLoader::AddFault(const Fault& fault)
{
    int id = nextFaultId_++;
    faults_[id].fault = fault;
    return id;
}

void BootLoader::RemoveFault(int id)
{
    faults_.erase(id);
    // The open exchange holds fault ids and looks them up with at(), which throws for an id that
    // is gone, so the id must leave both places.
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

void BootLoader::BeginExchange(int command, std::optional<std::size_t> record)
{
    // A fresh exchange starts the counts of acknowledgements and reply bytes again, since faults
    // name their position within a single exchange.
    exchange_ = Exchange{};
    exchange_->record = record;
    for (auto& [id, armed] : faults_) {
        const Fault& f = armed.fault;
        if (armed.retired || f.address)
            continue;  // faults tied to an address are matched at the address frame
        // A fault for any command does not match a sync; it has to name the sync explicitly.
        bool matches =
            f.command == command || (f.command == kAnyCommand && command != kSyncCommand);
        if (!matches)
            continue;
        ++armed.matches;
        // With an occurrence of 2, a one-time fault acts on the second match only, a persistent
        // one on the second and all later ones.
        if (armed.matches == f.occurrence || (f.persistent && armed.matches > f.occurrence))
            exchange_->faults.push_back(id);
    }
}

void BootLoader::MatchAddressFaults(std::uint32_t address)
{
    // Runs once the address frame has arrived, when the command's first acknowledgement is already
    // out. A fault tied to an address can therefore no longer affect that one.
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

bool BootLoader::FaultActs(FaultKind kind, int ackIndex, bool lastAck, const Fault** which)
{
    if (!exchange_)
        return false;
    // The first fault of the kind that fits is used and counted as a hit; others of the same kind
    // are passed over for this step. A negative ackIndex stands for a step that is not an
    // acknowledgement, and skips the position test.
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
        // The position counts bytes the protocol calls for, sent or not, acknowledgements
        // included. In a memory read, positions 0 to 2 are the three acknowledgements and position
        // 3 is the first data byte.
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
                return t;
            }
            // Everything from this position on is swallowed, but counted as one hit. The caller is
            // not told, so the command still runs to its end and changes memory as usual.
            if (f.kind == FaultKind::Truncate && pos >= f.byteIndex) {
                if (pos == f.byteIndex)
                    ++armed.hits;
                return t;
            }
            // There is no return here, so several corrupting faults at one position combine their
            // masks.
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

// Returns true if the command may go on. On false the exchange is already closed and the next
// command awaited, so callers must return at once without touching either. On success t has moved
// on to the end of the reply.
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
    // Delay and noise come ahead of the refusal below, so one acknowledgement can be late,
    // preceded by noise and still turn out to be a NACK.
    if (FaultActs(FaultKind::LateAck, index, last, &f)) {
        t += f->delay;
        busyUntil_ = std::max(busyUntil_, t);
    }
    if (FaultActs(FaultKind::Noise, index, last, &f) && !exchange_->vanished) {
        // Noise goes straight to the transmitter, not through Reply, so it does not shift the byte
        // positions that other faults refer to.
        for (std::uint8_t b : f->noise)
            t = tx_->Send(b, t);
        busyUntil_ = std::max(busyUntil_, t);
    }
    if (FaultActs(FaultKind::Nack, index, last, &f)) {
        // The NACK goes out before Finish, which takes busyUntil_ as the time at which the answer
        // ends.
        t = Reply(kNackByte, t);
        Finish(Outcome::Nacked);
        Expect(Rx::Command, 0);
        return false;
    }
    t = Reply(kAckByte, t);
    return true;
}

// Also serves when no exchange is open, as after a garbled command code; the NACK is then sent
// with no fault able to touch it.
void BootLoader::Refuse(TimePoint t)
{
    Reply(kNackByte, t);
    if (exchange_)
        Finish(Outcome::Nacked);
    Expect(Rx::Command, 0);
}

// Closes the open exchange and does nothing without one. Replies must be sent beforehand, because
// busyUntil_ is recorded as their end.
void BootLoader::Finish(Outcome outcome)
{
    if (!exchange_)
        return;
    if (exchange_->vanished)
        outcome = Outcome::Abandoned;
    if (exchange_->record && *exchange_->record < commands.size()) {
        commands[*exchange_->record].outcome = outcome;
        // Remembered until the answer is out, so that a halt in the meantime can still turn the
        // outcome into abandoned.
        if (outcome != Outcome::Abandoned)
            finishing_.emplace_back(*exchange_->record, busyUntil_);
    }
    // A one-time fault is used up by the exchange it matched, whether or not it got to act.
    for (int id : exchange_->faults) {
        ArmedFault& armed = faults_.at(id);
        if (!armed.fault.persistent)
            armed.retired = true;
    }
    exchange_.reset();
}

// Discards the collected frame, so a handler must be done with frame_ before calling this.
void BootLoader::Expect(Rx state, std::size_t bytes)
{
    rx_ = state;
    frame_.clear();
    frameNeed_ = bytes;
}

// ---- Input ------------------------------------------------------------------------------------

void BootLoader::Receive(std::uint8_t byte, TimePoint arrival)
{
    // Due timers come first, so a byte that arrives just as startup ends meets a boot loader
    // already awaiting sync.
    Advance(arrival);
    // Bytes that arrive during work or a reply are lost, not queued. One that arrives exactly at
    // the end is heard.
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

// Serves the first sync and, where the settings allow it, a repeated one. The mode changes only
// after the acknowledgement has passed, so a fault can keep the chip unsynced.
void BootLoader::Sync(TimePoint t)
{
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
        // Without this setting a repeated 0x7F is taken for a command code, and the byte after it
        // for its complement.
        if (byte == kSyncByte && settings_.ackRepeatedSync) {
            Sync(t);
            return;
        }
        // The code is kept apart from the frame, which then holds only the complement: 0x11 must
        // be followed by 0xEE.
        code_ = byte;
        Expect(Rx::Complement, 1);
        return;
    }
    frame_.push_back(byte);
    // frameNeed_ is the total length of the frame, including the bytes already in it, and some
    // states below raise it after the first byte.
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
        // The first byte tells how long the frame is. A value of 3 announces 4 data bytes, so 6
        // bytes in all with the count and the checksum.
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
    case Rx::ShortEraseHead:
        rx_ = Rx::ShortEraseRest;
        // 0xFF takes only its complement; a page list N pages and the checksum.
        frameNeed_ = frame_[0] == kShortGlobalErase ? 2 : std::size_t(frame_[0]) + 3;
        break;
    case Rx::ShortEraseRest:
        OnShortEraseRest(t);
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
    // A garbled code is refused before a record or an exchange exists, so it neither shows up in
    // the list of commands nor counts towards a fault's occurrence.
    if (frame_[0] != static_cast<std::uint8_t>(code_ ^ 0xFF)) {
        Refuse(t);
        return;
    }
    // The record starts as abandoned and keeps that outcome if the host never completes the
    // command.
    commands.push_back({code_, std::nullopt, 0, Outcome::Abandoned});
    BeginExchange(code_, commands.size() - 1);
    // Unsupported and protected commands are refused only after being recorded, so the list shows
    // the attempt with its NACK.
    const auto& supported = map_.commands;
    if (std::find(supported.begin(), supported.end(), code_) == supported.end() ||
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
        // If a fault stops the closing acknowledgement, Ack has already closed the exchange, so
        // nothing is left to do here.
        if (Ack(at, true)) {
            Finish(Outcome::Acked);
            Expect(Rx::Command, 0);
        }
    };
    bool protectedRead = readProtection != ReadProtection::Level0;
    switch (code_) {
    case kGet:
        // The first byte is the number of bytes that follow, less one. With 11 commands it is 11,
        // followed by the version and the 11 codes, 12 bytes together.
        replyAndClose({std::uint8_t(supported.size()), map_.version}, supported.data(),
                      supported.size());
        return;
    case kGetVersion: {
        std::uint8_t flag = protectedRead ? 0x01 : 0x00;
        replyAndClose({map_.version, flag, flag}, nullptr, 0);
        return;
    }
    case kGetId:
        // The leading 0x01 is again a length less one, for the two ID bytes, high byte first.
        replyAndClose({0x01, std::uint8_t(map_.productId >> 8), std::uint8_t(map_.productId)},
                      nullptr, 0);
        return;
    case kReadMemory:
    case kGo:
    case kWriteMemory:
        // Four address bytes and their XOR.
        Expect(Rx::Address, 5);
        return;
    case kExtendedErase:
        Expect(Rx::EraseHead, 2);
        return;
    case kErase:
        Expect(Rx::ShortEraseHead, 1);
        return;
    case kWriteProtect:
        Expect(Rx::ProtectHead, 1);
        return;
    case kWriteUnprotect:
    case kReadoutProtect:
    case kReadoutUnprotect:
        Expect(Rx::Command, 0);
        // Lifting read protection erases the whole flash first.
        ProtectionDone(at, code_ == kReadoutUnprotect
                               ? settings_.timings.optionRewrite +
                                     map_.BulkEraseTime(map_.flashSize, settings_.timings)
                               : std::chrono::nanoseconds(settings_.timings.optionRewrite));
        return;
    default:
        return;
    }
}

// Shared ending of the commands that change protection. The work time passes before the closing
// acknowledgement, and the change is stored only if that goes through.
void BootLoader::ProtectionDone(TimePoint t, std::chrono::nanoseconds work)
{
    std::uint8_t code = code_;
    std::vector<std::uint8_t> sectors;
    // The frame is the count, the sector codes and the checksum, so both ends are cut off.
    if (code == kWriteProtect)
        sectors.assign(frame_.begin() + 1, frame_.end() - 1);
    t += work;
    if (!Ack(t, true))
        return;
    switch (code) {
    case kWriteProtect:
        // Only adds protection: sectors not listed keep what they had.
        for (std::uint8_t s : sectors)
            StoreGroupProtection(s, true);
        break;
    case kWriteUnprotect:
        if (map_.line) {
            for (std::size_t g = 0; g < map_.protectionGroups.size(); ++g)
                StoreGroupProtection(g, false);
        } else {
            // Every WRP byte of the classic record, whether a sector of it exists or not.
            for (std::size_t i = 8; i < 16; i += 2) {
                options[i] = 0xFF;
                options[i + 1] = 0x00;
            }
        }
        break;
    case kReadoutProtect:
        StoreReadProtection(ReadProtection::Level1);
        break;
    case kReadoutUnprotect:
        // Lifting read protection costs the flash: nothing of the protected code survives it.
        std::fill(flash.begin(), flash.end(), 0xFF);
        StoreReadProtection(ReadProtection::Level0);
        break;
    default:
        break;
    }
    // The answer ends no later than the restart begins, so the restart does not mark this command
    // as abandoned. The restart samples the boot pin anew and may lead to the user program instead
    // of the boot loader.
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
    // The new protection takes hold through a restart once the answer is out.
    restartAt_ = t;
}

void BootLoader::OnAddress(TimePoint t)
{
    const auto& f = frame_;
    // The checksum is the XOR of the four address bytes: 0x08000000 needs 0x08.
    if (static_cast<std::uint8_t>(f[0] ^ f[1] ^ f[2] ^ f[3]) != f[4]) {
        Refuse(t);
        return;
    }
    address_ = (std::uint32_t(f[0]) << 24) | (std::uint32_t(f[1]) << 16) |
               (std::uint32_t(f[2]) << 8) | f[3];
    // Noted before the address is judged, so a refused command still shows which address it asked
    // for.
    if (exchange_ && exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].address = address_;
    MatchAddressFaults(address_);
    // Only the first byte can be checked here, as the length is not known yet; the count or data
    // frame checks the whole range later.
    bool valid = code_ == kGo ? Within(address_, 1, kFlashBase, flash.size()) || InRam(address_, 1)
                 : code_ == kReadMemory ? Readable(address_, 1)
                                        : Writable(address_, 1);
    if (!valid) {
        Refuse(t);
        return;
    }
    TimePoint at = t;
    // For Go this is the closing acknowledgement; reads and writes still have another frame to
    // come.
    if (!Ack(at, code_ == kGo))
        return;
    if (code_ == kGo) {
        Finish(Outcome::Acked);
        Expect(Rx::Command, 0);
        // The jump waits until the acknowledgement is out; Advance then switches the mode.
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
    // The host sends the length less one, so a byte covers 1 to 256. The full range is checked now
    // because a valid start address may still run past the end of its region.
    std::size_t count = std::size_t(frame_[0]) + 1;
    if (!Readable(address_, count)) {
        Refuse(t);
        return;
    }
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = count;
    TimePoint at = t;
    if (!Ack(at, true))
        return;
    for (std::size_t i = 0; i < count; ++i)
        at = Reply(ReadByte(address_ + static_cast<std::uint32_t>(i)), at);
    // Called after the data, so that a reset in the middle of it still marks the read as
    // abandoned.
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnData(TimePoint t)
{
    std::size_t count = std::size_t(frame_[0]) + 1;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    // The checksum covers the count byte and the data. The range test repeats the one on the
    // address, now with the true length.
    if (sum != frame_.back() || !Writable(address_, count)) {
        Refuse(t);
        return;
    }
    const bool toFlash = Within(address_, count, kFlashBase, flash.size());
    // Writable has already passed, so whatever is neither flash nor free RAM must be option bytes.
    const bool toRam = !toFlash && InFreeRam(address_, count);
    if (toFlash && SectorProtectedForWrite(address_ - kFlashBase, count)) {
        Refuse(t);
        return;
    }
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = count;
    std::vector<std::uint8_t> data(frame_.begin() + 1, frame_.end() - 1);
    // The acknowledgement comes after the programming time, and the chip hears nothing until it
    // has been sent.
    TimePoint at = t + (toFlash ? settings_.timings.ProgramTime(count)
                        : toRam ? std::chrono::nanoseconds(0)
                                : std::chrono::nanoseconds(settings_.timings.optionWrite));
    if (!Ack(at, true))
        return;
    const Fault* flip = nullptr;
    // Comes after the acknowledgement on purpose: the host is told of success while one stored
    // byte differs, which only reading back can reveal.
    if (FaultActs(FaultKind::FlipOnProgram, -1, false, &flip) && flip->byteIndex < count)
        data[flip->byteIndex] ^= flip->mask;
    if (toFlash) {
        // Programming can only clear bits; only an erase sets them again.
        std::size_t offset = address_ - kFlashBase;
        // Writing 0xF0 over 0x3C leaves 0x30.
        for (std::size_t i = 0; i < count; ++i)
            flash[offset + i] &= data[i];
    } else if (toRam) {
        std::copy(data.begin(), data.end(), ram.begin() + (address_ - kRamBase));
    } else {
        // The bytes are stored but not latched, so new protection written this way waits for the
        // next restart.
        std::copy(data.begin(), data.end(),
                  options.begin() + static_cast<long>(*OptionIndex(address_, count)));
    }
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnEraseHead(TimePoint t)
{
    (void)t;
    // The count arrives high byte first and is one less than the number of pages: 0x0001 means two
    // pages, so 2 + 4 + 1 = 7 bytes in all.
    std::uint16_t n = static_cast<std::uint16_t>((frame_[0] << 8) | frame_[1]);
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
    const Timings& timings = settings_.timings;
    const bool twoBanks = map_.bank2First < map_.units.size();
    std::vector<std::size_t> units;
    std::chrono::nanoseconds work{0};
    if (n == kGlobalErase || (twoBanks && (n == kBank1Erase || n == kBank2Erase))) {
        // Maps that forbid a mass erase still accept the bank codes, provided they have two banks.
        if (n == kGlobalErase && map_.noMassErase) {
            Refuse(t);
            return;
        }
        auto [from, to] = n == kBank2Erase   ? map_.BankUnits(1)
                          : n == kBank1Erase ? map_.BankUnits(0)
                                             : std::pair{std::size_t{0}, map_.units.size()};
        std::size_t bytes = 0;
        for (std::size_t u = from; u < to; ++u) {
            units.push_back(u);
            bytes += map_.units[u].size;
        }
        work = map_.BulkEraseTime(bytes, timings);
    } else if (n >= kFirstSpecialErase) {
        Refuse(t);  // a bank erase on a single bank, or a code no line has
        return;
    } else {
        // Page numbers start after the two count bytes and stop before the checksum. A single
        // unknown page refuses the whole list before anything is erased; a page listed twice adds
        // its erase time twice.
        for (std::size_t i = 2; i + 1 < frame_.size(); i += 2) {
            std::size_t unit = (std::size_t(frame_[i]) << 8) | frame_[i + 1];
            if (unit >= map_.units.size()) {
                Refuse(t);
                return;
            }
            units.push_back(unit);
            work += map_.UnitEraseTime(unit, timings);
        }
    }
    EraseUnits(t, units, work);
}

void BootLoader::OnShortEraseRest(TimePoint t)
{
    // N-1 (0xFF: every page), the N one-byte page numbers, the XOR of all of them.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    const bool global = frame_[0] == kShortGlobalErase;
    // The global form is closed by the complement of 0xFF, which is 0x00, whereas an XOR over the
    // one preceding byte would give 0xFF. It therefore needs its own test.
    if (global ? frame_.back() != 0x00 : sum != frame_.back()) {
        Refuse(t);
        return;
    }
    if (global && map_.noMassErase) {
        Refuse(t);
        return;
    }
    std::vector<std::size_t> units;
    std::chrono::nanoseconds work{0};
    if (global) {
        for (std::size_t u = 0; u < map_.units.size(); ++u)
            units.push_back(u);
        work = map_.BulkEraseTime(map_.flashSize, settings_.timings);
    } else {
        for (std::size_t i = 1; i + 1 < frame_.size(); ++i) {
            if (frame_[i] >= map_.units.size()) {
                Refuse(t);
                return;
            }
            units.push_back(frame_[i]);
            work += map_.UnitEraseTime(frame_[i], settings_.timings);
        }
    }
    EraseUnits(t, units, work);
}

void BootLoader::EraseUnits(TimePoint t, const std::vector<std::size_t>& units,
                            std::chrono::nanoseconds work)
{
    // One protected group keeps every unit it touches from an erase, and a bulk erase whole.
    for (std::size_t u : units)
        if (SectorProtectedForWrite(map_.units[u].offset, map_.units[u].size)) {
            Refuse(t);
            return;
        }
    // For an erase the recorded length is a number of units, not of bytes.
    if (exchange_->record && *exchange_->record < commands.size())
        commands[*exchange_->record].length = units.size();
    TimePoint at = t + work;
    if (!Ack(at, true))
        return;
    // Reached only after the protection check and the acknowledgement, so units are erased either
    // all together or not at all.
    for (std::size_t u : units)
        std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(map_.units[u].offset),
                    map_.units[u].size, 0xFF);
    Finish(Outcome::Acked);
    Expect(Rx::Command, 0);
}

void BootLoader::OnProtectRest(TimePoint t)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame_.size(); ++i)
        sum ^= frame_[i];
    bool valid = sum == frame_.back();
    // Stops at the first sector code out of range, and one bad code refuses the whole list. Maps
    // without a line are held to the fixed sector count rather than to their own groups.
    for (std::size_t i = 1; valid && i + 1 < frame_.size(); ++i)
        valid = frame_[i] < (map_.line ? map_.protectionGroups.size() : std::size_t{kSectorCount});
    if (!valid) {
        Refuse(t);
        return;
    }
    // The sector codes are read out of frame_ there, so the frame must still be intact at this
    // point.
    ProtectionDone(t, settings_.timings.optionRewrite);
}

}  // namespace vchip
