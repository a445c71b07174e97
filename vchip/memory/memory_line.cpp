// The in-memory line: two queues of timed bytes and one clock that jumps from event to event.
#include <algorithm>
#include <cstring>

#include "vchip/memory/memory_chip.h"

namespace vchip {

// Carries bytes between a host and a far end on a virtual clock that moves only in ReadBy and
// SleepUntil, and never backwards. Each direction has a queue sorted by arrival time, and CatchUp
// works through what is due, calling the far end with each event's own time. The host's calls take
// the mutex; Send, VanishAt and Halt do not, because they run inside the far end's calls with it
// already held.
void MemoryLine::End::LineChange(int, TimePoint) {}
void MemoryLine::End::HostOpened(TimePoint) {}
std::optional<MemoryLine::TimePoint> MemoryLine::End::NextTimer() const
{
    return std::nullopt;
}
void MemoryLine::End::Advance(TimePoint) {}

MemoryLine::MemoryLine(TimePoint start) : now_(start), hostTxFree_(start), chipTxFree_(start) {}

void MemoryLine::Attach(End* end)
{
    std::lock_guard lock(mutex_);
    // The line does not own the end. With none attached, bytes due at the far end are taken off
    // the queue and lost.
    end_ = end;
}

bool MemoryLine::Open(unsigned rate)
{
    std::lock_guard lock(mutex_);
    CatchUp(now_);
    if (!present_)
        return false;
    hostOpen_ = true;
    hostGone_ = false;
    // Set before HostOpened, so bytes the far end sends from that call already take the new rate's
    // time; queued bytes keep their arrival times.
    if (rate != 0)
        rate_ = rate;
    // Configuring the port flushes it, as SerialPort's Configure does.
    std::erase_if(toHost_, [this](const TimedByte& b) { return b.at <= now_; });
    ForgetExchange();
    if (end_)
        end_->HostOpened(now_);
    return true;
}

void MemoryLine::Close()
{
    std::lock_guard lock(mutex_);
    hostOpen_ = false;
    hostGone_ = false;
    ForgetExchange();
}

void MemoryLine::CatchUp(TimePoint t)
{
    enum class Next { None, Vanish, Byte, Timer };
    for (;;) {
        // The earliest event by `t`; at one moment a timer goes first, the vanishing last.
        Next next = Next::None;
        // Each test below replaces the choice when its event is no later than the best so far, so
        // on a tie the last test wins. With all three due at 50, the timer runs, then the byte,
        // then the vanishing.
        TimePoint at = t;
        if (present_ && vanishAt_ && *vanishAt_ <= at) {
            next = Next::Vanish;
            at = *vanishAt_;
        }
        if (!toChip_.empty() && toChip_.front().at <= at) {
            next = Next::Byte;
            at = toChip_.front().at;
        }
        if (end_) {
            // Asked again in every round, since handling an event may set or move a timer. Advance
            // must clear or move the timer it serves, or this loop would not end.
            std::optional<TimePoint> timer = end_->NextTimer();
            if (timer && *timer <= at) {
                next = Next::Timer;
                at = *timer;
            }
        }
        switch (next) {
        case Next::None:
            return;
        case Next::Timer:
            end_->Advance(at);
            break;
        case Next::Byte: {
            TimedByte b = toChip_.front();
            toChip_.pop_front();
            if (end_)
                end_->Receive(b.byte, b.at);
            break;
        }
        case Next::Vanish:
            present_ = false;
            vanishAt_.reset();
            toChip_.clear();
            toHost_.clear();
            // Only a host that was open at this moment is marked; the mark outlasts ComeBack and
            // is cleared by Open or Close.
            hostGone_ = hostOpen_;
            break;
        }
    }
}

std::size_t MemoryLine::TakeArrived(std::uint8_t* dest)
{
    // dest must hold 257 bytes: at most 256 are filled, so a zero always follows the last one. Any
    // further bytes wait for the next read.
    std::memset(dest, 0, 257);
    std::size_t n = 0;
    while (n < 256 && !toHost_.empty() && toHost_.front().at <= now_) {
        dest[n++] = toHost_.front().byte;
        toHost_.pop_front();
    }
    return n;
}

bool MemoryLine::WriteFrame(const std::uint8_t* bytes, std::size_t count)
{
    std::lock_guard lock(mutex_);
    CatchUp(now_);
    if (HostCut())
        return false;
    // Both ways flushed: what arrived unread, and what the host had not begun to send.
    const auto byteTime = ByteTime(rate_);
    std::erase_if(toHost_, [this](const TimedByte& b) { return b.at <= now_; });
    // A byte whose sending has begun stays. With a byte time of 10, now at 100 and arrivals at
    // 108, 118 and 128, the last two are dropped, and the new frame's first byte arrives at 118.
    while (!toChip_.empty() && toChip_.back().at - byteTime >= now_)
        toChip_.pop_back();
    hostTxFree_ = toChip_.empty() ? now_ : std::max(now_, toChip_.back().at);
    for (std::size_t i = 0; i < count; ++i) {
        hostTxFree_ += byteTime;
        toChip_.push_back({hostTxFree_, bytes[i]});
    }
    return true;
}

std::size_t MemoryLine::Read(std::uint8_t* dest)
{
    std::lock_guard lock(mutex_);
    CatchUp(now_);
    if (HostCut()) {
        std::memset(dest, 0, 257);
        return 0;
    }
    return TakeArrived(dest);
}

std::size_t MemoryLine::ReadBy(std::uint8_t* dest, TimePoint deadline)
{
    std::lock_guard lock(mutex_);
    for (;;) {
        CatchUp(now_);
        if (HostCut()) {
            std::memset(dest, 0, 257);
            return 0;
        }
        // Tested before the deadline, so a byte arriving exactly then is still returned. With
        // bytes due at 110 and 120, the clock stops at 110 and this call returns just the first.
        if (!toHost_.empty() && toHost_.front().at <= now_)
            return TakeArrived(dest);
        if (deadline <= now_)
            return TakeArrived(dest);
        // Nothing has come yet: on to the next moment at which something can happen.
        TimePoint next = deadline;
        auto consider = [&next](TimePoint t) { next = std::min(next, t); };
        if (!toHost_.empty())
            consider(toHost_.front().at);
        if (!toChip_.empty())
            consider(toChip_.front().at);
        if (vanishAt_)
            consider(*vanishAt_);
        if (end_)
            if (auto timer = end_->NextTimer())
                consider(*timer);
        // CatchUp has used up what was due, so the next event lies ahead; max keeps the clock from
        // running back.
        now_ = std::max(now_, next);
    }
}

unsigned MemoryLine::Rate() const
{
    std::lock_guard lock(mutex_);
    return rate_;
}

bool MemoryLine::LineGone() const
{
    std::lock_guard lock(mutex_);
    return HostCut();
}

MemoryLine::TimePoint MemoryLine::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void MemoryLine::SleepUntil(TimePoint when)
{
    std::lock_guard lock(mutex_);
    // A moment already past leaves the clock alone. Bytes that reach the host meanwhile stay
    // queued for the next read.
    now_ = std::max(now_, when);
    CatchUp(now_);
}

bool MemoryLine::ChangeLine(LineCode code)
{
    std::lock_guard lock(mutex_);
    CatchUp(now_);
    if (HostCut())
        return false;
    if (end_)
        end_->LineChange(code, now_);
    return true;
}

MemoryLine::TimePoint MemoryLine::Send(std::uint8_t byte, TimePoint notBefore)
{
    // With the transmitter busy until 105, notBefore 100 and a byte time of 10, the byte arrives
    // at 115. One that would finish after the vanishing is not queued but still takes up its time.
    TimePoint done = std::max(notBefore, chipTxFree_) + ByteTime(rate_);
    chipTxFree_ = done;
    if (present_ && !(vanishAt_ && done > *vanishAt_))
        toHost_.push_back({done, byte});
    return done;
}

void MemoryLine::VanishAt(TimePoint when)
{
    // The earliest announced moment wins; a later one cannot postpone it.
    if (!vanishAt_ || when < *vanishAt_)
        vanishAt_ = when;
    while (!toHost_.empty() && toHost_.back().at > when)
        toHost_.pop_back();
}

void MemoryLine::Halt(TimePoint when)
{
    while (!toHost_.empty() && toHost_.back().at > when)
        toHost_.pop_back();
    // Frees the transmitter from the dropped bytes: if it was busy until 150 and halts at 120, the
    // next byte may start at 120.
    chipTxFree_ = std::min(chipTxFree_, when);
}

void MemoryLine::Vanish()
{
    std::lock_guard lock(mutex_);
    if (!present_)
        return;
    // Going through CatchUp lets timers and bytes due at this same moment reach the far end before
    // the line is cut.
    vanishAt_ = now_;
    CatchUp(now_);
}

bool MemoryLine::Present() const
{
    std::lock_guard lock(mutex_);
    return present_;
}

void MemoryLine::ComeBack()
{
    std::lock_guard lock(mutex_);
    CatchUp(now_);
    if (present_)
        return;
    present_ = true;
    // The far end may have gone on sending while the adapter was away; that time must not delay
    // new bytes.
    hostTxFree_ = chipTxFree_ = now_;
}

}  // namespace vchip
