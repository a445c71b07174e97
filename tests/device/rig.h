// The boot-loader model on an in-memory line and a link over it: what every session test runs
// against. Waits cost virtual time only, so every timing is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "protocol/protocol.h"
#include "vchip/memory/memory_chip.h"

inline constexpr unsigned kRigRate = 921600;

// The line is open at kRigRate at the clock's start; the boot loader is not yet synchronised.
struct Rig {
    explicit Rig(const vchip::Settings& settings = {});
    vchip::MemoryChip chip;
    IspLink link;
};

// A line that runs `alarm` once, the moment its clock reaches `at` while the host waits: what a
// Ctrl-C or a closing window does to a session at a moment of its choosing.
class AlarmLine final : public LinkTransport {
public:
    AlarmLine(LinkTransport& line, TimePoint at, std::function<void()> alarm)
        : line_(line), at_(at), alarm_(std::move(alarm))
    {
    }

    bool WriteFrame(const std::uint8_t* bytes, std::size_t count) override
    {
        return line_.WriteFrame(bytes, count);
    }
    std::size_t Read(std::uint8_t* dest) override { return line_.Read(dest); }
    std::size_t ReadBy(std::uint8_t* dest, TimePoint deadline) override;
    unsigned Rate() const override { return line_.Rate(); }
    bool LineGone() const override { return line_.LineGone(); }
    TimePoint Now() const override { return line_.Now(); }
    void SleepUntil(TimePoint when) override;
    bool ChangeLine(LineCode code) override { return line_.ChangeLine(code); }

private:
    // True when the alarm falls within a wait until `until`.
    bool Due(TimePoint until) const { return alarm_ && at_ <= until; }
    void Ring();

    LinkTransport& line_;
    TimePoint at_;
    std::function<void()> alarm_;
};
