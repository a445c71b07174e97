// The chip's time: every byte costs its wire time at the host's rate, and programming and erasing
// cost what the settings say. On the in-memory line these hold to the nanosecond; behind a
// pseudo-terminal the chip's thread keeps them as lower bounds (it can only be late).
#include "chip_fixture.h"
#include "vchip/memory/memory_chip.h"

using namespace std::chrono_literals;

namespace {

// A link on the model's in-memory line, synchronised.
struct OnMemory {
    explicit OnMemory(unsigned rate, const vchip::Settings& settings = {}) : chip(settings)
    {
        EXPECT_TRUE(chip.Open(rate));
        link.UseLine(&chip.Line());
        EXPECT_TRUE(link.Sync());
    }
    template <typename F>
    std::chrono::nanoseconds Timed(F step)
    {
        const auto start = chip.Now();
        EXPECT_TRUE(step());
        return chip.Now() - start;
    }
    vchip::MemoryChip chip;
    IspLink link;
};

// Command, address and count frames with their ACKs, then the ACK and 256 data bytes.
constexpr int kReadBytes = 2 + 1 + 5 + 1 + 2 + 1 + 256;
// Command and address frames with their ACKs, the data frame and its ACK.
constexpr int kWriteBytes = 2 + 1 + 5 + 1 + 258 + 1;

}  // namespace

TEST(Timing, EveryByteCostsItsWireTimeAtTheHostsRate)
{
    for (unsigned rate : {9600u, 57600u, 460800u, 921600u, 2000000u}) {
        SCOPED_TRACE(rate);
        OnMemory t(rate);
        EXPECT_EQ(t.chip.CurrentRate(), rate);
        const auto byte = vchip::ByteTime(rate);
        t.chip.LoadFlash(Pattern(256, 2));
        std::uint8_t dest[256];
        EXPECT_EQ(t.Timed([&] { return t.link.ReadMemory(0x08000000, 256, dest); }),
                  kReadBytes * byte);
        Bytes block = Pattern(256, 4);
        EXPECT_EQ(t.Timed([&] { return t.link.WriteMemory(0x08000100, 256, block.data()); }),
                  kWriteBytes * byte + t.chip.CurrentTimings().ProgramTime(256));
    }
}

TEST(Timing, ProgrammingAndErasingTakeTheirSetTimes)
{
    vchip::Settings s;
    s.timings.programPerBlock = 80ms;  // inside the host's 100 ms acknowledgement window
    s.timings.massErase = 25s;
    s.timings.pageErase = 40ms;
    OnMemory t(460800, s);
    EXPECT_EQ(t.chip.CurrentTimings().massErase, 25s);
    const auto byte = vchip::ByteTime(460800);

    Bytes block = Pattern(256, 1);
    EXPECT_EQ(t.Timed([&] { return t.link.WriteMemory(0x08000000, 256, block.data()); }),
              80ms + kWriteBytes * byte);
    // Prorated: a quarter block costs a quarter of the time.
    EXPECT_EQ(t.Timed([&] { return t.link.WriteMemory(0x08000400, 64, block.data()); }),
              20ms + (kWriteBytes - 192) * byte);
    EXPECT_EQ(t.Timed([&] { return t.link.MassErase(); }), 25s + (2 + 1 + 3 + 1) * byte);

    // Three pages by number, from raw frames: IspLink sends only the mass erase.
    LinkTransport& line = t.chip.Line();
    const Bytes head = {0x44, 0xBB};
    const Bytes list = {0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x02};
    std::uint8_t reply[300];
    EXPECT_EQ(t.Timed([&] {
        return line.Write(head.data(), head.size()) && line.ReadUntilAck(reply, kAck, kNack) &&
               line.Write(list.data(), list.size()) &&
               line.ReadUntilAck(reply, kAck, kNack, 1000ms);
    }),
              3 * 40ms + (2 + 1 + 9 + 1) * byte);
}

TEST(Timing, BehindAPseudoTerminalTheChipIsNeverEarly)
{
    vchip::Settings s;
    s.timings.programPerBlock = 80ms;
    s.timings.massErase = 250ms;
    vchip::VirtualChip chip(s);
    chip.LoadFlash(Pattern(256, 2));
    SerialPort serial;
    IspLink link{serial};
    ASSERT_TRUE(serial.Open(chip.SlavePath(), "9600"));
    EXPECT_EQ(chip.CurrentRate(), 9600u);
    ASSERT_TRUE(link.Sync());
    const auto byte = vchip::ByteTime(9600);
    auto timed = [](auto step) {
        auto start = Clock::now();
        EXPECT_TRUE(step());
        return Clock::now() - start;
    };
    std::uint8_t dest[256];
    EXPECT_GE(timed([&] { return link.ReadMemory(0x08000000, 256, dest); }), kReadBytes * byte);
    Bytes block = Pattern(256, 4);
    EXPECT_GE(timed([&] { return link.WriteMemory(0x08000100, 256, block.data()); }),
              80ms + kWriteBytes * byte);
    EXPECT_GE(timed([&] { return link.MassErase(); }), 250ms);
}

// A chip line's erase time behind the pseudo-terminal: a 16 KiB sector at a tenth of its time.
TEST(Timing, BehindAPseudoTerminalALineEraseTakesItsUnitsTime)
{
    vchip::Settings s = vchip::LineSettings(0x413);
    s.timings.eraseScale = 0.1;
    vchip::VirtualChip chip(s);
    const Bytes image = Pattern(0x8000, 2);
    chip.LoadFlash(image);
    SerialPort serial;
    ASSERT_TRUE(serial.Open(chip.SlavePath(), "115200"));
    IspLink link{serial};
    ASSERT_TRUE(link.Sync());
    LinkTransport& line = serial;
    const Bytes head = {0x44, 0xBB};
    const Bytes sector0 = {0x00, 0x00, 0x00, 0x00, 0x00};
    std::uint8_t reply[300];
    const auto start = Clock::now();
    EXPECT_TRUE(line.Write(head.data(), head.size()) && line.ReadUntilAck(reply, kAck, kNack) &&
                line.Write(sector0.data(), sector0.size()) &&
                line.ReadUntilAck(reply, kAck, kNack, 5000ms));
    EXPECT_GE(Clock::now() - start, vchip::UnitEraseTime(16 * 1024) / 10);
    EXPECT_EQ(chip.ReadFlash(0, 0x4000), Bytes(0x4000, 0xFF));
    EXPECT_EQ(chip.ReadFlash(0x4000, 0x4000), Bytes(image.begin() + 0x4000, image.end()));
}
