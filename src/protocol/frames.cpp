/*
 * Builds the byte frames of the serial boot loader protocol, each closed by a check byte: the
 * complement of a lone byte, or the XOR of all before it. The functions share no state and check
 * no argument, so ranges are the caller's to keep.
 */
#include "protocol/protocol.h"

std::vector<std::uint8_t> CommandFrame(std::uint8_t code)
{
    return {code, static_cast<std::uint8_t>(code ^ 0xFF)};
}

std::vector<std::uint8_t> AddressFrame(std::uint32_t address)
{
    // High byte first whatever the host's byte order: 0x08000000 gives 08 00 00 00 08.
    std::vector<std::uint8_t> frame = {
        static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    frame.push_back(static_cast<std::uint8_t>(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]));
    return frame;
}

std::vector<std::uint8_t> CountFrame(int count)
{
    // Less one, so that 1 to 256 fit a byte; 0 would wrap to 0xFF and read as 256.
    auto n = static_cast<std::uint8_t>(count - 1);
    return {n, static_cast<std::uint8_t>(n ^ 0xFF)};
}

std::vector<std::uint8_t> DataFrame(const std::uint8_t* data, int count)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(static_cast<std::size_t>(count) + 2);
    auto n = static_cast<std::uint8_t>(count - 1);
    frame.push_back(n);
    // The check byte covers the length too: data 01 02 gives 01 01 02 02.
    std::uint8_t sum = n;
    for (int i = 0; i < count; ++i) {
        frame.push_back(data[i]);
        sum ^= data[i];
    }
    frame.push_back(sum);
    return frame;
}

std::vector<std::uint8_t> MassEraseFrame()
{
    return {0xFF, 0xFF, 0x00};
}

std::vector<std::uint8_t> BankEraseFrame(int bank)
{
    // Any bank but 2 gets 0xFE.
    const std::uint8_t code = bank == 2 ? 0xFD : 0xFE;
    return {0xFF, code, static_cast<std::uint8_t>(0xFF ^ code)};
}

std::vector<std::uint8_t> GlobalEraseFrame()
{
    return {0xFF, 0x00};
}

std::vector<std::uint8_t> EraseFrame(const std::vector<std::uint8_t>& pages)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(pages.size() + 2);
    // Takes 1 to 255 pages: none, or 256, would put 0xFF here, which opens the global erase.
    frame.push_back(static_cast<std::uint8_t>(pages.size() - 1));
    frame.insert(frame.end(), pages.begin(), pages.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : frame)
        sum ^= b;
    frame.push_back(sum);
    return frame;
}

std::vector<std::uint8_t> PageEraseFrame(const std::vector<std::uint16_t>& pages)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(2 * pages.size() + 3);
    auto put = [&frame](std::size_t value) {
        frame.push_back(static_cast<std::uint8_t>(value >> 8));
        frame.push_back(static_cast<std::uint8_t>(value));
    };
    // Count and pages are 16-bit, high byte first: pages 3 and 260 give 00 01 00 03 01 04 07.
    put(pages.size() - 1);
    for (std::uint16_t page : pages)
        put(page);
    std::uint8_t sum = 0;
    for (std::uint8_t b : frame)
        sum ^= b;
    frame.push_back(sum);
    return frame;
}
