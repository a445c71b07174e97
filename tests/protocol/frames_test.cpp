#include <gtest/gtest.h>

#include "protocol/protocol.h"

using Bytes = std::vector<std::uint8_t>;

TEST(Frames, ByteForByte)
{
    const std::uint8_t two[] = {0x12, 0x34};
    struct {
        const char* name;
        Bytes got, want;
    } cases[] = {
        {"Get", CommandFrame(CmdGet), {0x00, 0xFF}},
        {"Read Memory", CommandFrame(CmdReadMemory), {0x11, 0xEE}},
        {"Extended Erase", CommandFrame(CmdExtendedErase), {0x44, 0xBB}},
        {"options", AddressFrame(0x1FFFF800), {0x1F, 0xFF, 0xF8, 0x00, 0x18}},
        {"flash", AddressFrame(0x08000000), {0x08, 0x00, 0x00, 0x00, 0x08}},
        {"unique ID", AddressFrame(0x1FFFF7AC), {0x1F, 0xFF, 0xF7, 0xAC, 0xBB}},
        {"flash size", AddressFrame(0x1FFFF7CC), {0x1F, 0xFF, 0xF7, 0xCC, 0xDB}},
        {"count 256", CountFrame(256), {0xFF, 0x00}},
        {"count 1", CountFrame(1), {0x00, 0xFF}},
        {"data 12 34", DataFrame(two, 2), {0x01, 0x12, 0x34, 0x27}},
        {"mass erase", MassEraseFrame(), {0xFF, 0xFF, 0x00}},
        {"pages 1 and 2", PageEraseFrame({1, 2}), {0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x02}},
        {"page 0x1234", PageEraseFrame({0x1234}), {0x00, 0x00, 0x12, 0x34, 0x26}},
        {"Erase", CommandFrame(CmdErase), {0x43, 0xBC}},
        // Erase 0x43 of pages 0 to 2: N-1, the one-byte numbers, and 02^00^01^02.
        {"Erase pages 0-2", EraseFrame({0, 1, 2}), {0x02, 0x00, 0x01, 0x02, 0x01}},
        {"Erase page 0xFF", EraseFrame({0xFF}), {0x00, 0xFF, 0xFF}},
        {"Erase all", GlobalEraseFrame(), {0xFF, 0x00}},
        {"bank 1", BankEraseFrame(1), {0xFF, 0xFE, 0x01}},
        {"bank 2", BankEraseFrame(2), {0xFF, 0xFD, 0x02}},
        {"Write Protect", CommandFrame(CmdWriteProtect), {0x63, 0x9C}},
        {"Write Unprotect", CommandFrame(CmdWriteUnprotect), {0x73, 0x8C}},
        {"Readout Protect", CommandFrame(CmdReadoutProtect), {0x82, 0x7D}},
        {"Readout Unprotect", CommandFrame(CmdReadoutUnprotect), {0x92, 0x6D}},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Frames, A256ByteDataFrameIs258BytesWithItsXor)
{
    Bytes data(256);
    std::uint8_t x = 0xFF;
    for (std::size_t i = 0; i < 256; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
        x ^= data[i];
    }
    Bytes frame = DataFrame(data.data(), 256);
    ASSERT_EQ(frame.size(), 258u);
    EXPECT_EQ(frame.front(), 0xFF);
    EXPECT_EQ(frame.back(), x);
}
