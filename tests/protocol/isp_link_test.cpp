// IspLink against a scripted far end: the exact frames sent, the replies taken, and the waits.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/protocol.h"
#include "support/pty_pair.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One step of the far end: take `expect` bytes, wait `delay`, answer `reply`.
struct Step {
    std::size_t expect;
    Bytes reply;
    std::chrono::milliseconds delay{0};
};

class ScriptedChip {
public:
    explicit ScriptedChip(PtyPair& pty, std::vector<Step> steps)
        : pty_(pty), steps_(std::move(steps))
    {
        thread_ = std::thread([this] {
            for (const Step& step : steps_) {
                Bytes got = pty_.ReadFromHost(step.expect, 3s);
                if (got.size() < step.expect)
                    return;
                received.push_back(got);
                std::this_thread::sleep_for(step.delay);
                if (!step.reply.empty())
                    pty_.WriteToHost(step.reply);
            }
        });
    }
    ~ScriptedChip() { Join(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Bytes> received;

private:
    PtyPair& pty_;
    std::vector<Step> steps_;
    std::thread thread_;
};

struct Link : ::testing::Test {
    PtyPair pty;
    IspLink link;
    RecordingOwner owner;
    std::uint8_t reply[65536] = {};
    void SetUp() override { ASSERT_TRUE(link.port.Open(pty.slavePath, "115200", &owner)); }
    // Bytes that reach the far end within `within` after the script ended.
    Bytes Extra(std::chrono::milliseconds within) { return pty.ReadFromHost(1, within); }
};

Bytes Ack()
{
    return {0x79};
}
Bytes Get15()
{
    return {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21,
            0x31, 0x44, 0x63, 0x73, 0x82, 0x92, 0x79};
}

Bytes GetTail()
{
    Bytes all = Get15();
    return Bytes(all.begin() + 1, all.end());
}

}  // namespace

TEST_F(Link, SyncStopsAtTheFirstAnswerAndGivesUpAfterTen)
{
    struct Case {
        const char* name;
        int answerOn;  // 1-based attempt that is answered; 0: never
        Bytes answer;
        bool result;
    } cases[] = {
        {"ACK on the fourth", 4, {0x79}, true},
        {"ACK on the tenth", 10, {0x79}, true},
        {"silent line", 0, {}, false},
        {"already synchronised, refuses the repeated 0x7F", 1, {0x1F}, true},
        {"a stray 0x00 in front of the ACK", 1, {0x00, 0x79}, true},
        {"garbage", 1, {0x55}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        int attempts = c.answerOn ? c.answerOn : IspLink::kSyncAttempts;
        for (int i = 1; i <= attempts; ++i)
            steps.push_back({1, i == c.answerOn ? c.answer : Bytes{}});
        ScriptedChip chip(pty, steps);
        auto start = Clock::now();
        EXPECT_EQ(link.Sync(), c.result);
        auto took = Clock::now() - start;
        chip.Join();
        ASSERT_EQ(chip.received.size(), static_cast<std::size_t>(attempts));
        for (auto& frame : chip.received)
            EXPECT_EQ(frame, Bytes{0x7F});
        if (c.result) {
            EXPECT_TRUE(Extra(50ms).empty());  // no further sync byte after the answer
        } else if (c.answerOn == 0) {
            // Ten attempts about 20 ms apart: a boot loader starting ~200 ms late is found.
            EXPECT_GE(took, 190ms);
            EXPECT_LT(took, 1s);
            EXPECT_TRUE(Extra(50ms).empty());
        } else {
            Extra(400ms);  // the remaining attempts of a refused sync
        }
    }
}

TEST_F(Link, IdentificationRepliesAreCollectedToTheirFixedLength)
{
    struct Case {
        const char* name;
        bool (IspLink::*command)(std::uint8_t*);
        Bytes frame;
        std::vector<Bytes> pieces;  // the reply as it arrives
        bool result;
    } cases[] = {
        {"Get in one piece", &IspLink::GetCommands, {0x00, 0xFF}, {Get15()}, true},
        {"Get as 1 + 14", &IspLink::GetCommands, {0x00, 0xFF}, {Ack(), GetTail()}, true},
        {"Get listing fewer commands",
         &IspLink::GetCommands,
         {0x00, 0xFF},
         {{0x79, 0x09, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x79}},
         false},
        {"Get Version, read-protected",
         &IspLink::GetVersion,
         {0x01, 0xFE},
         {{0x79, 0x31, 0x01, 0x01, 0x79}},
         true},
        {"Get Version without its last ACK",
         &IspLink::GetVersion,
         {0x01, 0xFE},
         {{0x79, 0x31, 0x00, 0x00, 0x1F}},
         false},
        {"Get ID", &IspLink::GetId, {0x02, 0xFD}, {{0x79, 0x01, 0x04, 0x40, 0x79}}, true},
        {"Get ID ending wrong",
         &IspLink::GetId,
         {0x02, 0xFD},
         {{0x79, 0x01, 0x04, 0x40, 0x00}},
         false},
        {"refused", &IspLink::GetId, {0x02, 0xFD}, {{0x1F}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps = {{2, c.pieces[0]}};
        for (std::size_t i = 1; i < c.pieces.size(); ++i)
            steps.push_back({0, c.pieces[i], 5ms});
        ScriptedChip chip(pty, steps);
        EXPECT_EQ((link.*c.command)(reply), c.result);
        chip.Join();
        ASSERT_FALSE(chip.received.empty());
        EXPECT_EQ(chip.received[0], c.frame);
        if (c.result) {
            EXPECT_EQ(reply[0], 0x79);
        }
    }
    // The read-protection bytes reach the caller.
    ScriptedChip chip(pty, {{2, {0x79, 0x31, 0x01, 0x01, 0x79}}});
    ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_EQ(reply[2], 0x01);
    EXPECT_EQ(reply[3], 0x01);
}

TEST_F(Link, ReadMemorySendsItsFramesAndCopiesExactlyTheData)
{
    Bytes data(256);
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<std::uint8_t>(255 - i);
    Bytes answer = Ack();
    answer.insert(answer.end(), data.begin(), data.end());
    ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}, {2, answer}});
    std::uint8_t dest[300] = {};
    ASSERT_TRUE(link.ReadMemory(0x1FFFF800, 256, dest));
    chip.Join();
    ASSERT_EQ(chip.received.size(), 3u);
    EXPECT_EQ(chip.received[0], (Bytes{0x11, 0xEE}));
    EXPECT_EQ(chip.received[1], (Bytes{0x1F, 0xFF, 0xF8, 0x00, 0x18}));
    EXPECT_EQ(chip.received[2], (Bytes{0xFF, 0x00}));
    EXPECT_EQ(Bytes(dest, dest + 256), data);
}

TEST_F(Link, ReadMemoryOfOneByteAndAShortReply)
{
    {
        ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}, {2, {0x79, 0xA5}}});
        std::uint8_t dest[4] = {};
        ASSERT_TRUE(link.ReadMemory(0x08000000, 1, dest));
        chip.Join();
        EXPECT_EQ(chip.received[2], (Bytes{0x00, 0xFF}));
        EXPECT_EQ(dest[0], 0xA5);
        EXPECT_EQ(dest[1], 0x00);
    }
    {
        Bytes answer = Ack();
        answer.insert(answer.end(), 100, 0x42);
        ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}, {2, answer}});
        std::uint8_t dest[300];
        std::fill(std::begin(dest), std::end(dest), 0xEE);
        auto start = Clock::now();
        EXPECT_FALSE(link.ReadMemory(0x08000000, 256, dest));
        EXPECT_GE(Clock::now() - start, 100ms);
        EXPECT_EQ(dest[1], 0xEE);  // no partial data copied
    }
}

TEST_F(Link, WriteMemoryAndGoSendTheirFrames)
{
    Bytes data(256, 0x5A);
    {
        ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}, {258, Ack()}});
        ASSERT_TRUE(link.WriteMemory(0x08000100, 256, data.data()));
        chip.Join();
        EXPECT_EQ(chip.received[0], (Bytes{0x31, 0xCE}));
        EXPECT_EQ(chip.received[1], (Bytes{0x08, 0x00, 0x01, 0x00, 0x09}));
        EXPECT_EQ(chip.received[2], DataFrame(data.data(), 256));
    }
    {
        ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}});
        ASSERT_TRUE(link.Go());
        chip.Join();
        EXPECT_EQ(chip.received[0], (Bytes{0x21, 0xDE}));
        EXPECT_EQ(chip.received[1], (Bytes{0x08, 0x00, 0x00, 0x00, 0x08}));
    }
    {
        ScriptedChip chip(pty, {{2, Ack()}, {5, Ack()}, {258, {0x1F}}});
        EXPECT_FALSE(link.WriteMemory(0x08000000, 256, data.data()));
    }
}

TEST_F(Link, MassEraseWaitsForASlowEraseButNotForARefusal)
{
    link.slowAckWindow = 2s;
    {
        // An erase that takes longer than any ordinary acknowledgement window.
        ScriptedChip chip(pty, {{2, Ack()}, {3, Ack(), 600ms}});
        EXPECT_TRUE(link.MassErase());
        chip.Join();
        EXPECT_EQ(chip.received[0], (Bytes{0x44, 0xBB}));
        EXPECT_EQ(chip.received[1], (Bytes{0xFF, 0xFF, 0x00}));
    }
    {
        ScriptedChip chip(pty, {{2, Ack()}, {3, {0x1F}, 50ms}});
        auto start = Clock::now();
        EXPECT_FALSE(link.MassErase());
        EXPECT_LT(Clock::now() - start, 1s);
    }
    {
        ScriptedChip chip(pty, {{2, Ack()}, {3, {}}});
        auto start = Clock::now();
        EXPECT_FALSE(link.MassErase());
        EXPECT_GE(Clock::now() - start, 2s);
    }
}

TEST_F(Link, UnprotectNeedsBothAcknowledgements)
{
    link.slowAckWindow = 1s;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool result;
    } cases[] = {
        {"both at once", {{2, {0x79, 0x79}}}, true},
        {"second after the option bytes are rewritten", {{2, Ack()}, {0, Ack(), 300ms}}, true},
        {"second refused", {{2, Ack()}, {0, {0x1F}, 10ms}}, false},
        {"second never comes", {{2, Ack()}}, false},
        {"first refused", {{2, {0x1F}}}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChip chip(pty, c.steps);
        EXPECT_EQ(link.Unprotect(0x73, 0x8C), c.result);
        chip.Join();
        EXPECT_EQ(chip.received[0], (Bytes{0x73, 0x8C}));
    }
}

TEST_F(Link, ACleanExchangeWastesNoFixedSleep)
{
    // 20 Get Version exchanges: the Windows build's fixed sleeps would need 20 ms each.
    std::vector<Step> steps;
    for (int i = 0; i < 20; ++i)
        steps.push_back({2, {0x79, 0x31, 0x00, 0x00, 0x79}});
    ScriptedChip chip(pty, steps);
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_LT(Clock::now() - start, 200ms);
}
