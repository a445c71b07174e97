// A far end for an in-memory line that plays a script, for tests of the link's own logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "vchip/memory/memory_chip.h"

// One step: take `expect` bytes (0: none, go on at once), wait `delay`, answer `reply`.
struct Step {
    std::size_t expect;
    std::vector<std::uint8_t> reply;
    std::chrono::milliseconds delay{0};
};

class ScriptedPeer : public vchip::MemoryLine::End {
public:
    using Bytes = std::vector<std::uint8_t>;
    using TimePoint = vchip::MemoryLine::TimePoint;

    // Attaches itself to `line` until destroyed.
    ScriptedPeer(vchip::MemoryLine& line, std::vector<Step> steps);
    ~ScriptedPeer() override;
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void Receive(std::uint8_t byte, TimePoint arrival) override;

    std::vector<Bytes> received;       // each step's bytes, as they came
    std::vector<TimePoint> frameEnds;  // when each step's last byte arrived
    std::vector<TimePoint> replyEnds;  // when each step's reply has fully arrived at the host
    Bytes extra;                       // what came after the script ended

private:
    void Answer(TimePoint from);

    vchip::MemoryLine& line_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    Bytes frame_;
};
