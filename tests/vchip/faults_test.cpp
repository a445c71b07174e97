// Faults on request: each kind as the host meets it, and which command or block it picks.
#include "chip_fixture.h"

using namespace std::chrono_literals;
using vchip::Fault;
using vchip::FaultKind;

namespace {

// Arms the simulated chip with faults and drives it through the host's link, checking both what
// the host gets back and how often the fault fired. A fault names a command and, where needed, the
// acknowledgement, reply byte, occurrence or address it acts on. The model counts hits per fault
// id, so a test can tell a fault that fired from one that never matched. After a chip reset the
// link has to synchronise again before other commands work.
constexpr std::uint8_t ACK = 0x79;

using Faults = ChipTest;

Fault MakeFault(FaultKind kind, int command)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    return f;
}

}  // namespace

TEST_F(Faults, EachKindShowsOnTheLine)
{
    Bytes image = Pattern(1024, 3);
    struct Case {
        const char* what;
        Fault fault;
        bool readSucceeds;  // ReadMemory of 256 bytes at 0x08000000
        int differingByte;  // -1: the data read equal the flash
    };
    // Edits its own copy of the fault and returns it, so a table row can stay a single expression.
    auto with = [](Fault f, auto edit) {
        edit(f);
        return f;
    };
    Case cases[] = {
        {"NACK at the command", with(MakeFault(FaultKind::Nack, 0x11), [](Fault& f) { f.ack = 0; }),
         false, -1},
        {"NACK at the count", with(MakeFault(FaultKind::Nack, 0x11), [](Fault& f) { f.ack = 2; }),
         false, -1},
        {"silence from the address on",
         with(MakeFault(FaultKind::Silence, 0x11), [](Fault& f) { f.ack = 1; }), false, -1},
        {"reply cut short",
         with(MakeFault(FaultKind::Truncate, 0x11), [](Fault& f) { f.byteIndex = 3 + 200; }), false,
         -1},
        {"data byte corrupted",
         with(MakeFault(FaultKind::Corrupt, 0x11),
              [](Fault& f) {
                  // Counted from the start of the whole reply: acknowledgements for command,
                  // address and count come first, so index 3 + 17 is data byte 17, the one
                  // differingByte names.
                  f.byteIndex = 3 + 17;
                  f.mask = 0x80;
              }),
         true, 17},
        {"late acknowledgement beyond the window",
         with(MakeFault(FaultKind::LateAck, 0x11),
              [](Fault& f) {
                  f.ack = 1;
                  // The two LateAck rows bracket how long the link waits for an acknowledgement:
                  // 400 ms must fail and 40 ms must pass. A change to the link's timeout has to
                  // stay between them.
                  f.delay = 400ms;
              }),
         false, -1},
        {"late acknowledgement within the window",
         with(MakeFault(FaultKind::LateAck, 0x11),
              [](Fault& f) {
                  f.ack = 1;
                  f.delay = 40ms;
              }),
         true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.LoadFlash(image);
        int id = chip.AddFault(c.fault);
        std::uint8_t dest[256] = {};
        EXPECT_EQ(link.ReadMemory(0x08000000, 256, dest), c.readSucceeds);
        EXPECT_EQ(chip.FaultHits(id), 1);
        if (c.readSucceeds) {
            // With differingByte at -1 no index matches, so the whole block must equal the image;
            // with 17, that byte must differ and its neighbours must not.
            for (std::size_t i = 0; i < 256; ++i)
                EXPECT_EQ(dest[i] != image[i], static_cast<int>(i) == c.differingByte)
                    << "byte " << i;
        }
        // One-shot: after a reset clears whatever the fault left on the line, all is sound.
        chip.PulseReset();
        // The reset put the chip back to waiting for 0x7F, so the read below needs this first.
        ASSERT_TRUE(link.Sync());
        ASSERT_TRUE(link.ReadMemory(0x08000000, 256, dest));
        EXPECT_EQ(Bytes(dest, dest + 256), Bytes(image.begin(), image.begin() + 256));
        EXPECT_EQ(chip.FaultHits(id), 1);
    }
}

TEST_F(Faults, NoiseGoesOutJustBeforeTheAcknowledgement)
{
    Fault f = MakeFault(FaultKind::Noise, vchip::kSyncCommand);
    f.noise = {0x00, 0xA5};
    chip.AddFault(f);
    chip.PulseReset();
    ASSERT_TRUE(chip.WaitFor([&] { return chip.State() == vchip::ChipState::AwaitingSync; }, 5s));
    // The two noise bytes and the acknowledgement arrive as one reply of three, noise first.
    EXPECT_EQ(Send({0x7F}, 3), (Bytes{0x00, 0xA5, ACK}));
}

TEST_F(Faults, AFlippedByteWhileProgrammingIsLeftForVerifyToFind)
{
    Fault f = MakeFault(FaultKind::FlipOnProgram, 0x31);
    // Here the index counts data bytes of the block being programmed, so there is no offset of 3
    // as in the read faults.
    f.byteIndex = 5;
    f.mask = 0x01;
    int id = chip.AddFault(f);
    Bytes data(256, 0x00);
    ASSERT_TRUE(link.WriteMemory(0x08000000, 256, data.data())) << "acknowledged all the same";
    EXPECT_EQ(chip.FaultHits(id), 1);
    std::uint8_t back[256];
    ASSERT_TRUE(link.ReadMemory(0x08000000, 256, back));
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(back[i], i == 5 ? 0x01 : 0x00) << i;
}

TEST_F(Faults, OccurrenceAddressAndPersistencePickTheBlocks)
{
    Bytes block = Pattern(256, 7);
    // Goes on after a refused block, so the vector shows exactly which blocks failed.
    auto writeBlocks = [&](int count) {
        std::vector<bool> ok;
        for (int b = 0; b < count; ++b) {
            ok.push_back(link.WriteMemory(0x08000000 + 256 * static_cast<std::uint32_t>(b), 256,
                                          block.data()));
        }
        return ok;
    };

    Fault third = MakeFault(FaultKind::Nack, 0x31);
    // Counts matching commands from 1: the third write is block 2, at flash offset 512.
    third.occurrence = 3;
    chip.AddFault(third);
    EXPECT_EQ(writeBlocks(5), (std::vector<bool>{true, true, false, true, true}));
    EXPECT_EQ(chip.ReadFlash(512, 256), Bytes(256, 0xFF)) << "a refused block is not written";

    chip.EraseFlash();
    Fault atAddress = MakeFault(FaultKind::Nack, 0x31);
    // Block 1 starts at 0x08000000 + 256, so the address picks it whatever its turn.
    atAddress.address = 0x08000100;
    chip.AddFault(atAddress);
    EXPECT_EQ(writeBlocks(3), (std::vector<bool>{true, false, true}));

    chip.EraseFlash();
    Fault fromSecond = MakeFault(FaultKind::Nack, vchip::kAnyCommand);
    fromSecond.occurrence = 2;
    fromSecond.persistent = true;
    int id = chip.AddFault(fromSecond);
    EXPECT_EQ(writeBlocks(3), (std::vector<bool>{true, false, false}));
    // Blocks 1 and 2 were refused and block 0 passed before the second occurrence, which makes two
    // hits.
    EXPECT_EQ(chip.FaultHits(id), 2);
    chip.RemoveFault(id);
    EXPECT_EQ(writeBlocks(1), (std::vector<bool>{true}));
}

TEST_F(Faults, ThePortVanishesMidReplyAndComesBackElsewhere)
{
    Fault f = MakeFault(FaultKind::Vanish, 0x11);
    f.byteIndex = 3 + 100;
    chip.AddFault(f);
    std::uint8_t dest[256];
    EXPECT_FALSE(link.ReadMemory(0x08000000, 256, dest));
    // A failed read alone does not prove that the port is gone, so this waits for the model to say
    // so.
    ASSERT_TRUE(chip.WaitFor([&] { return !chip.PortPresent(); }, 5s));
    EXPECT_TRUE(chip.SlavePath().empty());
    EXPECT_FALSE(link.Sync());
    EXPECT_TRUE(serial.LineGone());

    std::string after = chip.ComeBack();
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(chip.PortPresent());
    // The old descriptor is dead for good; the host has to open the path that ComeBack returned.
    ASSERT_TRUE(serial.Open(after, "115200"));
    // The chip kept its state through it: still synchronised.
    std::uint8_t reply[300];
    EXPECT_TRUE(link.GetId(reply));

    chip.Vanish();
    EXPECT_FALSE(chip.PortPresent());
    EXPECT_FALSE(link.GetId(reply));
}
