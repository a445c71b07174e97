// The boot-loader model at the far end of a MemoryLine.
#include <algorithm>

#include "vchip/boot_loader.h"
#include "vchip/memory/memory_chip.h"

#include <stdexcept>

namespace vchip {

// Puts a boot-loader model at the far end of an in-memory line and gives callers locked access to
// it. Impl owns both and stands between them: what the line delivers goes to boot, and what boot
// transmits goes back onto the line. MemoryChip's accessors reach the model through Inspect or
// Change, which hold the line's mutex while a lambda runs; Change first carries out everything due
// by the current moment, so an edit does not affect a byte that had already arrived. The mutex is
// not recursive, so such a lambda must not call a member that locks it.
class MemoryChip::Impl : public MemoryLine::End, public Transmitter {
public:
    explicit Impl(const Settings& settings) : boot(settings, this, line.Now())
    {
        // Attached last, when both members are built, so the line cannot call into a half-made
        // model.
        line.Attach(this);
    }
    // Detached while both members still exist; boot is destroyed next, and the line must not keep
    // a pointer through which it could reach it.
    ~Impl() override { line.Attach(nullptr); }

    // -- MemoryLine::End
    void Receive(std::uint8_t byte, TimePoint arrival) override { boot.Receive(byte, arrival); }
    void LineChange(int code, TimePoint when) override { boot.LineChange(code, when); }
    void HostOpened(TimePoint when) override { boot.HostOpened(when); }
    std::optional<TimePoint> NextTimer() const override { return boot.NextTimer(); }
    void Advance(TimePoint now) override { boot.Advance(now); }

    // -- Transmitter: the model's replies go onto the line
    TimePoint Send(std::uint8_t byte, TimePoint notBefore) override
    {
        // The model transmits while the line's mutex is already held, so this and the two calls
        // below may use only line methods that take no lock.
        return line.Send(byte, notBefore);
    }
    void VanishAt(TimePoint when) override { line.VanishAt(when); }
    void Halt(TimePoint when) override { line.Halt(when); }

    // The plain auto return type drops references, so a lambda that returns a member hands out a
    // copy made before the lock is released.
    template <typename F>
    auto Inspect(F f) const
    {
        return line.Inspect([&](TimePoint) { return f(boot); });
    }
    template <typename F>
    auto Change(F f)
    {
        return line.Change([&](TimePoint) { return f(boot); });
    }

    // Must stay declared before boot: members are built in this order, and boot's initialiser
    // reads this clock.
    MemoryLine line;
    BootLoader boot;
};

MemoryChip::MemoryChip(const Settings& settings)
    : impl_(std::make_unique<Impl>(CheckedSettings(settings)))
{
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
MemoryChip::~MemoryChip() = default;

MemoryLine& MemoryChip::Line()
{
    return impl_->line;
}

MemoryChip::TimePoint MemoryChip::Now() const
{
    return impl_->line.Now();
}

Settings MemoryChip::GetSettings() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.settings(); });
}

void MemoryChip::SetSettings(const Settings& settings)
{
    // Checked before Change begins, so if this throws, the model keeps its old settings.
    CheckedSettings(settings);
    impl_->Change([&](BootLoader& b) { b.SetSettings(settings); });
}

Timings MemoryChip::CurrentTimings() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.settings().timings; });
}

unsigned MemoryChip::CurrentRate() const
{
    return impl_->line.Rate();
}

std::vector<std::uint8_t> MemoryChip::Flash() const
{
    return impl_->Inspect([](const BootLoader& b) {
        return std::vector<std::uint8_t>(b.flash.begin(), b.flash.end());
    });
}

std::vector<std::uint8_t> MemoryChip::ReadFlash(std::uint32_t offset, std::size_t count) const
{
    return impl_->Inspect([&](const BootLoader& b) {
        // Both ends are clamped, so an offset past the end gives an empty result. With a 1000-byte
        // flash, offset 990 and count 20 give from 990 and to 1000, ten bytes.
        std::size_t from = std::min<std::size_t>(offset, b.flash.size());
        std::size_t to = std::min<std::size_t>(from + count, b.flash.size());
        return std::vector<std::uint8_t>(b.flash.begin() + static_cast<long>(from),
                                         b.flash.begin() + static_cast<long>(to));
    });
}

void MemoryChip::WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    impl_->Change([&](BootLoader& b) {
        // Bytes that would fall past the end of the flash are dropped; the rest replace what was
        // there, erased or not.
        for (std::size_t i = 0; i < bytes.size() && offset + i < b.flash.size(); ++i)
            b.flash[offset + i] = bytes[i];
    });
}

void MemoryChip::LoadFlash(const std::vector<std::uint8_t>& image)
{
    impl_->Change([&](BootLoader& b) {
        // Filled first, so whatever a short image does not cover reads as erased; an image longer
        // than the flash is cut off.
        std::fill(b.flash.begin(), b.flash.end(), 0xFF);
        std::copy_n(image.begin(), std::min(image.size(), b.flash.size()), b.flash.begin());
    });
}

void MemoryChip::EraseFlash()
{
    impl_->Change([](BootLoader& b) { std::fill(b.flash.begin(), b.flash.end(), 0xFF); });
}

OptionBytes MemoryChip::GetOptionBytes() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.OptionRecord(); });
}

void MemoryChip::SetOptionBytes(const OptionBytes& bytes, bool applyNow)
{
    impl_->Change([&](BootLoader& b) {
        b.SetOptionRecord(bytes);
        if (applyNow)
            b.ProtectionChanged();
    });
}

UniqueId MemoryChip::GetUniqueId() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.settings().uniqueId; });
}

void MemoryChip::SetUniqueId(const UniqueId& id)
{
    impl_->Change([&](BootLoader& b) {
        // The copy, the edit and the store share one Change, so a SetSettings from another thread
        // cannot fall in between and be overwritten.
        Settings settings = b.settings();
        settings.uniqueId = id;
        b.SetSettings(settings);
    });
}

std::vector<std::uint8_t> MemoryChip::OptionArea() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.options; });
}

void MemoryChip::SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow)
{
    impl_->Change([&](BootLoader& b) { b.SetOptionArea(bytes, applyNow); });
}

std::vector<std::uint8_t> MemoryChip::Peek(std::uint32_t address, std::size_t count) const
{
    return impl_->Inspect([&](const BootLoader& b) {
        return b.Peek(address, count).value_or(std::vector<std::uint8_t>{});
    });
}

std::vector<int> MemoryChip::WriteProtectedGroups() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.ProtectedGroupList(); });
}

void MemoryChip::SetWriteProtectedGroups(const std::vector<int>& groups)
{
    impl_->Change([&](BootLoader& b) { b.SetProtectedGroups(groups); });
}

ReadProtection MemoryChip::ActiveReadProtection() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.readProtection; });
}

// Goes by the protection in force, not by the stored option bytes, and counts every level other
// than Level0 as protected.
bool MemoryChip::ReadProtected() const
{
    return ActiveReadProtection() != ReadProtection::Level0;
}

std::uint16_t MemoryChip::WriteProtectedSectors() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.writeProtected; });
}

void MemoryChip::SetReadProtection(ReadProtection level)
{
    impl_->Change([&](BootLoader& b) {
        b.StoreReadProtection(level);
        b.ProtectionChanged();
    });
}

void MemoryChip::SetWriteProtectedSectors(std::uint16_t sectors)
{
    impl_->Change([&](BootLoader& b) {
        b.StoreSectorMask(sectors);
        b.ProtectionChanged();
    });
}

ChipState MemoryChip::State() const
{
    // Uses the line's own Inspect because the model needs the current time, which Impl's wrapper
    // does not pass on.
    return impl_->line.Inspect([this](TimePoint now) { return impl_->boot.State(now); });
}

std::vector<CommandRecord> MemoryChip::Commands() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.commands; });
}

int MemoryChip::CommandCount(std::uint8_t code) const
{
    return impl_->Inspect([code](const BootLoader& b) {
        return static_cast<int>(
            std::count_if(b.commands.begin(), b.commands.end(),
                          [code](const CommandRecord& r) { return r.code == code; }));
    });
}

int MemoryChip::SyncCount() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.syncCount; });
}

std::vector<ResetRecord> MemoryChip::Resets() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.resets; });
}

int MemoryChip::ResetCount() const
{
    return impl_->Inspect([](const BootLoader& b) { return static_cast<int>(b.resets.size()); });
}

std::vector<int> MemoryChip::LineChanges() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.lineChanges; });
}

int MemoryChip::HostOpenCount() const
{
    return impl_->Inspect([](const BootLoader& b) { return b.hostOpens; });
}

void MemoryChip::ClearRecords()
{
    impl_->Change([](BootLoader& b) { b.ClearRecords(); });
}

void MemoryChip::PulseReset()
{
    // nullopt states no wish about the boot mode; the overload below passes the caller's choice
    // instead.
    impl_->line.Change([this](TimePoint now) { impl_->boot.PulseReset(now, std::nullopt); });
}

void MemoryChip::PulseReset(bool intoBootLoader)
{
    impl_->line.Change([&](TimePoint now) { impl_->boot.PulseReset(now, intoBootLoader); });
}

int MemoryChip::AddFault(const Fault& fault)
{
    // Bytes that have arrived by now are handled before the fault exists. The returned id is what
    // RemoveFault and FaultHits take.
    return impl_->Change([&](BootLoader& b) { return b.AddFault(fault); });
}

void MemoryChip::RemoveFault(int id)
{
    impl_->Change([id](BootLoader& b) { b.RemoveFault(id); });
}

void MemoryChip::ClearFaults()
{
    impl_->Change([](BootLoader& b) { b.ClearFaults(); });
}

int MemoryChip::FaultHits(int id) const
{
    return impl_->Inspect([id](const BootLoader& b) { return b.FaultHits(id); });
}

bool MemoryChip::PortPresent() const
{
    return impl_->line.Present();
}

}  // namespace vchip
