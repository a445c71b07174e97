#include <algorithm>

#include "operations/operations.h"

int BlockProgressPosition(std::int32_t offset, std::int32_t count)
{
    // 64-bit on the way, so a count near the 32-bit limit cannot overflow the product.
    return static_cast<int>((static_cast<std::int64_t>(offset) + 1) * 100 / count + 1);
}

bool WriteMemoryBlocks(bool verify, std::uint32_t address, std::int32_t count,
                       const std::uint8_t* data, JobHost& host)
{
    std::uint8_t readBack[1000] = {};
    IspLink& link = host.Link();
    bool ok = true;
    std::int32_t offset = 0;
    while (offset < count) {
        int block = static_cast<int>(std::min<std::int32_t>(count - offset, 256));
        std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        if (!link.WriteMemory(at, block, data + offset)) {
            host.AppendOutput(op_texts::kFailed, OutputEntry);
            ok = false;
            break;
        }
        if (verify) {
            if (!link.ReadMemory(at, block, readBack)) {
                host.AppendOutput(op_texts::kFailed, OutputEntry);
                ok = false;
                break;
            }
            auto mismatch = std::mismatch(data + offset, data + offset + block, readBack);
            if (mismatch.first != data + offset + block) {
                auto i = static_cast<std::uint32_t>(mismatch.first - (data + offset));
                host.AppendOutput(op_texts::kFailed, OutputEntry);
                host.AppendOutput(
                    ops::Format(op_texts::kVerifyDifference, at + i, unsigned(*mismatch.first),
                                unsigned(*mismatch.second)),
                    OutputEntry);
                ok = false;
                break;
            }
        }
        host.SetProgress(BlockProgressPosition(offset, count));
        offset += 256;
    }
    host.SetProgress(0);
    return ok && offset >= count;
}

bool ReadMemoryBlocks(std::uint32_t address, std::int32_t count, std::uint8_t* dest, JobHost& host)
{
    IspLink& link = host.Link();
    bool ok = true;
    for (std::int32_t offset = 0; offset < count; offset += 256) {
        int block = static_cast<int>(std::min<std::int32_t>(count - offset, 256));
        if (!link.ReadMemory(address + static_cast<std::uint32_t>(offset), block, dest + offset)) {
            ok = false;
            break;
        }
        host.SetProgress(BlockProgressPosition(offset, count));
    }
    host.SetProgress(0);
    return ok;
}
