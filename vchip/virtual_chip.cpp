// VirtualChip: the boot loader model on a thread of its own, behind a pseudo-terminal.
//
// Timing: the line is modelled, not the descriptor. A byte the host writes reaches the boot loader
// one byte time after the later of its appearance on the master and the previous byte's arrival;
// a reply byte is handed to the master once its last bit would have left the chip. The thread
// sleeps until the next such moment on the steady clock (and spins through the last few
// microseconds), so lateness of one wake-up never adds up over a block.
#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <deque>
#include <mutex>
#include <thread>

#include "serial/port_discovery.h"
#include "serial/serial.h"
#include "vchip/boot_loader.h"
#include "vchip/pty_port.h"
#include "vchip/vchip.h"

namespace vchip {
namespace {

// Bytes in the middle of a burst may be handled this much late, in one go; the last byte of a
// burst and every timer are met on time.
constexpr std::chrono::microseconds kBatch{200};
// Below this the thread spins instead of sleeping: a sleep overshoots by tens of microseconds.
constexpr std::chrono::microseconds kSpin{70};

// One byte in flight, in either direction, with the moment its last bit has passed. In both queues
// these moments do not decrease from front to back, which Drop, FlushDue and NextWake rely on.
struct TimedByte {
    TimePoint at;
    std::uint8_t byte;
};

}  // namespace

// Two sides share this state under mutex_: the chip's own thread in Run, and callers that arrive
// through Locked, Change or OnLine. Callers alter the model directly and then wake the thread,
// which works out afresh how long it may sleep. Opening and closing the port while the chip is
// alive is left to the thread.
class VirtualChip::Impl : public Transmitter {
public:
    // boot_ is declared ahead of port_ and waker_, so the settings are checked before a descriptor
    // is opened. The thread and the observer come last, because both use the other members as soon
    // as they exist.
    explicit Impl(const Settings& settings)
        : boot_(CheckedSettings(settings), this, Clock::now()),
          port_(pty::OpenPort()),
          waker_(pty::OpenWaker())
    {
        rate_ = pty::HostRate(port_);
        thread_ = std::thread([this] { Run(); });
        observer_ = AddModemLineCarrier([this](int fd, LineCode code) { return OnLine(fd, code); });
    }

    ~Impl() override
    {
        // First the observer, so no line change can reach a chip that is going away.
        RemoveModemLineObserver(observer_);
        {
            // Run tests stop_ with the mutex held. The wake that follows ends a wait which may
            // have no time limit.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        pty::Wake(waker_);
        // The thread waits on copies of these descriptors without the lock, so it has to be
        // finished before they are closed.
        thread_.join();
        pty::ClosePort(port_);
        pty::CloseWaker(waker_);
    }

    // -- Transmitter (called by the boot loader, with mutex_ held)
    TimePoint Send(std::uint8_t byte, TimePoint notBefore) override
    {
        // Replies queue behind one another. With the line busy until 300 us, a byte allowed from
        // 250 us starts at 300 us and is done one byte time later; with the line idle it starts at
        // notBefore.
        TimePoint done = std::max(notBefore, txFree_) + ByteTime(rate_);
        txFree_ = done;
        // A byte that would finish after the port has gone is not queued, yet its time is still
        // counted and returned, so the boot loader's own schedule runs on unchanged.
        if (present_ && !(vanishAt_ && done > *vanishAt_))
            tx_.push_back({done, byte});
        return done;
    }

    // Of several requests the earliest wins. Replies already queued that would finish after `when`
    // are taken back, matching what Send refuses from then on.
    void VanishAt(TimePoint when) override
    {
        if (!vanishAt_ || when < *vanishAt_)
            vanishAt_ = when;
        Drop(when);
    }

    // Cuts off replies that are not complete by `when`. The line also becomes free no later than
    // that; otherwise the next reply would wait behind bytes that are no longer sent.
    void Halt(TimePoint when) override
    {
        Drop(when);
        txFree_ = std::min(txFree_, when);
    }

    // -- public members
    std::string SlavePath() const
    {
        std::lock_guard lock(mutex_);
        return present_ ? port_.path : std::string();
    }

    // The plain `auto` return type makes the result a value, so whatever `f` refers to is copied
    // while the lock is still held. `f` must not call a member that locks mutex_ itself, since the
    // mutex is not recursive.
    template <typename F>
    auto Locked(F f) const
    {
        std::lock_guard lock(mutex_);
        return f();
    }

    // Takes no lock, so it has to be called through Locked. It adds bytes still travelling to
    // those not yet read from the port: 3 in rx_ and 2 unread give 5.
    std::size_t PendingInput() const { return rx_.size() + (present_ ? pty::Unread(port_) : 0); }

    // Runs `f` on the model at the present moment and tells the waiters.
    template <typename F>
    auto Change(F f)
    {
        std::unique_lock lock(mutex_);
        // Whatever fell due before this moment is fed in first, so it meets the model as it was
        // before `f` altered it.
        CatchUp(Clock::now());
        // A destructor does the telling so that it also happens when `f` throws and works when `f`
        // returns void. Declared after the lock, it runs before the lock is released. The wake
        // matters because `f` may have moved a timer the thread is sleeping towards.
        struct Notify {
            Impl* self;
            ~Notify()
            {
                ++self->version_;
                self->changed_.notify_all();
                pty::Wake(self->waker_);
            }
        } notify{this};
        return f();
    }

    BootLoader& Boot() { return boot_; }
    const BootLoader& Boot() const { return boot_; }

    // Asks the port for the present rate and falls back on the last one noted when the port is
    // away or reports 0.
    unsigned CurrentRate() const
    {
        std::lock_guard lock(mutex_);
        unsigned rate = present_ ? pty::HostRate(port_) : 0;
        return rate != 0 ? rate : rate_;
    }

    ChipState State() const
    {
        std::lock_guard lock(mutex_);
        return boot_.State(Clock::now());
    }

    // The condition runs without mutex_, so it may call the chip's public members. The version is
    // read before the condition is tested: a change that slips in between makes version_ differ
    // from `seen`, and the wait returns at once instead of missing it. On a timeout the condition
    // gets one last try.
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = version_;
            }
            if (condition())
                return true;
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
                lock.unlock();
                return condition();
            }
        }
    }

    // The port is closed by the chip's thread, not here, because that thread may be waiting on the
    // descriptors. The call returns once the port is gone, and does nothing if it already was.
    void Vanish()
    {
        std::unique_lock lock(mutex_);
        if (!present_)
            return;
        vanishAt_ = Clock::now();
        pty::Wake(waker_);
        changed_.wait(lock, [this] { return !present_; });
    }

    // With the port present this just returns its path. Otherwise it leaves a request for the
    // chip's thread, which does the opening.
    std::string ComeBack()
    {
        std::unique_lock lock(mutex_);
        if (!present_) {
            comeBack_ = true;
            pty::Wake(waker_);
            changed_.wait(lock, [this] { return present_ || stop_; });
        }
        return port_.path;
    }

    bool PortPresent() const
    {
        std::lock_guard lock(mutex_);
        return present_;
    }

private:
    // Popping from the back is enough because tx_ is in time order. A byte that finishes exactly
    // at `after` stays.
    void Drop(TimePoint after)
    {
        while (!tx_.empty() && tx_.back().at > after)
            tx_.pop_back();
    }

    // Feeds the model everything that has happened by `now`, in time order.
    bool CatchUp(TimePoint now)
    {
        bool any = false;
        for (;;) {
            std::optional<TimePoint> timer = boot_.NextTimer();
            bool byteDue = !rx_.empty() && rx_.front().at <= now;
            // On a tie the timer goes before the byte: with both due at 500 us, the model sees the
            // timer run out and then receives the byte.
            if (timer && *timer <= now && (!byteDue || *timer <= rx_.front().at)) {
                // The model is told the timer's own moment, not `now`, so a late wake-up does not
                // shift its clock. Advance has to clear or move that timer, or this loop would not
                // end. The timer is read again on each round since either kind of event may set a
                // new one.
                boot_.Advance(*timer);
                any = true;
                continue;
            }
            if (!byteDue)
                return any;
            TimedByte b = rx_.front();
            rx_.pop_front();
            boot_.Receive(b.byte, b.at);
            any = true;
        }
    }

    // True when the change reached this chip: it is the board on the other end of the line.
    bool OnLine(int fd, LineCode code)
    {
        std::lock_guard lock(mutex_);
        if (!present_ || !pty::IsSlave(port_, fd))
            return false;
        TimePoint now = Clock::now();
        // Bytes and timers due before the change are dealt with first, so a reset line that moves
        // now does not overtake them.
        CatchUp(now);
        boot_.LineChange(code, now);
        ++version_;
        changed_.notify_all();
        pty::Wake(waker_);
        return true;
    }

    // Hands the master every reply byte whose time has come; true when any went out.
    bool FlushDue(TimePoint now)
    {
        std::uint8_t out[512];
        std::size_t n = 0;
        while (n < sizeof out && n < tx_.size() && tx_[n].at <= now) {
            out[n] = tx_[n].byte;
            ++n;
        }
        if (n == 0)
            return false;
        // The port may take fewer bytes than offered. Those it did not take stay at the front of
        // tx_, in order, for a later pass.
        std::size_t taken = pty::WriteSome(port_, out, n);
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<long>(taken));
        return taken > 0;
    }

    // Reads until the port has nothing more and gives each byte its arrival time. Three bytes
    // found at time t on an idle line, with byte time b, arrive at t+b, t+2b and t+3b; if earlier
    // bytes are still arriving, the new ones follow on from rxFree_ instead.
    void TakeInput(TimePoint now)
    {
        std::uint8_t in[4096];
        for (;;) {
            long n = pty::ReadSome(port_, in, sizeof in);
            if (n <= 0)
                return;
            // Asked again for each chunk, since the host can change speed between writes. A rate
            // of 0 keeps the previous one.
            unsigned rate = pty::HostRate(port_);
            if (rate != 0)
                rate_ = rate;
            auto byteTime = ByteTime(rate_);
            for (long i = 0; i < n; ++i) {
                rxFree_ = std::max(now, rxFree_) + byteTime;
                rx_.push_back({rxFree_, in[i]});
            }
        }
    }

    // Closes are handled ahead of opens. Several opens may be reported together, and the model is
    // told of each one separately.
    void TakeWatchEvents(TimePoint now)
    {
        pty::WatchEvents events = pty::ReadWatchEvents(port_);
        if (events.closes > 0)
            pty::ReleaseExclusive(port_);
        unsigned rate = pty::HostRate(port_);
        if (rate != 0)
            rate_ = rate;
        for (int i = 0; i < events.opens; ++i) {
            CatchUp(now);
            boot_.HostOpened(now);
        }
        if (events.opens > 0) {
            ++version_;
            changed_.notify_all();
        }
    }

    // Bytes under way in both directions are lost with the port. The model and rate_ are left
    // alone, so flash, records and the last rate outlive the absence.
    void DoVanish()
    {
        pty::ClosePort(port_);
        present_ = false;
        vanishAt_.reset();
        tx_.clear();
        rx_.clear();
    }

    void DoComeBack()
    {
        comeBack_ = false;
        try {
            port_ = pty::OpenPort();
        } catch (const std::system_error&) {
            return;  // stays away; ComeBack's caller sees an empty path
        }
        present_ = true;
        rate_ = pty::HostRate(port_);
        // The new port starts with an idle line in both directions; times reserved on the old one
        // must not delay its first byte.
        rxFree_ = txFree_ = Clock::now();
    }

    // When the thread must next act, and whether that moment must be met closely.
    std::optional<TimePoint> NextWake(bool* precise) const
    {
        // Moments to be met exactly are the model's timer, the vanishing, and the last byte of
        // each queue. Earlier bytes go into `loose`, where they may be up to kBatch late.
        std::optional<TimePoint> exact = boot_.NextTimer();
        auto earliest = [](std::optional<TimePoint>& a, TimePoint b) {
            if (!a || b < *a)
                a = b;
        };
        if (vanishAt_)
            earliest(exact, *vanishAt_);
        if (!rx_.empty())
            earliest(exact, rx_.back().at);
        if (!tx_.empty())
            earliest(exact, tx_.back().at);
        std::optional<TimePoint> loose;
        if (!rx_.empty())
            earliest(loose, rx_.front().at + kBatch);
        // Take replies due at 100, 200, 300 and 400 us and nothing else pending. The exact moment
        // is 400 and the loose one 100 + 200 = 300, so the thread wakes loosely at 300 and sends
        // three bytes. Then 400 is exact against 600 loose, and the last byte is met closely.
        if (!tx_.empty())
            earliest(loose, tx_.front().at + kBatch);
        *precise = exact && (!loose || *exact <= *loose);
        return *precise ? exact : loose;
    }

    // The mutex is held throughout except during Wait. Each round brings the model up to date,
    // carries out a requested vanishing or return, hands over replies that are due, and then
    // sleeps until NextWake's moment or until something happens on a descriptor.
    void Run()
    {
        pty::TightenTimerSlack();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            TimePoint now = Clock::now();
            bool changed = CatchUp(now);
            if (present_ && vanishAt_ && *vanishAt_ <= now) {
                DoVanish();
                changed = true;
            }
            if (!present_ && comeBack_) {
                DoComeBack();
                changed = true;
            }
            if (present_)
                FlushDue(now);
            // One new version covers the whole round, however many events it fed to the model.
            if (changed) {
                ++version_;
                changed_.notify_all();
            }

            bool precise = false;
            std::optional<TimePoint> wake = NextWake(&precise);
            pty::Port port = port_;  // descriptors change only on this thread
            lock.unlock();
            pty::Ready ready = Wait(port, wake, precise);
            lock.lock();
            // Time is taken again after the wait, because the arrival times of new input are
            // counted from it.
            now = Clock::now();
            // Opens are reported to the model before input is read, so it knows of the host before
            // it gets bytes found in the same wake-up.
            if (present_ && ready.watch)
                TakeWatchEvents(now);
            if (present_ && ready.input)
                TakeInput(now);
        }
    }

    // Called without mutex_, hence the port passed in as a copy. A precise moment 500 us away
    // means sleeping 430 us and polling for the rest; one 50 us away goes straight to polling.
    // Activity on a descriptor ends either stage early.
    pty::Ready Wait(const pty::Port& port, std::optional<TimePoint> wake, bool precise)
    {
        if (!wake)
            return pty::WaitFor(waker_, port, std::chrono::nanoseconds(-1));
        auto left = *wake - Clock::now();
        auto sleep = precise ? left - kSpin : left;
        if (sleep.count() > 0) {
            pty::Ready ready = pty::WaitFor(waker_, port, sleep);
            if (ready.waker || ready.input || ready.watch || !precise)
                return ready;
        }
        // The last stretch before a moment that matters: look, don't sleep.
        for (;;) {
            pty::Ready ready = pty::WaitFor(waker_, port, std::chrono::nanoseconds(0));
            if (ready.waker || ready.input || ready.watch || Clock::now() >= *wake)
                return ready;
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Rises with changes that waiters may care about. WaitFor compares numbers instead of relying
    // on a notification, which could come while it is not waiting.
    std::uint64_t version_ = 0;

    BootLoader boot_;
    pty::Port port_;
    bool present_ = true;
    int waker_ = -1;
    // The last rate known, used to time bytes in both directions.
    unsigned rate_ = 115200;

    std::deque<TimedByte> rx_;  // arrived at the master, not yet at the boot loader
    std::deque<TimedByte> tx_;  // sent by the boot loader, not yet fully on the line
    // When the last byte in each direction is, or will be, complete. A moment in the past means
    // the line is idle.
    TimePoint rxFree_{};
    TimePoint txFree_{};
    // Set by the boot loader through VanishAt or by Vanish; DoVanish clears it.
    std::optional<TimePoint> vanishAt_;
    bool comeBack_ = false;
    bool stop_ = false;

    std::thread thread_;
    int observer_ = 0;
};

// ---- VirtualChip ------------------------------------------------------------------------------

VirtualChip::VirtualChip(const Settings& settings) : impl_(std::make_unique<Impl>(settings)) {}

// Defined here because Impl has to be a complete type where the unique_ptr destroys it.
VirtualChip::~VirtualChip() = default;

std::string VirtualChip::SlavePath() const
{
    return impl_->SlavePath();
}

Settings VirtualChip::GetSettings() const
{
    return impl_->Locked([&] { return impl_->Boot().settings(); });
}

void VirtualChip::SetSettings(const Settings& settings)
{
    // Checked ahead of Change, so if the check throws, the model has not been touched and no
    // waiter is told of a change.
    CheckedSettings(settings);
    impl_->Change([&] { impl_->Boot().SetSettings(settings); });
}

Timings VirtualChip::CurrentTimings() const
{
    return impl_->Locked([&] { return impl_->Boot().settings().timings; });
}

unsigned VirtualChip::CurrentRate() const
{
    return impl_->CurrentRate();
}

std::vector<std::uint8_t> VirtualChip::Flash() const
{
    return impl_->Locked([&] {
        const auto& flash = impl_->Boot().flash;
        return std::vector<std::uint8_t>(flash.begin(), flash.end());
    });
}

// A range past the end is cut short. With 65536 bytes of flash, offset 65530 and count 10 give 6
// bytes; an offset beyond the end gives none.
std::vector<std::uint8_t> VirtualChip::ReadFlash(std::uint32_t offset, std::size_t count) const
{
    return impl_->Locked([&] {
        const auto& flash = impl_->Boot().flash;
        std::size_t from = std::min<std::size_t>(offset, flash.size());
        std::size_t to = std::min<std::size_t>(from + count, flash.size());
        return std::vector<std::uint8_t>(flash.begin() + static_cast<std::ptrdiff_t>(from),
                                         flash.begin() + static_cast<std::ptrdiff_t>(to));
    });
}

// Stores the bytes as given, without the need for an erase that real flash has, and ignores those
// that fall beyond the end.
void VirtualChip::WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    impl_->Change([&] {
        auto& flash = impl_->Boot().flash;
        for (std::size_t i = 0; i < bytes.size() && offset + i < flash.size(); ++i)
            flash[offset + i] = bytes[i];
    });
}

void VirtualChip::LoadFlash(const std::vector<std::uint8_t>& image)
{
    impl_->Change([&] {
        auto& flash = impl_->Boot().flash;
        // Filling first leaves everything behind a short image erased. An image larger than the
        // flash is cut off.
        std::fill(flash.begin(), flash.end(), 0xFF);
        std::copy_n(image.begin(), std::min(image.size(), flash.size()), flash.begin());
    });
}

void VirtualChip::EraseFlash()
{
    impl_->Change([&] {
        auto& flash = impl_->Boot().flash;
        std::fill(flash.begin(), flash.end(), 0xFF);
    });
}

OptionBytes VirtualChip::GetOptionBytes() const
{
    return impl_->Locked([&] { return impl_->Boot().OptionRecord(); });
}

// With applyNow false the record is stored without ProtectionChanged being called.
void VirtualChip::SetOptionBytes(const OptionBytes& bytes, bool applyNow)
{
    impl_->Change([&] {
        impl_->Boot().SetOptionRecord(bytes);
        if (applyNow)
            impl_->Boot().ProtectionChanged();
    });
}

UniqueId VirtualChip::GetUniqueId() const
{
    return impl_->Locked([&] { return impl_->Boot().settings().uniqueId; });
}

void VirtualChip::SetUniqueId(const UniqueId& id)
{
    // Reading the settings and writing them back within one Change keeps another caller's
    // SetSettings from being lost in between.
    impl_->Change([&] {
        Settings settings = impl_->Boot().settings();
        settings.uniqueId = id;
        impl_->Boot().SetSettings(settings);
    });
}

std::vector<std::uint8_t> VirtualChip::OptionArea() const
{
    return impl_->Locked([&] { return impl_->Boot().options; });
}

void VirtualChip::SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow)
{
    impl_->Change([&] { impl_->Boot().SetOptionArea(bytes, applyNow); });
}

// Where the model has nothing to give for the range, the result is an empty vector.
std::vector<std::uint8_t> VirtualChip::Peek(std::uint32_t address, std::size_t count) const
{
    return impl_->Locked(
        [&] { return impl_->Boot().Peek(address, count).value_or(std::vector<std::uint8_t>{}); });
}

std::vector<int> VirtualChip::WriteProtectedGroups() const
{
    return impl_->Locked([&] { return impl_->Boot().ProtectedGroupList(); });
}

void VirtualChip::SetWriteProtectedGroups(const std::vector<int>& groups)
{
    impl_->Change([&] { impl_->Boot().SetProtectedGroups(groups); });
}

ReadProtection VirtualChip::ActiveReadProtection() const
{
    return impl_->Locked([&] { return impl_->Boot().readProtection; });
}

bool VirtualChip::ReadProtected() const
{
    return ActiveReadProtection() != ReadProtection::Level0;
}

std::uint16_t VirtualChip::WriteProtectedSectors() const
{
    return impl_->Locked([&] { return impl_->Boot().writeProtected; });
}

// The level is stored before ProtectionChanged acts on it, and both happen under one lock, so
// neither a reader nor an incoming command meets the one without the other.
void VirtualChip::SetReadProtection(ReadProtection level)
{
    impl_->Change([&] {
        impl_->Boot().StoreReadProtection(level);
        impl_->Boot().ProtectionChanged();
    });
}

void VirtualChip::SetWriteProtectedSectors(std::uint16_t sectors)
{
    impl_->Change([&] {
        impl_->Boot().StoreSectorMask(sectors);
        impl_->Boot().ProtectionChanged();
    });
}

ChipState VirtualChip::State() const
{
    return impl_->State();
}

std::vector<CommandRecord> VirtualChip::Commands() const
{
    return impl_->Locked([&] { return impl_->Boot().commands; });
}

int VirtualChip::CommandCount(std::uint8_t code) const
{
    return impl_->Locked([&] {
        const auto& commands = impl_->Boot().commands;
        return static_cast<int>(
            std::count_if(commands.begin(), commands.end(),
                          [code](const CommandRecord& r) { return r.code == code; }));
    });
}

int VirtualChip::SyncCount() const
{
    return impl_->Locked([&] { return impl_->Boot().syncCount; });
}

std::vector<ResetRecord> VirtualChip::Resets() const
{
    return impl_->Locked([&] { return impl_->Boot().resets; });
}

int VirtualChip::ResetCount() const
{
    return impl_->Locked([&] { return static_cast<int>(impl_->Boot().resets.size()); });
}

std::vector<int> VirtualChip::LineChanges() const
{
    return impl_->Locked([&] { return impl_->Boot().lineChanges; });
}

std::size_t VirtualChip::PendingInput() const
{
    return impl_->Locked([&] { return impl_->PendingInput(); });
}

int VirtualChip::HostOpenCount() const
{
    return impl_->Locked([&] { return impl_->Boot().hostOpens; });
}

void VirtualChip::ClearRecords()
{
    impl_->Change([&] { impl_->Boot().ClearRecords(); });
}

// The condition may use this object's other members, as it is called with no lock held. It can run
// many times, on the caller's thread.
bool VirtualChip::WaitFor(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) const
{
    return impl_->WaitFor(condition, timeout);
}

// Passes no choice of boot mode, leaving that to the model; the overload below states it. The time
// is read inside Change, after the catch-up, so the reset does not lie before events already fed
// in.
void VirtualChip::PulseReset()
{
    impl_->Change([&] { impl_->Boot().PulseReset(Clock::now(), std::nullopt); });
}

void VirtualChip::PulseReset(bool intoBootLoader)
{
    impl_->Change([&] { impl_->Boot().PulseReset(Clock::now(), intoBootLoader); });
}

// The id returned is the one RemoveFault and FaultHits take.
int VirtualChip::AddFault(const Fault& fault)
{
    return impl_->Change([&] { return impl_->Boot().AddFault(fault); });
}

void VirtualChip::RemoveFault(int id)
{
    impl_->Change([&] { impl_->Boot().RemoveFault(id); });
}

void VirtualChip::ClearFaults()
{
    impl_->Change([&] { impl_->Boot().ClearFaults(); });
}

int VirtualChip::FaultHits(int id) const
{
    return impl_->Locked([&] { return impl_->Boot().FaultHits(id); });
}

void VirtualChip::Vanish()
{
    impl_->Vanish();
}

bool VirtualChip::PortPresent() const
{
    return impl_->PortPresent();
}

std::string VirtualChip::ComeBack()
{
    return impl_->ComeBack();
}

// ---- Announcements ----------------------------------------------------------------------------

std::string AnnouncementFolder()
{
    // The same rule discovery reads by.
    return VirtualChipAnnouncementFolder();
}

// Process 1234 gets "1234.port", so processes running side by side do not share a name.
std::string AnnouncementFileName(pid_t pid)
{
    return std::to_string(pid) + ".port";
}

}  // namespace vchip
