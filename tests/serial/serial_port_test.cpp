/*
 * Exercises SerialPort on the slave side of a pseudo-terminal while the test plays the device on
 * the master side. Settings are checked from that other side through the Host functions of
 * PtyPair, so a rate or flag counts only when the terminal really has it. The tests go from
 * refused opens through rates and raw mode to reading, writing, hang-up and wire time.
 */
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/protocol.h"  // the acknowledgement bytes
#include "serial/serial.h"
#include "support/pty_pair.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The port is declared after the pair and so is destroyed first, while its device still exists. A
// failed ASSERT in SetUp keeps the test body from running.
struct OpenPort : ::testing::Test {
    PtyPair pty;
    SerialPort port;
    void SetUp() override { ASSERT_TRUE(port.Open(pty.slavePath, "115200")); }
};

}  // namespace

TEST(SerialPortOpen, RefusalsKeepOrCloseThePortAsTheirErrorSays)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath, "115200"));

    using Error = SerialPort::OpenError;
    // The rows depend on their order: the port is opened once before the loop, and the last row is
    // the one that closes it.
    struct Case {
        const char* what;
        std::string name, rate;
        Error error;
        const char* reason;  // found in the reason
        bool staysOpen;
    } cases[] = {
        {"no name", "", "115200", Error::NoPortName, "", true},
        {"no rate", pty.slavePath, "", Error::NoRate, "", true},
        {"no device", "/dev/kelbri-no-such-port", "115200", Error::CannotOpen,
         "no such device: /dev/kelbri-no-such-port", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SerialPort::OpenResult r = port.Open(c.name, c.rate);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(port.isOpen != 0, c.staysOpen);
        const std::uint8_t byte = 0x7F;
        // A real write shows that the handle still works, beyond what the `isOpen` flag claims.
        EXPECT_EQ(port.Write(&byte, 1), c.staysOpen);
    }
}

TEST(SerialPortOpen, APortHeldElsewhereIsRefusedWithTheReason)
{
    PtyPair pty;
    SerialPort first, second;
    ASSERT_TRUE(first.Open(pty.slavePath, "115200"));
    const SerialPort::OpenResult r = second.Open(pty.slavePath, "115200");
    EXPECT_EQ(r.error, SerialPort::OpenError::CannotOpen);
    EXPECT_NE(r.reason.find("busy"), std::string::npos) << r.reason;
    EXPECT_EQ(second.isOpen, 0);

    // Opening the port already held by the same object closes the old handle first.
    EXPECT_TRUE(first.Open(pty.slavePath, "9600"));
    // The new rate proves that the second Open took effect; the port was at 115200 before.
    EXPECT_EQ(pty.HostRate(), 9600u);
}

// Whatever is not a terminal is refused before a byte reaches it: a FIFO's reader sees nothing.
TEST(SerialPortOpen, WhatIsNotATerminalIsRefused)
{
    char folder[] = "/tmp/kelbri-serial-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without a writer. The reader must exist first, so that an
    // attempt to open the FIFO for writing neither blocks nor fails for want of one.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // c_str() gives the FIFO the same type as the literals, which a braced list in a range-for
    // needs.
    for (const std::string path : {"/etc/hostname", "/dev/null", "/dev/zero", fifo.c_str()}) {
        SCOPED_TRACE(path);
        SerialPort port;
        const SerialPort::OpenResult r = port.Open(path, "115200");
        EXPECT_EQ(r.error, SerialPort::OpenError::CannotOpen);
        EXPECT_EQ(r.reason, "not a serial port: " + path);
        EXPECT_EQ(port.isOpen, 0);
    }
    char byte = 0;
    // With nothing written, read gives 0 when no writer is left or -1 when one still holds the
    // FIFO open; 1 would mean that a byte got through.
    EXPECT_LE(read(reader, &byte, 1), 0) << "something was written to the FIFO";
    close(reader);
    unlink(fifo.c_str());
    rmdir(folder);
}

TEST(SerialPortConfigure, EveryRateOfTheListIsReallySet)
{
    PtyPair pty;
    SerialPort port;
    // The same port is reopened on each turn. Rates such as 14400, 128000 and 256000 have no B
    // constant on Linux, so a lookup of constants alone would not pass.
    for (unsigned rate : {600u, 1200u, 4800u, 9600u, 14400u, 19200u, 38400u, 57600u, 76800u,
                          115200u, 128000u, 230400u, 256000u, 460800u}) {
        ASSERT_TRUE(port.Open(pty.slavePath, std::to_string(rate)));
        EXPECT_EQ(pty.HostRate(), rate);
        EXPECT_EQ(port.Rate(), rate);
    }
}

// Above the list: rates without a B constant, through termios2, and what is said when a port
// does not run at the rate asked.
TEST(SerialPortConfigure, RatesAboveTheListAreSetWithoutABConstant)
{
    PtyPair pty;
    SerialPort port;
    for (unsigned rate : {576000u, 921600u, 1000000u, 1500000u, 2000000u}) {
        ASSERT_TRUE(port.Open(pty.slavePath, std::to_string(rate)));
        EXPECT_EQ(pty.HostRate(), rate);
        EXPECT_EQ(RateRefused(port, pty.slavePath, rate), std::nullopt);
    }
    // The port still runs at 2000000 from the last turn, so asking about 1000000 gives the
    // mismatch. The device name only goes into the message and is not opened here.
    EXPECT_EQ(RateRefused(port, "/dev/ttyUSB9", 1000000),
              "cannot set /dev/ttyUSB9 to 1000000 baud: the adapter refused it (it runs at "
              "2000000); choose a lower rate");
}

TEST(SerialPortConfigure, RawEightBitsWithoutHangupOnClose)
{
    PtyPair pty;
    SerialPort port;
    // A fresh pseudo-terminal has HUPCL clear already: set it, so that only the open can clear it.
    pty.SetHostCflag(pty.HostCflag() | HUPCL);
    ASSERT_NE(pty.HostCflag() & HUPCL, 0u);
    ASSERT_TRUE(port.Open(pty.slavePath, "57600"));
    unsigned cflag = pty.HostCflag();
    // CSIZE is a mask of several bits, so the masked value is compared with CS8 instead of being
    // tested for non-zero.
    EXPECT_EQ(cflag & CSIZE, unsigned(CS8));
    EXPECT_EQ(cflag & CSTOPB, 0u);
    EXPECT_EQ(cflag & HUPCL, 0u);
    // ICANON would hold input back until a line ends, ECHO would send received bytes back, and
    // ISIG would turn a byte such as 0x03 into a signal.
    EXPECT_EQ(pty.HostLflag() & (ICANON | ECHO | ISIG), 0u);
}

TEST(SerialPortConfigure, RateTextIsReadAsAtoiReadsIt)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath, "19200"));
    struct {
        const char* text;
        unsigned rate;
    } cases[] = {{"38400 baud", 38400}, {"  9600", 9600}, {"fast", 9600}, {"-5", 9600}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A rate of 0 leaves the device's rate in force, and the port still opens.
        ASSERT_TRUE(port.Open(pty.slavePath, c.text));
        EXPECT_EQ(pty.HostRate(), c.rate);
    }
}

TEST_F(OpenPort, ReadTakesOnlyWhatIsQueuedAtMost256)
{
    // Room for two reads side by side: the later ones go to offset 300 and clear 257 bytes, which
    // ends at 557.
    std::uint8_t buf[600];
    EXPECT_EQ(port.Read(buf), 0u);  // and returns: nothing is ever coming

    pty.WriteToHost(std::vector<std::uint8_t>(300, 0x5A));
    auto deadline = Clock::now() + 5s;
    std::size_t first = port.ReadBy(buf, deadline);
    std::size_t total = first;
    // The first read may take 256 of the 300 bytes, leaving 44. One deadline covers all the turns,
    // so a lost byte fails the test instead of hanging it.
    while (total < 300 && Clock::now() < deadline)
        total += port.ReadBy(buf + 300, deadline);
    EXPECT_LE(first, 256u);
    EXPECT_EQ(total, 300u);
}

// The cleared length does not depend on how much arrives, so a caller's buffer needs at least 257
// bytes even for a one-byte answer.
TEST_F(OpenPort, ReadClears257BytesOfItsDestination)
{
    std::uint8_t buf[300];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    EXPECT_EQ(port.Read(buf), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[256], 0);
    EXPECT_EQ(buf[257], 0xEE);
}

TEST_F(OpenPort, WriteDropsBytesThatCameUnasked)
{
    pty.WriteToHost({0x79, 0x79, 0x79});
    int queued = 0;
    // Wait until all three bytes are in the input queue. If Write ran earlier, late ones could
    // arrive after the drop and turn up in the final read.
    for (auto deadline = Clock::now() + 5s; queued < 3 && Clock::now() < deadline;)
        ioctl(port.handle, FIONREAD, &queued);
    ASSERT_EQ(queued, 3);

    const std::uint8_t cmd[2] = {0x00, 0xFF};
    ASSERT_TRUE(port.Write(cmd, 2));
    EXPECT_EQ(pty.ReadFromHost(2, 5s), (std::vector<std::uint8_t>{0x00, 0xFF}));
    std::uint8_t buf[300];
    EXPECT_EQ(port.Read(buf), 0u);
}

TEST_F(OpenPort, AVanishedDeviceEndsEveryWaitAtOnce)
{
    // Closing the master hangs up the slave, much as pulling out a USB adapter does.
    pty.CloseMaster();
    std::uint8_t buf[300];
    auto start = Clock::now();
    EXPECT_EQ(port.ReadBy(buf, Clock::now() + 60s), 0u);
    const std::uint8_t cmd[2] = {0x00, 0xFF};
    EXPECT_FALSE(port.Write(cmd, 2));
    EXPECT_EQ(port.ReadUntilAck(buf, kAck, kNack, std::chrono::milliseconds(60000)), 0u);
    EXPECT_LT(Clock::now() - start, 5s);  // against two waits of a minute
    EXPECT_TRUE(port.LineGone());
}

TEST_F(OpenPort, HungUpOnlyOnceTheDeviceIsGoneAndNothingIsLeftToRead)
{
    EXPECT_FALSE(port.HungUp());
    pty.WriteToHost({1, 2, 3});
    std::uint8_t buf[300];
    // Takes all three bytes out of the queue, so that nothing is left to read when the master
    // closes.
    ASSERT_EQ(port.ReadBy(buf, Clock::now() + 5s), 3u);
    EXPECT_FALSE(port.HungUp()) << "data is no hang-up";
    pty.CloseMaster();
    EXPECT_TRUE(port.HungUp());
    port.Close();
    EXPECT_FALSE(port.HungUp()) << "a closed port asks nothing";
}

TEST(SerialPortTiming, WireTimeCountsElevenBitsAByteRoundedUp)
{
    EXPECT_EQ(WireTime(1, 115200).count(), 96);  // 95.49 µs: a window must not come up short
    // 257 bytes are 2827 bits, and at 600 baud that is 4711666.67 µs, rounded up.
    EXPECT_EQ(WireTime(257, 600).count(), 4711667);
    EXPECT_EQ(WireTime(12, 1200).count(), 110000);  // exact, nothing added
    // A rate of 0 counts as 600, which also keeps it out of the division.
    EXPECT_EQ(WireTime(10, 0), WireTime(10, 600));
}
