#include <cstdio>

#include "cli/commands.h"

namespace cli {

std::string FailureReason(const device::Result& r)
{
    using device::ErrorKind;
    switch (r.kind) {
    case ErrorKind::None:
        return "done";
    case ErrorKind::NoAnswer:
        return "no answer from the chip";
    case ErrorKind::Nack:
        return "the chip answered NACK (0x1F)";
    case ErrorKind::ShortReply:
        return "the chip's reply stopped after " + std::to_string(r.received) + " bytes";
    case ErrorKind::Malformed:
        return "the chip's reply is not what the command answers";
    case ErrorKind::VerifyDifference:
        return "wrote " + Hex(r.difference.wrote, 2, false) + ", read " +
               Hex(r.difference.read, 2, false);
    case ErrorKind::LineGone:
        return "the port went away (adapter unplugged?)";
    case ErrorKind::Cancelled:
        return "interrupted";
    case ErrorKind::BadRequest:
        return "the boot loader's commands cannot carry this request";
    }
    return "unknown failure";
}

std::optional<std::uint32_t> FailureAddress(const device::Result& r)
{
    if (r.kind == device::ErrorKind::VerifyDifference)
        return r.difference.address;
    return r.address;
}

std::string FailureLine(std::string_view what, const device::Result& r)
{
    std::string line(what);
    line += " failed";
    if (auto address = FailureAddress(r))
        line += " at " + Hex(*address);
    return line + ": " + FailureReason(r);
}

int ExitCodeFor(const device::Result& r)
{
    switch (r.kind) {
    case device::ErrorKind::None:
        return kExitOk;
    case device::ErrorKind::NoAnswer:  // a boot loader that went silent is a lost connection
    case device::ErrorKind::LineGone:
        return kExitNoConnection;
    case device::ErrorKind::Cancelled:
        return kExitInterrupted;
    case device::ErrorKind::BadRequest:
        return kExitUsage;
    default:
        return kExitChip;
    }
}

void Check(const device::Result& result, std::string_view what)
{
    if (!result.ok())
        throw CommandError(ExitCodeFor(result), FailureLine(what, result));
}

std::string NoAnswerLine(const std::string& port, unsigned baud)
{
    return "no answer from the boot loader on " + port + " at " + std::to_string(baud) +
           " baud (is BOOT0 high, and the reset mode right?)";
}

}  // namespace cli
