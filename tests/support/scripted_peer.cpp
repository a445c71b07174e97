/*
 * Plays the far end of a MemoryLine from a list of steps: Receive gathers bytes until the current
 * step's `expect` is reached, then Answer sends the reply, each byte timed from what Send returned
 * for the one before.
 */
#include "support/scripted_peer.h"

ScriptedPeer::ScriptedPeer(vchip::MemoryLine& line, std::vector<Step> steps)
    : line_(line), steps_(std::move(steps))
{
    line_.Attach(this);
    if (!steps_.empty() && steps_[0].expect == 0)
        line_.Change([this](TimePoint now) { Answer(now); });
}

ScriptedPeer::~ScriptedPeer()
{
    line_.Attach(nullptr);
}

void ScriptedPeer::Receive(std::uint8_t byte, TimePoint arrival)
{
    if (next_ >= steps_.size()) {
        extra.push_back(byte);
        return;
    }
    frame_.push_back(byte);
    if (frame_.size() < steps_[next_].expect)
        return;
    received.push_back(frame_);
    frameEnds.push_back(arrival);
    frame_.clear();
    Answer(arrival);
}

// Answers the step whose bytes are in, then every following step that waits for none.
void ScriptedPeer::Answer(TimePoint from)
{
    do {
        const Step& step = steps_[next_++];
        TimePoint at = from + step.delay;
        for (std::uint8_t b : step.reply)
            at = line_.Send(b, at);
        replyEnds.push_back(at);
        // A following step that waits for nothing counts its delay from the end of this reply.
        from = at;
    } while (next_ < steps_.size() && steps_[next_].expect == 0);
}
