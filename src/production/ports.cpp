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
