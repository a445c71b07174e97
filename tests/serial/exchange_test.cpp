// The exchange that every line shares (the acknowledgement wait, the quiet line after a failed
// exchange, the reset sequences), on an in-memory line where every moment is exact.
#include <gtest/gtest.h>

#include "protocol/protocol.h"  // the acknowledgement bytes
#include "serial/serial.h"
#include "support/scripted_peer.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned kRate = 115200;
const auto kByte = vchip::ByteTime(kRate);
const std::uint8_t kCommand[2] = {0x11, 0xEE};

struct Exchange : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(line.Open(kRate)); }
    vchip::MemoryLine line;
    std::uint8_t buf[300] = {};
};

// Records the line changes that reach the far end, with their moments.
struct LineWatcher : vchip::MemoryLine::End {
    explicit LineWatcher(vchip::MemoryLine& l) : line(l) { line.Attach(this); }
    ~LineWatcher() override { line.Attach(nullptr); }
    void Receive(std::uint8_t, TimePoint) override {}
    void LineChange(int code, TimePoint when) override { changes.push_back({code, when}); }
    vchip::MemoryLine& line;
    std::vector<std::pair<int, TimePoint>> changes;
};

}  // namespace

TEST_F(Exchange, TheAckWaitEndsTheMomentTheAckArrives)
{
    ScriptedPeer chip(line, {{2, {0x79, 0x0B, 0x31}}});
    ASSERT_TRUE(line.Write(kCommand, 2));
    EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), 1u);
    EXPECT_EQ(buf[0], 0x79);
    EXPECT_EQ(line.Now(), chip.frameEnds[0] + kByte);
}

TEST_F(Exchange, BytesBehindTheAckInTheSameReadAreCounted)
{
    ScriptedPeer chip(line, {{2, {0x79, 0x0B, 0x31}}});
    ASSERT_TRUE(line.Write(kCommand, 2));
    line.Elapse(5ms);  // all three are in before the wait begins
    const auto before = line.Now();
    ASSERT_EQ(line.ReadUntilAck(buf, kAck, kNack), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x79, 0x0B, 0x31}));
    EXPECT_EQ(line.Now(), before);
}

TEST_F(Exchange, ANackEndsTheWaitAtOnceAndSilenceAfterTheWindow)
{
    {
        ScriptedPeer chip(line, {{2, {0x1F}}});
        ASSERT_TRUE(line.Write(kCommand, 2));
        EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), 0u);
        EXPECT_TRUE(line.LastAckWasNack());
        EXPECT_EQ(line.Now(), chip.replyEnds[0]);
    }
    line.Elapse(1s);
    {
        ScriptedPeer chip(line, {{2, {}}});
        ASSERT_TRUE(line.Write(kCommand, 2));
        const auto written = line.Now();
        EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), 0u);
        EXPECT_FALSE(line.LastAckWasNack());
        // Never shorter than the window after the frame and its acknowledgement have crossed.
        EXPECT_EQ(line.Now() - written, LinkTransport::kAckWindow + WireTime(3, kRate));
    }
}

TEST_F(Exchange, AnAckJustInsideTheWindowIsTakenAndOneJustPastIsMissed)
{
    // The frame's two bytes and the ACK's own byte cross the wire inside the window too.
    const auto last = LinkTransport::kAckWindow + WireTime(3, kRate) - 3 * kByte;
    for (auto delay : {std::chrono::nanoseconds(last), last + 1ns}) {
        const bool inside = delay == last;
        SCOPED_TRACE(inside ? "inside" : "past");
        struct LateAck : vchip::MemoryLine::End {
            LateAck(vchip::MemoryLine& l, std::chrono::nanoseconds d) : line(l), delay(d)
            {
                line.Attach(this);
            }
            ~LateAck() override { line.Attach(nullptr); }
            void Receive(std::uint8_t, TimePoint arrival) override
            {
                if (++got == 2)
                    line.Send(0x79, arrival + delay);
            }
            vchip::MemoryLine& line;
            std::chrono::nanoseconds delay;
            int got = 0;
        } chip(line, delay);
        ASSERT_TRUE(line.Write(kCommand, 2));
        EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), inside ? 1u : 0u);
        line.Elapse(1s);
    }
}

TEST_F(Exchange, AReadThatDoesNotBeginWithAnAckIsDroppedAndTheWaitGoesOn)
{
    ScriptedPeer chip(line, {{2, {0x55}}, {0, {0x79, 0x01, 0x04, 0x40, 0x79}, 2ms}});
    ASSERT_TRUE(line.Write(kCommand, 2));
    ASSERT_EQ(line.ReadUntilAck(buf, kAck, kNack), 1u);
    EXPECT_EQ(buf[0], 0x79);
    EXPECT_EQ(line.Now(), chip.replyEnds[1] - 4 * kByte);
}

TEST_F(Exchange, AfterAFailedExchangeALateByteIsNotTakenForTheNextAnswer)
{
    // The first command's ACK comes a millisecond after its window; the second command's answer
    // comes 5 ms after its frame, later than that stray ACK would have been taken.
    const auto late = LinkTransport::kAckWindow + 1ms;
    ScriptedPeer chip(line, {{2, {0x79}, late}, {2, {0x79}, 5ms}});
    ASSERT_TRUE(line.Write(kCommand, 2));
    EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), 0u);
    ASSERT_TRUE(line.Write(kCommand, 2));
    EXPECT_EQ(line.ReadUntilAck(buf, kAck, kNack), 1u);
    EXPECT_EQ(line.Now(), chip.replyEnds[1]) << "the answer is the second command's";
    // The second frame went out once the line had been quiet since the stray ACK.
    ASSERT_EQ(chip.frameEnds.size(), 2u);
    EXPECT_EQ(chip.frameEnds[1], chip.replyEnds[0] + LinkTransport::kQuietGap + 2 * kByte);
}

TEST_F(Exchange, AStreamThatNeverPausesHoldsTheNextCommandOneSecondAtMost)
{
    // A far end that answers every byte it gets with a byte, and then keeps talking.
    struct Chatter : vchip::MemoryLine::End {
        explicit Chatter(vchip::MemoryLine& l) : line(l) { line.Attach(this); }
        ~Chatter() override { line.Attach(nullptr); }
        void Receive(std::uint8_t, TimePoint) override {}
        std::optional<TimePoint> NextTimer() const override { return next; }
        void Advance(TimePoint now) override { next = line.Send(0x55, now); }
        vchip::MemoryLine& line;
        std::optional<TimePoint> next;
    } chip(line);
    line.Change([&](vchip::MemoryLine::TimePoint now) { chip.next = now; });
    line.MarkExchangeFailed();
    const auto start = line.Now();
    ASSERT_TRUE(line.Write(kCommand, 2));
    const auto held = line.Now() - start;
    EXPECT_GE(held, LinkTransport::kQuietGiveUp);
    EXPECT_LT(held, LinkTransport::kQuietGiveUp + kByte);
    chip.next.reset();
}

TEST_F(Exchange, ResetSequencesKeepTheirGapsOnTheLinesClock)
{
    LineWatcher chip(line);
    EXPECT_EQ(line.ApplyResetMode(DtrLowResetRtsLowBoot), 1);
    ASSERT_EQ(chip.changes.size(), 4u);
    const int want[] = {CLRRTS, CLRDTR, SETDTR, SETRTS};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chip.changes[i].first, want[i]);
        if (i > 0) {
            EXPECT_EQ(chip.changes[i].second - chip.changes[i - 1].second,
                      LinkTransport::kLineDelay);
        }
    }
    line.Close();
    chip.changes.clear();
    const auto start = line.Now();
    EXPECT_EQ(line.ApplyResetMode(DtrLowResetRtsLowBoot), 0) << "no line call on a closed line";
    EXPECT_TRUE(chip.changes.empty());
    EXPECT_EQ(line.Now() - start, 3 * LinkTransport::kLineDelay) << "the gaps are kept";
}
