// Rates above 460800 set by termios2 BOTHER: the pseudo-terminal's master reports the rate the
// host configured (this kernel gives it in c_ospeed, as for a B constant), and the chip paces
// every byte at its wire time there, never early.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "chip_fixture.h"
#include "host_rate.h"

using namespace std::chrono_literals;

namespace {

// Reads from `fd` until `count` bytes came or the deadline passed.
Bytes ReadFor(int fd, std::size_t count, Clock::time_point deadline)
{
    Bytes got;
    while (got.size() < count && Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
        std::uint8_t buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

struct Fd {
    explicit Fd(const std::string& path)
        : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

}  // namespace

TEST(Rates, EachHigherRateIsSeenAndPacedAtItsWireTime)
{
    for (unsigned rate : {576000u, 921600u, 1000000u, 1500000u, 2000000u}) {
        SCOPED_TRACE(rate);
        vchip::VirtualChip chip(vchip::LineSettings(0x413));
        const Bytes image = Pattern(256, 3);
        chip.LoadFlash(image);
        Fd host(chip.SlavePath());
        ASSERT_GE(host.fd, 0);
        ASSERT_TRUE(SetHostRate(host.fd, rate));
        EXPECT_EQ(chip.CurrentRate(), rate);

        auto exchange = [&](const Bytes& frame, std::size_t expect) {
            EXPECT_EQ(write(host.fd, frame.data(), frame.size()), ssize_t(frame.size()));
            return ReadFor(host.fd, expect, Clock::now() + 5s);
        };
        ASSERT_EQ(exchange({0x7F}, 1), Bytes{0x79});
        ASSERT_EQ(exchange({0x11, 0xEE}, 1), Bytes{0x79});
        ASSERT_EQ(exchange(Address(0x08000000), 1), Bytes{0x79});
        const auto start = Clock::now();
        Bytes reply = exchange({0xFF, 0x00}, 257);
        const auto took = Clock::now() - start;
        ASSERT_EQ(reply.size(), 257u);
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), image);
        // The count frame in, the ACK and 256 bytes out.
        EXPECT_GE(took, (2 + 257) * vchip::ByteTime(rate));
    }
}
