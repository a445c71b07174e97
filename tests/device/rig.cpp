#include "device/rig.h"

#include <stdexcept>

Rig::Rig(const vchip::Settings& settings) : chip(settings)
{
    if (!chip.Open(kRigRate))
        throw std::runtime_error("cannot open the chip's in-memory line");
    link.UseLine(&chip.Line());
}

std::size_t AlarmLine::ReadBy(std::uint8_t* dest, TimePoint deadline)
{
    if (Due(deadline)) {
        if (std::size_t got = line_.ReadBy(dest, at_))
            return got;
        Ring();
    }
    return line_.ReadBy(dest, deadline);
}

void AlarmLine::SleepUntil(TimePoint when)
{
    if (Due(when)) {
        line_.SleepUntil(at_);
        Ring();
    }
    line_.SleepUntil(when);
}

void AlarmLine::Ring()
{
    // Once: the alarm is spent before it runs, so what it does may wait on the line again.
    auto alarm = std::move(alarm_);
    alarm_ = nullptr;
    alarm();
}
