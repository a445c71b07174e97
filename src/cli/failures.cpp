/*
 * Turns the result of a device operation into what the command line reports. Check lets a good
 * result pass and otherwise throws a CommandError that joins the code from ExitCodeFor with the
 * text from FailureLine. The text takes its address from FailureAddress and its reason from the
 * production module.
 */
#include <cstdio>

#include "cli/commands.h"
#include "production/production.h"

namespace cli {

std::string FailureReason(const device::Result& r)
{
    return ::production::FailureReason(r);
}

std::optional<std::uint32_t> FailureAddress(const device::Result& r)
{
    // A verify difference carries its own address, which names the byte that differs, so it goes
    // before the general one.
    if (r.kind == device::ErrorKind::VerifyDifference)
        return r.difference.address;
    return r.address;
}

std::string FailureLine(std::string_view what, const device::Result& r)
{
    std::string line(what);
    line += " failed";
    // The address is optional: without one the line goes straight from "failed" to the colon and
    // the reason.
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
