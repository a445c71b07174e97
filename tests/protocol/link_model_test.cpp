// IspLink against the boot-loader model on an in-memory line: synchronising twice without a
// reset, slow acknowledgements taken the moment they come, and windows exactly as long as the
// protocol allows, on virtual time.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/protocol.h"
#include "vchip/memory/memory_chip.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned kRate = 115200;
const auto kByte = vchip::ByteTime(kRate);

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = std::uint8_t(i * 29 + seed);
    return b;
}

struct LinkOnChip {
    explicit LinkOnChip(const vchip::Settings& settings = {}) : chip(settings)
    {
        EXPECT_TRUE(chip.Open(kRate));
        link.UseLine(&chip.Line());
    }
    vchip::MemoryChip chip;
    IspLink link;
};

}  // namespace

TEST(SyncAgain, ASecondSyncWithoutResetSucceedsWhateverTheChipAnswers)
{
    for (bool ackRepeated : {false, true}) {
        SCOPED_TRACE(ackRepeated ? "chip answers ACK" : "chip reads it as a command");
        vchip::Settings s;
        s.ackRepeatedSync = ackRepeated;
        LinkOnChip t(s);
        ASSERT_TRUE(t.link.Sync());
        ASSERT_TRUE(t.link.Sync());
        ASSERT_TRUE(t.link.Sync());
        // Only the chip that answers ACK counted the later ones as synchronisations.
        EXPECT_EQ(t.chip.SyncCount(), ackRepeated ? 3 : 1);
        std::uint8_t reply[300];
        ASSERT_TRUE(t.link.GetId(reply)) << "the chip is left ready for a command";
        Bytes block = Pattern(256, 1);
        EXPECT_TRUE(t.link.WriteMemory(0x08000000, 256, block.data()));
    }
}

// The sync answer comes so late that it crosses the next sync byte on the wire: the host takes it
// as that byte's answer, while the chip reads that byte as the start of a command (or, acking
// repeated syncs, answers it once more). The command after the sync must still go through. The
// late answer can also cross the first byte of the next Sync call, as a session's retries make.
TEST(SyncAgain, ALateAnswerToAnEarlierSyncLeavesTheChipReadyForTheNextCommand)
{
    const auto cadence = IspLink::kSyncCadence + WireTime(2, kRate);
    struct Case {
        const char* what;
        int crossedAttempt;  // the answer crosses the sync byte that starts after this many
        int syncCalls;
    } cases[] = {
        {"crosses the second sync byte", 1, 1},
        {"crosses the fourth sync byte", 3, 1},
        {"crosses the first sync byte of the next call", IspLink::kSyncAttempts, 2},
    };
    for (const Case& c : cases) {
        for (bool ackRepeated : {false, true}) {
            // Around the moment the next sync byte goes out, so that one of the delays crosses it.
            for (auto late = c.crossedAttempt * cadence - 400us;
                 late <= c.crossedAttempt * cadence + 200us; late += 10us) {
                SCOPED_TRACE(std::string(c.what) + (ackRepeated ? ", chip acks it" : "") +
                             ", late by " + std::to_string(late.count()) + " us");
                vchip::Settings s;
                s.ackRepeatedSync = ackRepeated;
                LinkOnChip t(s);
                vchip::Fault f;
                f.kind = vchip::FaultKind::LateAck;
                f.command = vchip::kSyncCommand;
                f.ack = 0;
                f.delay = late;
                t.chip.AddFault(f);
                bool synced = false;
                for (int call = 0; call < c.syncCalls && !synced; ++call)
                    synced = t.link.Sync();
                ASSERT_TRUE(synced);
                std::uint8_t reply[300] = {};
                ASSERT_TRUE(t.link.GetId(reply)) << int(t.link.lastFailure.kind);
                EXPECT_EQ(Bytes(reply, reply + 5), (Bytes{0x79, 0x01, 0x04, 0x40, 0x79}));
                EXPECT_TRUE(t.link.ReadMemory(0x08000000, 16, reply)) << "and it stays in step";
            }
        }
    }
}

TEST(SyncAgain, AStrayZeroBeforeTheAnswerIsSkipped)
{
    LinkOnChip t;
    vchip::Fault noise;
    noise.kind = vchip::FaultKind::Noise;
    noise.command = vchip::kSyncCommand;
    noise.noise = {0x00};
    int id = t.chip.AddFault(noise);
    EXPECT_TRUE(t.link.SyncOnce());
    EXPECT_EQ(t.chip.FaultHits(id), 1);
    EXPECT_EQ(t.chip.SyncCount(), 1);
}

TEST(SlowAcknowledgements, AreWaitedForAndTakenTheMomentTheyCome)
{
    vchip::Settings s;
    s.timings.massErase = 29s;  // nearly the whole window
    s.timings.optionRewrite = 700ms;
    LinkOnChip t(s);
    ASSERT_TRUE(t.link.Sync());
    // The unprotect commands restart the chip, so the next sync needs a second attempt and the
    // command after it first brings the chip's parser into step; Get ID keeps that out of the
    // times measured.
    auto syncAndIdentify = [&t] {
        std::uint8_t reply[300];
        return t.link.Sync() && t.link.GetId(reply);
    };
    struct Case {
        const char* what;
        std::function<bool()> run;
        std::chrono::nanoseconds chipTime;
        int wireBytes;  // both ways
    } cases[] = {
        {"mass erase", [&] { return t.link.MassErase(); }, 29s, 2 + 1 + 3 + 1},
        {"write unprotect", [&] { return t.link.Unprotect(0x73, 0x8C); }, 700ms, 2 + 1 + 1},
        {"readout unprotect", [&] { return t.link.Unprotect(0x92, 0x6D); }, 29700ms, 2 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(syncAndIdentify());
        const auto start = t.chip.Now();
        EXPECT_TRUE(c.run());
        EXPECT_EQ(t.chip.Now() - start, c.chipTime + c.wireBytes * kByte);
    }

    // A refusal is final at once: a write-protected sector stops the mass erase.
    t.chip.SetWriteProtectedSectors(0x0001);
    ASSERT_TRUE(syncAndIdentify());
    const auto start = t.chip.Now();
    EXPECT_FALSE(t.link.MassErase());
    EXPECT_EQ(t.link.lastFailure.kind, LinkError::Nack);
    EXPECT_EQ(t.chip.Now() - start, 7 * kByte);
}

TEST(Windows, AnAnswerJustInsideItsWindowIsTakenAndOneJustPastIsMissed)
{
    struct Case {
        const char* what;
        std::uint8_t command;
        int ack;
        std::chrono::microseconds window;
    } cases[] = {
        {"Read Memory command", 0x11, 0, 100ms},
        {"Read Memory address", 0x11, 1, 100ms},
        {"Read Memory count", 0x11, 2, 100ms},
        {"the closing ACK of Get", 0x00, vchip::kLastAck, 100ms},
    };
    for (const Case& c : cases) {
        for (auto late : {c.window, c.window + 1us}) {
            const bool inside = late == c.window;
            SCOPED_TRACE(std::string(c.what) + (inside ? ", just inside" : ", just past"));
            LinkOnChip t;
            t.chip.LoadFlash(Pattern(256, 3));
            ASSERT_TRUE(t.link.Sync());
            vchip::Fault f;
            f.kind = vchip::FaultKind::LateAck;
            f.command = c.command;
            f.ack = c.ack;
            f.delay = late;
            t.chip.AddFault(f);
            std::uint8_t reply[300] = {};
            if (c.command == 0x11) {
                EXPECT_EQ(t.link.ReadMemory(0x08000000, 256, reply), inside);
                if (inside) {
                    EXPECT_EQ(Bytes(reply, reply + 256), Pattern(256, 3));
                }
            } else {
                EXPECT_EQ(t.link.GetCommands(reply), inside);
                if (inside) {
                    EXPECT_EQ(reply[14], 0x79);
                }
            }
        }
    }
}

// The two erase commands as the chip lines' boot loaders take them: Erase (0x43) with one-byte
// page numbers on a 2.2 boot loader, Extended Erase (0x44) with its bank codes on a two-bank line.
TEST(EraseCommands, EachLineTakesItsOwn)
{
    {
        LinkOnChip t(vchip::LineSettings(0x0410));  // 1 KiB pages, Erase 0x43
        const Bytes before = Pattern(128 * 1024, 3);
        t.chip.LoadFlash(before);
        ASSERT_TRUE(t.link.Sync());
        ASSERT_TRUE(t.link.ErasePagesShort({0, 1, 2}));
        EXPECT_EQ(t.chip.ReadFlash(0, 3 * 1024), Bytes(3 * 1024, 0xFF));
        EXPECT_EQ(t.chip.ReadFlash(3 * 1024, 1024),
                  Bytes(before.begin() + 3 * 1024, before.begin() + 4 * 1024));
        // The other command is not this boot loader's.
        EXPECT_FALSE(t.link.ErasePages({3}));
        EXPECT_EQ(t.link.lastFailure.kind, LinkError::Nack);
        ASSERT_TRUE(t.link.MassErase(CmdErase));
        EXPECT_EQ(t.chip.Flash(), Bytes(128 * 1024, 0xFF));
        // 256 pages and more cannot be carried in one command's count byte.
        EXPECT_FALSE(t.link.ErasePagesShort(std::vector<std::uint8_t>(256)));
        EXPECT_EQ(t.link.lastFailure.kind, LinkError::BadRequest);
    }
    {
        LinkOnChip t(vchip::LineSettings(0x0419));  // two banks of 1 MiB in sectors
        const Bytes before = Pattern(2 * 1024 * 1024, 5);
        t.chip.LoadFlash(before);
        ASSERT_TRUE(t.link.Sync());
        t.link.slowAckWindow = 60s;
        ASSERT_TRUE(t.link.EraseBank(2));
        EXPECT_EQ(t.chip.ReadFlash(0, 1024 * 1024),
                  Bytes(before.begin(), before.begin() + 1024 * 1024));
        EXPECT_EQ(t.chip.ReadFlash(1024 * 1024, 1024 * 1024), Bytes(1024 * 1024, 0xFF));
    }
}
