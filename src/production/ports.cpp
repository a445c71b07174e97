// What a worker opens and drives: a serial device by its path, and the lines that start a board's
// program.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "production/production.h"

namespace production {

SerialPortAccess::SerialPortAccess(std::string path, OpenFunction open)
    : path_(std::move(path)), open_(std::move(open))
{
}

bool SerialPortAccess::Present()
{
    struct stat st {};
    return stat(path_.c_str(), &st) == 0;
}

std::string SerialPortAccess::Open(unsigned baud)
{
    if (open_)
        return open_(port_, path_, baud);
    const SerialPort::OpenResult opened = port_.Open(path_, std::to_string(baud));
    if (opened) {
        // The chip would never answer at a rate the adapter kept from us.
        if (auto refused = RateRefused(port_, path_, baud)) {
            port_.Close();
            return *refused;
        }
        return {};
    }
    return "cannot open " + path_ + ": " + opened.reason;
}

void SerialPortAccess::Close()
{
    port_.Close();
}

namespace {

bool SameAdapter(const PortInfo& a, const PortInfo& b)
{
    return a.vendorId == b.vendorId && a.productId == b.productId && a.serial == b.serial &&
           a.driver == b.driver && a.manufacturer == b.manufacturer && a.product == b.product;
}

// What the port was chosen as, in words.
std::string Identity(const PortInfo& port)
{
    if (port.virtualChip)
        return "the virtual chip announced in " + port.announcement;
    if (!port.byIdPath.empty())
        return port.byIdPath;
    return port.devicePath;
}

// What else now goes by the port's name, in words.
std::string Stranger(const PortInfo& port)
{
    if (port.virtualChip)
        return "a virtual chip announced in " + port.announcement;
    if (!port.byIdPath.empty())
        return port.byIdPath;
    std::string what = port.product.empty() ? "another adapter" : port.product;
    if (!port.serial.empty())
        what += " (serial " + port.serial + ")";
    return what;
}

bool SameDevice(const std::string& path, dev_t device)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

}  // namespace

DiscoveredPortAccess::DiscoveredPortAccess(PortInfo chosen, SerialPortAccess::OpenFunction open,
                                           ListFunction list)
    : chosen_(std::move(chosen)), open_(std::move(open)), list_(std::move(list))
{
    if (!list_)
        list_ = [] { return ListSerialPorts(); };
}

std::optional<PortInfo> DiscoveredPortAccess::Find()
{
    replaced_.clear();
    const PortInfo* other = nullptr;
    const std::vector<PortInfo> ports = list_();
    for (const PortInfo& port : ports) {
        const bool same =
            chosen_.virtualChip
                ? port.virtualChip && port.announcement == chosen_.announcement
            : !chosen_.byIdPath.empty()
                ? !port.virtualChip && port.byIdPath == chosen_.byIdPath
                : !port.virtualChip && port.byIdPath.empty() &&
                      port.devicePath == chosen_.devicePath && SameAdapter(port, chosen_);
        if (same)
            return port;
        if (port.devicePath == chosen_.devicePath)
            other = &port;
    }
    struct stat st {};
    if (other != nullptr)
        replaced_ = chosen_.name + " is now " + Stranger(*other) + ", not " + Identity(chosen_) +
                    "; waiting for it";
    else if (stat(chosen_.devicePath.c_str(), &st) == 0)
        // A pseudo-terminal's number is taken again at once, by whatever program opens one next.
        replaced_ = chosen_.name + " now belongs to a device that is not " + Identity(chosen_) +
                    "; waiting for it";
    return std::nullopt;
}

bool DiscoveredPortAccess::Present()
{
    return Find().has_value() || !replaced_.empty();
}

std::string DiscoveredPortAccess::Open(unsigned baud)
{
    const std::optional<PortInfo> now = Find();
    if (!now)
        return replaced_.empty() ? "no such port: " + chosen_.name : replaced_;
    std::string refused;
    if (open_) {
        refused = open_(port_, now->devicePath, baud);
    } else if (const SerialPort::OpenResult opened = port_.Open(now->devicePath, std::to_string(baud));
               !opened) {
        refused = "cannot open " + now->devicePath + ": " + opened.reason;
    }
    if (!refused.empty())
        return refused;
    // The name may have changed hands between the look and the open: the device opened must be
    // the one discovery lists under the chosen identity after it.
    struct stat st {};
    const std::optional<PortInfo> after = Find();
    if (fstat(port_.handle, &st) != 0 || !after || !SameDevice(after->devicePath, st.st_rdev)) {
        port_.Close();
        return replaced_.empty() ? chosen_.name + " changed while it was opened" : replaced_;
    }
    return {};
}

void DiscoveredPortAccess::Close()
{
    port_.Close();
}

namespace {

struct RunSequence {
    LineCode release;  // the boot line's change away from its boot level; 0: no boot line
    LineCode assert;   // the reset line to its resetting level, then back
    LineCode releaseReset;
};

constexpr LineCode kNone = static_cast<LineCode>(0);

// Mode k's boot line goes to the level opposite the one that enters the boot loader, then its
// reset line is pulsed.
constexpr std::array<RunSequence, kResetModeCount> kRun = {{
    {kNone, kNone, kNone},
    {kNone, CLRDTR, SETDTR},
    {SETRTS, CLRDTR, SETDTR},
    {CLRRTS, CLRDTR, SETDTR},
    {kNone, SETDTR, CLRDTR},
    {SETRTS, SETDTR, CLRDTR},
    {CLRRTS, SETDTR, CLRDTR},
    {kNone, CLRRTS, SETRTS},
    {SETDTR, CLRRTS, SETRTS},
    {CLRDTR, CLRRTS, SETRTS},
    {kNone, SETRTS, CLRRTS},
    {SETDTR, SETRTS, CLRRTS},
    {CLRDTR, SETRTS, CLRRTS},
}};

const char* LineName(LineCode code)
{
    switch (code) {
    case SETRTS:
        return "set RTS";
    case CLRRTS:
        return "clear RTS";
    case SETDTR:
        return "set DTR";
    case CLRDTR:
        return "clear DTR";
    }
    return "change a line";
}

}  // namespace

std::string StartProgram(LinkTransport& line, ResetMode mode)
{
    if (mode < 1 || mode >= kResetModeCount)
        return "the reset mode has no reset line to start the program";
    const RunSequence& run = kRun[static_cast<std::size_t>(mode)];
    auto step = [&](LineCode code) -> std::string {
        errno = 0;
        if (line.ChangeLine(code)) {
            // The gap the chip needs between two line steps, on the line's own clock.
            line.SleepUntil(line.Now() + LinkTransport::kLineDelay);
            return {};
        }
        const int error = errno;
        return std::string(LineName(code)) + ": " +
               (error != 0 ? std::strerror(error) : "the line change was refused");
    };
    // The boot line must be away from its boot level while reset is released, as the chip samples
    // it then.
    for (LineCode code : {run.release, run.assert, run.releaseReset}) {
        if (code == kNone)
            continue;
        if (std::string problem = step(code); !problem.empty())
            return problem;
    }
    return {};
}

}  // namespace production
