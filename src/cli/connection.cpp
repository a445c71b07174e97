#include <pwd.h>
#include <sys/stat.h>

#include "cli/cli.h"
#include "serial/serial.h"

namespace cli {

namespace {

// Joining the device's group helps only where that group may read and write it; root's group is
// not one a user is meant to join, so then the hint says who may open the device.
std::string PermissionHint(const std::string& port, const std::string& group)
{
    struct stat st {};
    // No hint when the device cannot be examined; the caller's message still ends properly without
    // it.
    if (stat(port.c_str(), &st) != 0)
        return "";
    // Opening a port needs both bits: mode 0660 counts as open to the group, 0640 does not.
    const bool groupMay = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    if (groupMay && !group.empty() && group != "root")
        return " (add yourself to the group " + group + ")";
    // getpwuid returns null for a uid without a passwd entry, so the hint falls back to the
    // number, as in "user 1001".
    const struct passwd* owner = getpwuid(st.st_uid);
    std::string who = owner ? owner->pw_name : "user " + std::to_string(st.st_uid);
    if (groupMay && !group.empty())
        who += " and the group " + group;
    return " (only " + who + " may open it)";
}

}  // namespace

void OpenPort(SerialPort& serial, const std::string& port, unsigned baud)
{
    const SerialPort::OpenResult opened = serial.Open(port, std::to_string(baud));
    if (opened) {
        // An adapter that cannot run at the rate keeps another one, and the chip would never
        // answer at it: say so instead of timing out.
        if (auto refused = RateRefused(serial, port, baud)) {
            serial.Close();
            throw CommandError(kExitNoConnection, *refused + " with -b");
        }
        return;
    }
    if (const auto group = PermissionDeniedGroup(port))
        throw CommandError(kExitNoConnection, "cannot open " + port + ": permission denied" +
                                                  PermissionHint(port, *group));
    throw CommandError(kExitNoConnection, "cannot open " + port + ": " + opened.reason);
}

Connection::Connection(const GlobalOptions& global, const std::string& port,
                       device::ProgressSink* sink, const device::CancelToken* cancel)
    : port_(port), session_(link_, sink, cancel)
{
    OpenPort(serial_, port_, global.baud);
    device::Result r;
    if (global.connectTimeout) {
        // The option counts seconds with fractions, while the clock takes whole ticks: 2.5 becomes
        // 2500 ms in clock units. The wait is added to the link's own clock after the port is
        // open, so opening does not use it up.
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*global.connectTimeout));
        r = session_.ConnectUntil(global.resetMode, link_.Line().Now() + wait);
    } else {
        r = session_.Connect(global.resetMode);
    }
    // Cancellation and a vanished line are tested before the general failure; after it they would
    // both be reported as a silent boot loader.
    if (r.kind == device::ErrorKind::Cancelled)
        throw CommandError(kExitInterrupted, "interrupted while connecting to " + port_);
    if (r.kind == device::ErrorKind::LineGone)
        throw CommandError(kExitNoConnection, "connect failed: " + port_ + " went away");
    if (!r.ok())
        throw CommandError(kExitNoConnection, NoAnswerLine(port_, global.baud));
    // The returned result is dropped on purpose: a chip that refuses part of the information is
    // still connected, and FlashBytes reports the gap only to commands that need the size.
    RereadInfo();
}

Connection::~Connection()
{
    serial_.Close();
}

const device::Result& Connection::RereadInfo()
{
    infoResult_ = session_.ReadDeviceInfo(info_, kUniqueIdLength);
    if (infoResult_.kind == device::ErrorKind::Cancelled)
        throw CommandError(kExitInterrupted, "interrupted while reading the device information");
    // A lost line is never an ok result, so Check throws here; other failures are returned and
    // kept in infoResult_.
    if (infoResult_.kind == device::ErrorKind::LineGone)
        Check(infoResult_, "device information");
    return infoResult_;
}

void Connection::RequireReadable(std::string_view purpose) const
{
    if (info_.readProtected)
        throw CommandError(kExitChip, std::string(purpose) +
                                          " refused: the chip is read-protected (kelbri-cli "
                                          "unprotect --read lifts it and erases the flash)");
}

std::optional<std::uint32_t> Connection::FlashBytes(std::string_view purpose) const
{
    RequireReadable(purpose);
    if (!Chip().geometry.Known())
        return std::nullopt;
    return Chip().geometry.Size();
}

Connection& CommandContext::Connect()
{
    // The new Connection is complete before it replaces the old pointer, so a throw leaves
    // `connection` as it was. The returned reference is valid only until the context drops or
    // replaces it.
    connection =
        std::make_unique<Connection>(global, ResolvePort(global.port), &out.Progress(), &cancel);
    return *connection;
}

}  // namespace cli
