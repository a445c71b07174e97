/*
 * Carries the link's line over one serial device: it opens the device at a rate given as text,
 * sends a frame after dropping what is pending, and reads with or without a deadline. ReadBy is a
 * loop around Read and a wait, and both return 0 for silence and for a failure alike, so LineGone
 * tells the two apart. The flag behind it is set by a failed write, read or wait, stops further
 * writes, and is cleared by Open and Close.
 */
#include <cctype>
#include <climits>
#include <cstring>
#include <thread>

#include "serial/posix_port.h"
#include "serial/serial.h"

using Clock = std::chrono::steady_clock;

namespace {

// The rate as atoi reads it: leading blanks, a sign, then digits; anything else ends it.
long RateFromText(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamped after each digit, so that with a 64-bit long no length of text can overflow the
        // next multiplication: 99999999999 ends as 2147483647.
        if (value > INT_MAX)
            value = INT_MAX;
    }
    return negative ? -value : value;
}

}  // namespace

std::chrono::microseconds WireTime(std::size_t bytes, unsigned rate)
{
    // A rate the device would not tell us is treated as the slowest of the list.
    long long effective = rate != 0 ? rate : 600;
    long long bits = static_cast<long long>(bytes) * 11 * 1000000;
    // Adding effective - 1 makes the division round up: 1 byte at 115200 baud needs 95.49 µs and
    // gives 96.
    return std::chrono::microseconds((bits + effective - 1) / effective);
}

SerialPort::~SerialPort()
{
    Close();
}

SerialPort::OpenResult SerialPort::Open(const std::string& portName, const std::string& rateText)
{
    if (portName.empty())
        return {OpenError::NoPortName, {}};
    if (rateText.empty())
        return {OpenError::NoRate, {}};
    // Stands after the two text checks, which must leave an open port alone, and before the open,
    // so that the same device can be opened again.
    if (isOpen)
        Close();

    long rate = RateFromText(rateText);
    OpenResult result;
    int fd = posix_port::OpenExclusive(portName, &result.reason);
    if (fd < 0) {
        result.error = OpenError::CannotOpen;
        return result;
    }
    handle = fd;
    lineGone_ = false;
    ForgetExchange();
    // "abc" reads as 0 and "-9600" is turned into 0; both leave the device at the rate it has.
    Configure(rate > 0 ? static_cast<unsigned>(rate) : 0);
    isOpen = 1;
    return {};
}

void SerialPort::Configure(unsigned rate)
{
    if (handle < 0)
        return;
    unsigned reported = posix_port::ConfigureDevice(handle, rate);
    // The device's own answer wins over the request, which is how RateRefused can notice a
    // difference.
    rate_ = reported != 0 ? reported : rate;
}

std::optional<std::string> RateRefused(const SerialPort& port, const std::string& path,
                                       unsigned rate)
{
    if (port.Rate() == rate)
        return std::nullopt;
    return "cannot set " + path + " to " + std::to_string(rate) +
           " baud: the adapter refused it (it runs at " + std::to_string(port.Rate()) +
           "); choose a lower rate";
}

bool SerialPort::WriteFrame(const std::uint8_t* bytes, std::size_t count)
{
    if (handle < 0 || lineGone_)
        return false;
    posix_port::FlushBoth(handle);
    // About a second for the driver to take the block, as long as the block itself needs.
    auto deadline = Clock::now() + std::chrono::seconds(1) + WireTime(count, rate_);
    bool ok = posix_port::WriteAll(handle, bytes, count, deadline);
    if (!ok)
        lineGone_ = true;
    return ok;
}

std::size_t SerialPort::Read(std::uint8_t* dest)
{
    // Clears one byte more than a read can fill, so a zero follows even a full 256 bytes.
    std::memset(dest, 0, 257);
    if (handle < 0)
        return 0;
    std::size_t queued = posix_port::QueuedBytes(handle);
    if (queued == 0)
        return 0;
    long got = posix_port::ReadSome(handle, dest, queued < 256 ? queued : 256);
    if (got < 0) {
        lineGone_ = true;
        return 0;
    }
    return static_cast<std::size_t>(got);
}

std::size_t SerialPort::ReadBy(std::uint8_t* dest, Clock::time_point deadline)
{
    for (;;) {
        std::size_t got = Read(dest);
        if (got > 0 || handle < 0 || lineGone_)
            return got;
        // The deadline is a fixed point in time, so going round again after a wake-up without data
        // does not extend the wait.
        switch (posix_port::WaitReadable(handle, deadline)) {
        case posix_port::Wait::Readable:
            continue;
        case posix_port::Wait::Gone:
            lineGone_ = true;
            return 0;
        case posix_port::Wait::Timeout:
            // Picks up a byte that arrived just as the deadline passed.
            return Read(dest);
        }
    }
}

void SerialPort::SleepUntil(TimePoint when)
{
    // The scheduler overshoots a short sleep by more than the wait itself.
    if (when - Clock::now() < std::chrono::milliseconds(1)) {
        while (Clock::now() < when) {
        }
        return;
    }
    std::this_thread::sleep_until(when);
}

bool SerialPort::HungUp() const
{
    return isOpen && handle >= 0 && posix_port::HungUp(handle);
}

bool SerialPort::ChangeLine(LineCode code)
{
    return handle >= 0 && ChangeModemLine(handle, code);
}

void SerialPort::Close()
{
    if (isOpen && handle >= 0)
        posix_port::CloseDevice(handle);
    isOpen = 0;
    handle = -1;
    lineGone_ = false;
    ForgetExchange();
}
