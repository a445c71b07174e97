// The virtual chip without a pseudo-terminal: the boot-loader model at the far end of an
// in-memory line, on one virtual clock that both ends share.
//
// Offers: MemoryLine, a LinkTransport whose bytes take their wire time on the virtual clock and
// whose far end is any MemoryLine::End (the chip model, or a test's scripted peer); MemoryChip, the
// boot-loader model on such a line, with the same direct access, records and faults as
// VirtualChip. Waiting costs nothing: the clock jumps to the next byte, the next timer of the far
// end or the deadline, whichever comes first, so a 30 s erase window passes at once and every
// timing is exact and the same on every run.
// Called by: the protocol, operations and fault-campaign tests and the link's fuzz target, which
// put the line into an IspLink with IspLink::UseLine.
// Threads: the host's side (LinkTransport, Open, Close) from one thread at a time, as a SerialPort;
// MemoryChip's accessors from any thread, since they take the line's lock. The far end's calls run
// with that lock held and call no member of the line but Send, VanishAt and Halt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "serial/serial.h"
#include "vchip/vchip.h"

namespace vchip {

class MemoryLine final : public LinkTransport {
public:
    // What sits at the far end. Its calls come in time order, each at the moment it happens.
    class End {
    public:
        using TimePoint = LinkTransport::TimePoint;
        virtual ~End() = default;
        // A byte from the host, the moment its last bit has arrived.
        virtual void Receive(std::uint8_t byte, TimePoint arrival) = 0;
        // SETRTS=3 CLRRTS=4 SETDTR=5 CLRDTR=6, as the reset sequences drive them.
        virtual void LineChange(int code, TimePoint when);
        virtual void HostOpened(TimePoint when);
        // When the far end next acts on its own (Advance); nullopt when nothing is pending.
        virtual std::optional<TimePoint> NextTimer() const;
        virtual void Advance(TimePoint now);
    };

    // The clock starts at `start`; the line runs at 115200 baud until the host opens it.
    explicit MemoryLine(TimePoint start = TimePoint{});
    void Attach(End* end);

    // -- the host's end, as SerialPort::Open and Close: false while the adapter is away; a rate of
    // 0 keeps the line's rate. Opening drops what had arrived unread.
    bool Open(unsigned rate);
    void Close();

    // -- LinkTransport
    bool WriteFrame(const std::uint8_t* bytes, std::size_t count) override;
    std::size_t Read(std::uint8_t* dest) override;
    std::size_t ReadBy(std::uint8_t* dest, TimePoint deadline) override;
    unsigned Rate() const override;
    bool LineGone() const override;
    TimePoint Now() const override;
    void SleepUntil(TimePoint when) override;
    bool ChangeLine(LineCode code) override;

    // -- the far end's transmit line (from End's calls only: the lock is already held)
    // Queues a byte that starts no earlier than `notBefore` and after the bytes queued before it;
    // returns the moment it has fully arrived at the host.
    TimePoint Send(std::uint8_t byte, TimePoint notBefore);
    // The adapter goes away at `when`; nothing sent for later arrives.
    void VanishAt(TimePoint when);
    // The far end stops sending at `when` (a reset): bytes still to arrive then never do.
    void Halt(TimePoint when);

    // -- the adapter, pulled and plugged in again by the test
    void Vanish();
    bool Present() const;
    void ComeBack();  // the host has to open its end again

    // Lets `d` pass with nobody on the host's side waiting.
    void Elapse(std::chrono::nanoseconds d) { SleepUntil(Now() + d); }

    // Runs `f(now)` with the line locked; `Change` first carries out everything due by now.
    template <typename F>
    auto Inspect(F f) const
    {
        std::lock_guard lock(mutex_);
        return f(now_);
    }
    template <typename F>
    auto Change(F f)
    {
        std::lock_guard lock(mutex_);
        CatchUp(now_);
        return f(now_);
    }

private:
    struct TimedByte {
        TimePoint at;
        std::uint8_t byte;
    };

    // Feeds the far end everything that happens by `t`, in time order.
    void CatchUp(TimePoint t);
    std::size_t TakeArrived(std::uint8_t* dest);
    bool HostCut() const { return !hostOpen_ || hostGone_; }

    mutable std::mutex mutex_;
    End* end_ = nullptr;
    TimePoint now_;
    unsigned rate_ = 115200;
    bool present_ = true;
    bool hostOpen_ = false;
    bool hostGone_ = false;  // the adapter went away under the host's open end
    std::optional<TimePoint> vanishAt_;
    std::deque<TimedByte> toChip_;  // host bytes, by the moment they arrive at the far end
    std::deque<TimedByte> toHost_;  // far-end bytes, by the moment they arrive at the host
    TimePoint hostTxFree_{};
    TimePoint chipTxFree_{};
};

// The boot-loader model on a MemoryLine: what VirtualChip offers, without a thread or a
// descriptor. The host opens the line through Open (or MemoryLine::Open) and talks through Line().
class MemoryChip {
public:
    using TimePoint = LinkTransport::TimePoint;

    // Powered on in its boot loader waiting for sync, at the clock's start.
    explicit MemoryChip(const Settings& settings = {});
    ~MemoryChip();
    MemoryChip(const MemoryChip&) = delete;
    MemoryChip& operator=(const MemoryChip&) = delete;

    // -- the line and its clock
    MemoryLine& Line();
    bool Open(unsigned rate) { return Line().Open(rate); }
    TimePoint Now() const;
    void Elapse(std::chrono::nanoseconds d) { Line().Elapse(d); }

    // -- settings (take effect from the next byte; wiring from the next line change)
    Settings GetSettings() const;
    void SetSettings(const Settings& settings);
    Timings CurrentTimings() const;
    unsigned CurrentRate() const;  // the rate the host opened the line at

    // -- memory, direct access (no timing, no protection, no record)
    std::vector<std::uint8_t> Flash() const;
    std::vector<std::uint8_t> ReadFlash(std::uint32_t offset, std::size_t count) const;
    void WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    void LoadFlash(const std::vector<std::uint8_t>& image);  // from offset 0, rest erased
    void EraseFlash();
    OptionBytes GetOptionBytes() const;
    void SetOptionBytes(const OptionBytes& bytes, bool applyNow = true);
    UniqueId GetUniqueId() const;
    void SetUniqueId(const UniqueId& id);
    std::vector<std::uint8_t> OptionArea() const;
    void SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow = true);
    std::vector<std::uint8_t> Peek(std::uint32_t address, std::size_t count) const;

    // -- protection in force
    ReadProtection ActiveReadProtection() const;
    bool ReadProtected() const;
    std::uint16_t WriteProtectedSectors() const;
    void SetReadProtection(ReadProtection level);
    void SetWriteProtectedSectors(std::uint16_t sectors);
    std::vector<int> WriteProtectedGroups() const;
    void SetWriteProtectedGroups(const std::vector<int>& groups);

    // -- state, records, counters (as VirtualChip's)
    ChipState State() const;
    std::vector<CommandRecord> Commands() const;
    int CommandCount(std::uint8_t code) const;
    int SyncCount() const;
    std::vector<ResetRecord> Resets() const;
    int ResetCount() const;
    std::vector<int> LineChanges() const;
    int HostOpenCount() const;
    void ClearRecords();

    // -- reset
    void PulseReset();
    void PulseReset(bool intoBootLoader);

    // -- faults
    int AddFault(const Fault& fault);
    void RemoveFault(int id);
    void ClearFaults();
    int FaultHits(int id) const;

    // -- the adapter
    void Vanish() { Line().Vanish(); }
    bool PortPresent() const;
    void ComeBack() { Line().ComeBack(); }

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vchip
