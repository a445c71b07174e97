/*
 * Holds the device facts that need no link: names for error kinds and phases, and the arithmetic
 * that turns a product id, a flash size word or an option record into page sizes, byte counts and
 * sector masks. The functions keep no state; those that may find no answer return nullopt.
 */
#include <algorithm>

#include "device/device.h"

namespace device {

const char* KindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::None:
        return "none";
    case ErrorKind::NoAnswer:
        return "no-answer";
    case ErrorKind::Nack:
        return "nack";
    case ErrorKind::ShortReply:
        return "short-reply";
    case ErrorKind::Malformed:
        return "malformed";
    case ErrorKind::VerifyDifference:
        return "verify-difference";
    case ErrorKind::LineGone:
        return "line-gone";
    case ErrorKind::Cancelled:
        return "cancelled";
    case ErrorKind::BadRequest:
        return "bad-request";
    }
    return "unknown";
}

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::Connect:
        return "connect";
    case Phase::Unprotect:
        return "unprotect";
    case Phase::Erase:
        return "erase";
    case Phase::Write:
        return "write";
    case Phase::Verify:
        return "verify";
    case Phase::Options:
        return "options";
    case Phase::Go:
        return "go";
    case Phase::Read:
        return "read";
    }
    return "unknown";
}

// An id in neither table gives nullopt, not a guess: PlanJob then refuses a page erase, since
// wrong page numbers would erase the wrong flash.
std::optional<std::uint32_t> PageSize(std::uint16_t productId)
{
    constexpr std::uint16_t kSmallPages[] = {0x412, 0x410, 0x420, 0x440, 0x444, 0x445};
    constexpr std::uint16_t kLargePages[] = {0x414, 0x418, 0x428, 0x430, 0x442, 0x448};
    if (std::find(std::begin(kSmallPages), std::end(kSmallPages), productId) !=
        std::end(kSmallPages))
        return 1024;
    if (std::find(std::begin(kLargePages), std::end(kLargePages), productId) !=
        std::end(kLargePages))
        return 2048;
    return std::nullopt;
}

std::optional<std::uint32_t> FlashSize(const FlashSizeWord& word)
{
    // The low byte comes first: 0x80, 0x00 gives 128 KiB, returned as 131072.
    const auto kib = static_cast<std::uint32_t>(word[0] | (word[1] << 8));
    // An unprogrammed word reads as all ones; zero is no size either.
    if (kib == 0 || kib == 0xFFFF)
        return std::nullopt;
    return kib * 1024;
}

std::optional<std::vector<std::uint16_t>> PagesTouched(std::uint32_t address, std::uint64_t length,
                                                       std::uint32_t pageSize)
{
    if (pageSize == 0 || address < kFlashAddress)
        return std::nullopt;
    std::vector<std::uint16_t> pages;
    if (length == 0)
        return pages;
    const std::uint64_t offset = address - kFlashAddress;
    const std::uint64_t first = offset / pageSize;
    // The last byte sits at offset + length - 1, so a range that ends on a page border leaves the
    // next page out: with 1024-byte pages, 2 bytes from offset 1023 give pages 0 and 1, while 1
    // byte gives page 0.
    const std::uint64_t last = (offset + length - 1) / pageSize;
    if (last > 0xFFFF)
        return std::nullopt;
    for (std::uint64_t page = first; page <= last; ++page)
        pages.push_back(static_cast<std::uint16_t>(page));
    return pages;
}

// A clear bit marks a protected sector, hence the inversion: bytes 0xFE and 0xFF give 0x0001.
std::uint16_t ProtectedSectors(const OptionRecord& options)
{
    return static_cast<std::uint16_t>(~(options[8] | (options[10] << 8)));
}

}  // namespace device
