// The boot loader's logic on virtual time: memory, protection, the command parser, resets and
// faults. It knows nothing of threads or descriptors: VirtualChip feeds it each byte at the moment
// the byte has fully arrived, and carries its replies to the wire through a Transmitter. Every
// entry point takes the time at which it happens; calls come in time order. Internal to vchip.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vchip/memory_map.h"
#include "vchip/vchip.h"

namespace vchip {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The chip's transmit line.
class Transmitter {
public:
    virtual ~Transmitter() = default;
    // Queues a byte that starts no earlier than `notBefore` and after the bytes queued before it;
    // returns the moment it has fully left the chip.
    virtual TimePoint Send(std::uint8_t byte, TimePoint notBefore) = 0;
    // The port goes away at `when`; nothing queued for later goes out.
    virtual void VanishAt(TimePoint when) = 0;
    // A reset at `when`: bytes that would still be on the line then are never sent.
    virtual void Halt(TimePoint when) = 0;
};

class BootLoader {
public:
    BootLoader(const Settings& settings, Transmitter* transmitter, TimePoint powerOn);

    const Settings& settings() const { return settings_; }
    const Map& map() const { return map_; }
    // A new flash size keeps the bytes both sizes have; the rest is erased. Another map (a line of
    // another option layout) starts with its option bytes at their defaults.
    void SetSettings(const Settings& settings);

    // Input. Each first carries out whatever was due before its time (Advance).
    void Receive(std::uint8_t byte, TimePoint arrival);
    void LineChange(int code, TimePoint when);
    void HostOpened(TimePoint when);
    void PulseReset(TimePoint when, std::optional<bool> intoBootLoader);

    // Carries out what the chip does on its own by `now`: finishing its start-up, the restart
    // after a protection command, leaving for the user program after Go.
    void Advance(TimePoint now);
    // When Advance next has something to do; nullopt when nothing is pending.
    std::optional<TimePoint> NextTimer() const;

    ChipState State(TimePoint now) const;
    // Protection rewritten from outside: in force at once (level 2 locks a running boot loader).
    void ProtectionChanged();
    void ClearRecords();

    // Memory, direct: FlashSize(settings()) bytes; the unique ID is in the settings; the option
    // area as map().optionWindows, one after the other.
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> options;
    std::vector<std::uint8_t> ram;  // from kRamBase to map().ramEnd
    // What Read Memory answers, without protection; nullopt where it refuses.
    std::optional<std::vector<std::uint8_t>> Peek(std::uint32_t address, std::size_t count) const;
    // The first 20 option bytes (0xFF past the area), and storing them.
    OptionBytes OptionRecord() const;
    void SetOptionRecord(const OptionBytes& bytes);

    // Protection in force, as the option bytes gave it at the last reset.
    void LatchProtection();
    ReadProtection readProtection = ReadProtection::Level0;
    std::uint16_t writeProtected = 0;   // bit k: group k, of the first 16
    std::vector<bool> protectedGroups;  // in force
    // Rewrite the stored protection (not yet in force: ProtectionChanged or a reset).
    void StoreReadProtection(ReadProtection level);
    void StoreGroupProtection(std::size_t group, bool protect);
    bool StoredGroupProtection(std::size_t group) const;
    // The classic mask of the first 16 groups (bit k: group k), stored as the classic record
    // stores it: every bit of WRP0 and WRP1, whether its group exists or not.
    void StoreSectorMask(std::uint16_t groups);
    // Only these groups protected, in force at once.
    void SetProtectedGroups(const std::vector<int>& groups);
    std::vector<int> ProtectedGroupList() const;
    void SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow);

    // Records.
    std::vector<CommandRecord> commands;
    std::vector<ResetRecord> resets;
    std::vector<int> lineChanges;
    int syncCount = 0;
    int hostOpens = 0;

    // Faults.
    int AddFault(const Fault& fault);
    void RemoveFault(int id);
    void ClearFaults()
    {
        faults_.clear();
        if (exchange_)
            exchange_->faults.clear();  // an exchange under way must not look up a removed fault
    }
    int FaultHits(int id) const;

private:
    enum class Mode { InReset, Starting, AwaitingSync, Synced, UserProgram, Locked };
    // What the parser waits for next.
    enum class Rx {
        Command,
        Complement,
        Address,
        Count,
        Data,
        EraseHead,
        EraseRest,
        ShortEraseHead,
        ShortEraseRest,
        ProtectHead,
        ProtectRest,
    };
    struct ArmedFault {
        Fault fault;
        int matches = 0;
        int hits = 0;
        bool retired = false;  // a one-shot fault after the command it acted on
    };
    // One command, or one synchronisation, from its first reply byte to its end.
    struct Exchange {
        std::vector<int> faults;  // ids of the faults that act on this exchange
        int ackIndex = 0;
        std::size_t replyPos = 0;
        bool silenced = false;
        bool vanished = false;
        std::optional<std::size_t> record;  // index into commands
    };

    void ReceiveSynced(std::uint8_t byte, TimePoint t);
    void Sync(TimePoint t);
    void OnCommand(TimePoint t);
    void OnAddress(TimePoint t);
    void OnCount(TimePoint t);
    void OnData(TimePoint t);
    void OnEraseHead(TimePoint t);
    void OnEraseRest(TimePoint t);
    void OnShortEraseRest(TimePoint t);
    // Erases the units after `work`, or refuses when one is protected; the last step of an erase.
    void EraseUnits(TimePoint t, const std::vector<std::size_t>& units,
                    std::chrono::nanoseconds work);
    void OnProtectRest(TimePoint t);
    void ProtectionDone(TimePoint t, std::chrono::nanoseconds work);

    // Starts the exchange of a command (or sync) and arms the faults that match it.
    void BeginExchange(int command, std::optional<std::size_t> record);
    void MatchAddressFaults(std::uint32_t address);
    // Sends an acknowledgement at `t` as the faults allow; false when a fault ended the command
    // (a NACK went out instead, or silence). `t` becomes the moment it has left.
    bool Ack(TimePoint& t, bool last);
    // Sends one reply byte as the faults allow; returns the moment it has left.
    TimePoint Reply(std::uint8_t byte, TimePoint t);
    void Refuse(TimePoint t);  // NACK, end of the command
    void Finish(Outcome outcome);
    void Expect(Rx state, std::size_t bytes);  // a new frame of `bytes` bytes
    bool FaultActs(FaultKind kind, int ackIndex, bool lastAck, const Fault** which);

    void Halt(TimePoint when);
    void Restart(TimePoint when, ResetCause cause, bool intoBootLoader);
    bool BootSelected() const;
    std::optional<Level> LevelOf(Line line) const;

    // Memory areas.
    bool Readable(std::uint32_t address, std::size_t count) const;
    bool Writable(std::uint32_t address, std::size_t count) const;
    std::uint8_t ReadByte(std::uint32_t address) const;
    bool SectorProtectedForWrite(std::uint32_t flashOffset, std::size_t count) const;
    bool InRam(std::uint32_t address, std::size_t count) const;
    bool InFreeRam(std::uint32_t address, std::size_t count) const;
    // Index into `options` of `count` bytes at `address` within one window.
    std::optional<std::size_t> OptionIndex(std::uint32_t address, std::size_t count) const;

    Settings settings_;
    Map map_;
    Transmitter* tx_;
    // Protection that the layout keeps nowhere in the option bytes the model knows.
    std::vector<bool> keptGroups_;
    std::uint8_t keptRdp_ = 0xAA;

    Mode mode_ = Mode::Starting;
    TimePoint readyAt_{};
    TimePoint busyUntil_{};                   // bytes that arrive earlier are lost
    std::optional<TimePoint> restartAt_;      // after a protection command
    std::optional<TimePoint> userProgramAt_;  // after Go
    bool inReset_ = false;
    std::optional<Level> dtr_, rts_;  // unknown until the host first drives them

    Rx rx_ = Rx::Command;
    std::uint8_t code_ = 0;
    std::uint32_t address_ = 0;
    std::vector<std::uint8_t> frame_;
    std::size_t frameNeed_ = 0;
    std::optional<Exchange> exchange_;
    // Records whose reply is still on the line, with the moment it ends: a reset before then
    // leaves the command unfinished.
    std::vector<std::pair<std::size_t, TimePoint>> finishing_;

    std::map<int, ArmedFault> faults_;
    int nextFaultId_ = 1;
};

}  // namespace vchip
