// IspLink against a scripted far end on an in-memory line: the exact frames sent, the replies
// taken, and the waits, to the nanosecond of virtual time.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "support/scripted_peer.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned kRate = 115200;
// Arrival times are worked out in kByte, while the host's windows and cadence are worked out with
// WireTime; keep the two apart when changing an expected time, because the comparisons are exact.
const auto kByte = vchip::ByteTime(kRate);

// Each test gets a new line and link, with virtual time of its own. The link keeps using the line
// it was given, so line is declared first and is destroyed last.
struct Link : ::testing::Test {
    vchip::MemoryLine line;
    IspLink link;
    std::uint8_t reply[65536] = {};
    void SetUp() override
    {
        ASSERT_TRUE(line.Open(kRate));
        link.UseLine(&line);
    }
};

Bytes Ack()
{
    return {0x79};
}

// A link that was given no line, or had it taken away, fails at once as over a vanished port.
TEST(LinkWithoutALine, FailsEveryCommandAsLineGoneAtOnce)
{
    vchip::MemoryLine line;
    ASSERT_TRUE(line.Open(kRate));
    IspLink link;
    // The order matters: the first pass needs a link that has not yet seen UseLine, and the second
    // pass attaches the line and takes it away on that same link.
    for (const bool hadLine : {false, true}) {
        SCOPED_TRACE(hadLine ? "line taken away" : "never given one");
        if (hadLine) {
            link.UseLine(&line);
            link.UseLine(nullptr);
        }
        // With no line attached there is no virtual clock to read, so real time shows that neither
        // command sat out its waits.
        const auto start = std::chrono::steady_clock::now();
        std::uint8_t dest[257];
        EXPECT_FALSE(link.Sync());
        EXPECT_EQ(link.lastFailure.kind, LinkError::LineGone);
        EXPECT_FALSE(link.ReadMemory(0x08000000, 16, dest));
        EXPECT_EQ(link.lastFailure.kind, LinkError::LineGone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}
// A full Get reply: ACK, the count 0x0B, then 11 + 1 = 12 bytes (the version 0x31 and eleven
// command codes) and the closing ACK, 15 bytes together.
Bytes Get15()
{
    return {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21,
            0x31, 0x44, 0x63, 0x73, 0x82, 0x92, 0x79};
}

// The 14 bytes after the first ACK, for replies that arrive in two pieces.
Bytes GetTail()
{
    Bytes all = Get15();
    return Bytes(all.begin() + 1, all.end());
}

}  // namespace

// Each case scripts one step per expected attempt, and only the last one may carry an answer. Sync
// bytes sent beyond the script land in chip.extra, which shows whether the link stopped or carried
// on.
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
    // Attempts keep their cadence, so ten of them cover a boot loader that starts ~200 ms late.
    const auto cadence = IspLink::kSyncCadence + WireTime(2, kRate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        // A silent case (0) scripts all ten attempts. The garbage case scripts one, so its other
        // nine sync bytes are expected in chip.extra.
        int attempts = c.answerOn ? c.answerOn : IspLink::kSyncAttempts;
        for (int i = 1; i <= attempts; ++i)
            steps.push_back({1, i == c.answerOn ? c.answer : Bytes{}});
        ScriptedPeer chip(line, steps);
        const auto start = line.Now();
        EXPECT_EQ(link.Sync(), c.result);
        ASSERT_EQ(chip.received.size(), static_cast<std::size_t>(attempts));
        for (auto& frame : chip.received)
            EXPECT_EQ(frame, Bytes{0x7F});
        // Starts at 1 because each gap needs a predecessor; cases answered on the first attempt
        // have no gap to check.
        for (std::size_t i = 1; i < chip.frameEnds.size(); ++i)
            EXPECT_EQ(chip.frameEnds[i] - chip.frameEnds[i - 1], cadence) << "attempt " << i + 1;
        // No sync byte after the answer; a refused sync goes on to ten attempts.
        EXPECT_EQ(chip.extra, c.result ? Bytes{} : Bytes(std::size_t(10 - attempts), 0x7F));
        // The last attempt keeps its full slot too, so silence costs ten cadences and not nine
        // pauses between ten bytes.
        if (c.answerOn == 0) {
            EXPECT_EQ(line.Now() - start, 10 * cadence);
        }
        line.Elapse(1s);  // the next case starts on a quiet line
    }
}

TEST_F(Link, AnAdapterPulledBetweenSyncAttemptsEndsTheSyncAtOnce)
{
    // Silent to the first sync byte, then gone during the pause before the second.
    struct Unplugged : vchip::MemoryLine::End {
        explicit Unplugged(vchip::MemoryLine& l) : line(l) { line.Attach(this); }
        ~Unplugged() override { line.Attach(nullptr); }
        void Receive(std::uint8_t, TimePoint arrival) override
        {
            // Counted from the arrival of the sync byte, so the line goes away while the link is
            // waiting and not while it is writing.
            gone = arrival + 15ms;
            line.VanishAt(gone);
        }
        vchip::MemoryLine& line;
        TimePoint gone{};
    } chip(line);
    EXPECT_FALSE(link.Sync());
    EXPECT_EQ(link.lastFailure.kind, LinkError::LineGone);
    // Virtual time stands exactly at the moment the line vanished, so neither the rest of the
    // pause nor another attempt was waited out.
    EXPECT_EQ(line.Now(), chip.gone);
}

TEST_F(Link, IdentificationRepliesAreCollectedToTheirFixedLength)
{
    struct Case {
        const char* name;
        // The three commands share one signature, so a member pointer lets a single loop drive
        // them all.
        bool (IspLink::*command)(std::uint8_t*);
        Bytes frame;
        // The first piece answers the two command bytes and later pieces follow by themselves. Get
        // needs 15 bytes in all, so the 12-byte listing fails even though it ends in 0x79; Get
        // Version and Get ID need 5.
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
        // A step that waits for 0 bytes sends without further input from the host; the 5 ms pause
        // forces the link to collect the reply over more than one read.
        for (std::size_t i = 1; i < c.pieces.size(); ++i)
            steps.push_back({0, c.pieces[i], 5ms});
        ScriptedPeer chip(line, steps);
        EXPECT_EQ((link.*c.command)(reply), c.result);
        ASSERT_FALSE(chip.received.empty());
        EXPECT_EQ(chip.received[0], c.frame);
        if (c.result) {
            EXPECT_EQ(reply[0], 0x79);
        }
        line.Elapse(1s);
    }
    // The read-protection bytes reach the caller.
    ScriptedPeer chip(line, {{2, {0x79, 0x31, 0x01, 0x01, 0x79}}});
    // The reply keeps its leading ACK at index 0 and the version at 1, which puts the two
    // protection bytes at 2 and 3.
    ASSERT_TRUE(link.GetVersion(reply));
    EXPECT_EQ(reply[2], 0x01);
    EXPECT_EQ(reply[3], 0x01);
}

TEST_F(Link, ReadMemorySendsItsFramesAndCopiesExactlyTheData)
{
    Bytes data(256);
    for (std::size_t i = 0; i < 256; ++i)
        data[i] = static_cast<std::uint8_t>(255 - i);
    Bytes answer = Ack();
    answer.insert(answer.end(), data.begin(), data.end());
    ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}, {2, answer}});
    std::uint8_t dest[300] = {};
    ASSERT_TRUE(link.ReadMemory(0x1FFFF800, 256, dest));
    ASSERT_EQ(chip.received.size(), 3u);
    EXPECT_EQ(chip.received[0], (Bytes{0x11, 0xEE}));
    EXPECT_EQ(chip.received[1], (Bytes{0x1F, 0xFF, 0xF8, 0x00, 0x18}));
    EXPECT_EQ(chip.received[2], (Bytes{0xFF, 0x00}));
    EXPECT_EQ(Bytes(dest, dest + 256), data);
    EXPECT_EQ(line.Now(), chip.replyEnds.back()) << "done the moment the last byte came";
}

TEST_F(Link, ReadMemoryOfOneByteAndAShortReply)
{
    {
        ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}, {2, {0x79, 0xA5}}});
        std::uint8_t dest[4] = {};
        ASSERT_TRUE(link.ReadMemory(0x08000000, 1, dest));
        EXPECT_EQ(chip.received[2], (Bytes{0x00, 0xFF}));
        EXPECT_EQ(dest[0], 0xA5);
        // The zero set beforehand is still there, so a count of 1 copied one byte and nothing
        // after it.
        EXPECT_EQ(dest[1], 0x00);
    }
    {
        Bytes answer = Ack();
        answer.insert(answer.end(), 100, 0x42);
        ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}, {2, answer}});
        std::uint8_t dest[300];
        // The filler differs from the 0x42 sent as data, so a partial copy would be visible.
        std::fill(std::begin(dest), std::end(dest), 0xEE);
        EXPECT_FALSE(link.ReadMemory(0x08000000, 256, dest));
        EXPECT_EQ(link.lastFailure.kind, LinkError::ShortReply);
        // The count includes the ACK: 1 + 100 of the 257 bytes expected.
        EXPECT_EQ(link.lastFailure.received, 101u);
        // The reply window runs from the acknowledgement, with the wire time of all 256 bytes.
        const auto ackCame = chip.replyEnds[2] - 100 * kByte;
        // The missing bytes do not shorten the wait: the window allows for all 256 data bytes
        // although only 100 came.
        EXPECT_EQ(line.Now() - ackCame, IspLink::kReplyWindow + WireTime(256, kRate));
        EXPECT_EQ(dest[1], 0xEE);  // no partial data copied
    }
}

TEST_F(Link, WriteMemoryAndGoSendTheirFrames)
{
    Bytes data(256, 0x5A);
    {
        // The data frame is 258 bytes: the count byte, 256 data bytes and the checksum.
        ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}, {258, Ack()}});
        ASSERT_TRUE(link.WriteMemory(0x08000100, 256, data.data()));
        EXPECT_EQ(chip.received[0], (Bytes{0x31, 0xCE}));
        EXPECT_EQ(chip.received[1], (Bytes{0x08, 0x00, 0x01, 0x00, 0x09}));
        EXPECT_EQ(chip.received[2], DataFrame(data.data(), 256));
    }
    {
        // Go is complete after the address is acknowledged; there is no third frame.
        ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}});
        ASSERT_TRUE(link.GoTo(0x08000200));
        EXPECT_EQ(chip.received[0], (Bytes{0x21, 0xDE}));
        EXPECT_EQ(chip.received[1], (Bytes{0x08, 0x00, 0x02, 0x00, 0x0A}));
    }
    {
        ScriptedPeer chip(line, {{2, Ack()}, {5, Ack()}, {258, {0x1F}}});
        EXPECT_FALSE(link.WriteMemory(0x08000000, 256, data.data()));
        EXPECT_EQ(link.lastFailure.kind, LinkError::Nack);
        // Frames are numbered from 0, so 2 is the data frame, after the command and the address.
        EXPECT_EQ(link.lastFailure.frame, 2);
    }
}

TEST_F(Link, MassEraseWaitsOutItsWholeWindowButNotARefusal)
{
    // The times in the table sit on either side of 30 s, so a different default has to stop the
    // test here before the cases lose their meaning.
    ASSERT_EQ(link.slowAckWindow, 30s);
    struct Case {
        const char* name;
        Bytes answer;
        // Runs from the end of the 3-byte erase frame to the start of the answer. Exactly 30 s
        // still succeeds because the window also allows for the wire time of that frame and its
        // ACK, 3 + 1 = 4 bytes.
        std::chrono::milliseconds eraseTime;
        bool result;
    } cases[] = {
        {"an erase far beyond the ordinary window", Ack(), 600ms, true},
        {"an erase that takes the whole window", Ack(), 30s, true},
        {"an erase a millisecond too long", Ack(), 30001ms, false},
        {"refused", {0x1F}, 50ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer chip(line, {{2, Ack()}, {3, c.answer, c.eraseTime}});
        EXPECT_EQ(link.MassErase(), c.result);
        ASSERT_EQ(chip.received.size(), 2u);
        EXPECT_EQ(chip.received[0], (Bytes{0x44, 0xBB}));
        EXPECT_EQ(chip.received[1], (Bytes{0xFF, 0xFF, 0x00}));
        // A refusal fails like a timeout but must end the wait as soon as it arrives, so it is
        // timed with the successes.
        if (c.result || c.answer == Bytes{0x1F}) {
            EXPECT_EQ(line.Now(), chip.replyEnds[1]) << "taken the moment it came";
        } else {
            // The frame was written the moment the first ACK came.
            EXPECT_EQ(line.Now() - chip.replyEnds[0], 30s + WireTime(4, kRate));
        }
        // In the overlong case the ACK is still on its way when MassErase gives up; this lets it
        // arrive before the next case begins.
        line.Elapse(1s);
    }
}

// One two-byte frame goes out and two ACKs must come back, either together or far apart. An ACK
// that arrives in the same read as the first must therefore still count as the second.
TEST_F(Link, UnprotectNeedsBothAcknowledgements)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool result;
        LinkError kind;
        // Only one frame is sent here, so the number tells which acknowledgement failed: 0 for the
        // first, 1 for the second.
        int frame;
    } cases[] = {
        {"both at once", {{2, {0x79, 0x79}}}, true, LinkError::None, 0},
        {"second after the option bytes are rewritten",
         {{2, Ack()}, {0, Ack(), 300ms}},
         true,
         LinkError::None,
         0},
        {"second refused", {{2, Ack()}, {0, {0x1F}, 10ms}}, false, LinkError::Nack, 1},
        {"second never comes", {{2, Ack()}}, false, LinkError::ShortReply, 1},
        {"first refused", {{2, {0x1F}}}, false, LinkError::Nack, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer chip(line, c.steps);
        EXPECT_EQ(link.Unprotect(0x73, 0x8C), c.result);
        EXPECT_EQ(chip.received[0], (Bytes{0x73, 0x8C}));
        EXPECT_EQ(link.lastFailure.kind, c.kind);
        EXPECT_EQ(link.lastFailure.frame, c.frame);
        line.Elapse(1s);
    }
}

// Twenty exchanges run back to back from one script, so even a tiny pause in each would add up and
// break the exact total of 20 * 7 = 140 byte times.
TEST_F(Link, ACleanExchangeWastesNoTime)
{
    std::vector<Step> steps;
    for (int i = 0; i < 20; ++i)
        steps.push_back({2, {0x79, 0x31, 0x00, 0x00, 0x79}});
    ScriptedPeer chip(line, steps);
    const auto start = line.Now();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(link.GetVersion(reply));
    // Two bytes out and five back, each exchange: the wire time and not a nanosecond more.
    EXPECT_EQ(line.Now() - start, 20 * 7 * kByte);
}
