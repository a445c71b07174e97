// A virtual chip with the host's link open on it, and raw frames for what IspLink never sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/protocol.h"
#include "vchip/vchip.h"

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Frames written out here from the wire format, not built by the host's code under test.
inline Bytes Address(std::uint32_t a)
{
    Bytes f = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
    f.push_back(std::uint8_t(f[0] ^ f[1] ^ f[2] ^ f[3]));
    return f;
}

// N-1, the bytes, and the XOR of all before it.
inline Bytes WithChecksum(Bytes body)
{
    std::uint8_t sum = 0;
    for (std::uint8_t b : body)
        sum ^= b;
    body.push_back(sum);
    return body;
}

inline Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = std::uint8_t(i * 37 + seed);
    return b;
}

class ChipTest : public ::testing::Test {
protected:
    explicit ChipTest(const vchip::Settings& settings = {}) : chip(settings) {}

    void SetUp() override
    {
        ASSERT_TRUE(serial.Open(chip.SlavePath(), "115200"));
        ASSERT_TRUE(link.Sync());
        // A sync that took a late answer (a loaded machine) may leave a 0x7F in the chip's
        // parser. The link's own commands settle it first; the raw frames of the tests do not.
        ASSERT_TRUE(link.SettleParser(0x00));
    }

    // Writes one frame and gathers the answer until `expect` bytes came or `within` passed.
    Bytes Send(const Bytes& frame, std::size_t expect,
               std::chrono::milliseconds within = std::chrono::seconds(5))
    {
        EXPECT_TRUE(serial.Write(frame.data(), frame.size()));
        return Collect(expect, within);
    }

    Bytes Collect(std::size_t expect, std::chrono::milliseconds within)
    {
        Bytes got;
        auto deadline = Clock::now() + within;
        std::uint8_t buffer[257];
        while (got.size() < expect) {
            std::size_t n = serial.ReadBy(buffer, deadline);
            if (n == 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    bool WaitForState(vchip::ChipState state,
                      std::chrono::milliseconds within = std::chrono::seconds(5))
    {
        return chip.WaitFor([&] { return chip.State() == state; }, within);
    }

    vchip::VirtualChip chip;
    SerialPort serial;
    IspLink link{serial};
};
