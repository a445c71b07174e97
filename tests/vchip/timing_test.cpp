// The chip's time: every byte costs its wire time at the host's rate, and programming and erasing
// cost what the settings say. Lower bounds are the model's promise; the upper bounds are loose and
// only catch a chip that keeps another rate than the host's.
#include "chip_fixture.h"

using namespace std::chrono_literals;

namespace {

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double WireSeconds(std::size_t bytes, unsigned rate)
{
    return double(bytes) * 11.0 / rate;
}

}  // namespace

TEST(Timing, EveryByteCostsItsWireTimeAtTheHostsRate)
{
    for (unsigned rate : {9600u, 57600u}) {
        SCOPED_TRACE(rate);
        vchip::VirtualChip chip;
        chip.LoadFlash(Pattern(256, 2));
        IspLink link;
        RecordingOwner owner;
        ASSERT_TRUE(link.port.Open(chip.SlavePath(), std::to_string(rate), &owner));
        EXPECT_EQ(chip.CurrentRate(), rate);
        ASSERT_TRUE(link.Sync());

        std::uint8_t dest[256];
        auto start = Clock::now();
        ASSERT_TRUE(link.ReadMemory(0x08000000, 256, dest));
        double took = Seconds(Clock::now() - start);
        // Command, address and count frames with their ACKs, then the ACK and 256 data bytes.
        double wire = WireSeconds(2 + 1 + 5 + 1 + 2 + 1 + 256, rate);
        EXPECT_GE(took, wire);
        EXPECT_LT(took, wire * 1.5 + 0.05);

        Bytes block = Pattern(256, 4);
        start = Clock::now();
        ASSERT_TRUE(link.WriteMemory(0x08000100, 256, block.data()));
        took = Seconds(Clock::now() - start);
        double limit = WireSeconds(2 + 1 + 5 + 1 + 258 + 1, rate) + 0.006;
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit * 1.5 + 0.05);
    }
}

TEST(Timing, ProgrammingAndErasingTakeTheirSetTimes)
{
    vchip::Settings s;
    s.timings.programPerBlock = 80ms;  // inside the host's 100 ms acknowledgement window
    s.timings.massErase = 250ms;
    s.timings.pageErase = 40ms;
    vchip::VirtualChip chip(s);
    IspLink link;
    RecordingOwner owner;
    ASSERT_TRUE(link.port.Open(chip.SlavePath(), "460800", &owner));
    ASSERT_TRUE(link.Sync());
    EXPECT_EQ(chip.CurrentTimings().massErase, 250ms);

    auto timed = [](auto step) {
        auto start = Clock::now();
        EXPECT_TRUE(step());
        return Clock::now() - start;
    };
    Bytes block = Pattern(256, 1);
    auto full = timed([&] { return link.WriteMemory(0x08000000, 256, block.data()); });
    EXPECT_GE(full, 80ms);
    // Prorated: a quarter block costs a quarter of the time.
    auto quarter = timed([&] { return link.WriteMemory(0x08000400, 64, block.data()); });
    EXPECT_GE(quarter, 20ms);
    EXPECT_LT(quarter, 80ms);
    auto erase = timed([&] { return link.MassErase(); });
    EXPECT_GE(erase, 250ms);

    auto pages = timed([&] {
        const Bytes head = {0x44, 0xBB};
        const Bytes list = {0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x02};
        std::uint8_t reply[300];
        return link.port.Write(head.data(), head.size()) && link.port.ReadUntilAck(reply) &&
               link.port.Write(list.data(), list.size()) &&
               link.port.ReadUntilAck(reply, std::chrono::milliseconds(1000));
    });
    EXPECT_GE(pages, 120ms);
}
