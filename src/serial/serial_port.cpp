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
        if (value > INT_MAX)
            value = INT_MAX;
    }
    return negative ? -value : value;
}

Message PortMessage(const char* text, std::string detail = {})
{
    Message m;
    m.text = text;
    m.caption = kAppTitle;
    m.icon = MessageIcon::Exclamation;
    m.detail = std::move(detail);
    return m;
}

}  // namespace

std::chrono::microseconds WireTime(std::size_t bytes, unsigned rate)
{
    // A rate the device would not tell us is treated as the slowest of the list.
    unsigned effective = rate != 0 ? rate : 600;
    return std::chrono::microseconds(static_cast<long long>(bytes) * 11 * 1000000 / effective);
}

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const std::string& portName, const std::string& rateText, MessageOwner* owner)
{
    if (portName.empty()) {
        ShowMessage(owner, PortMessage(kMsgChoosePort));
        return false;
    }
    if (rateText.empty()) {
        ShowMessage(owner, PortMessage(kMsgChooseRate));
        return false;
    }
    if (isOpen)
        Close();

    long rate = RateFromText(rateText);
    std::string reason;
    int fd = posix_port::OpenExclusive(portName, &reason);
    if (fd < 0) {
        openError_ = reason;
        ShowMessage(owner, PortMessage(kMsgOpenFailed, reason));
        return false;
    }
    handle = fd;
    lineGone_ = false;
    needsQuiet_ = false;
    openError_.clear();
    Configure(rate > 0 ? static_cast<unsigned>(rate) : 0);
    isOpen = 1;
    return true;
}

void SerialPort::Configure(unsigned rate)
{
    if (handle < 0)
        return;
    unsigned reported = posix_port::ConfigureDevice(handle, rate);
    rate_ = reported != 0 ? reported : rate;
}

bool SerialPort::Write(const std::uint8_t* bytes, std::size_t count)
{
    if (handle < 0 || lineGone_)
        return false;
    if (needsQuiet_)
        WaitForQuietLine();
    posix_port::FlushBoth(handle);
    // About a second for the driver to take the block, as long as the block itself needs.
    auto deadline = Clock::now() + std::chrono::seconds(1) + WireTime(count, rate_);
    bool ok = posix_port::WriteAll(handle, bytes, count, deadline);
    lastWriteCount_ = count;
    if (!ok)
        lineGone_ = true;
    return ok;
}

std::size_t SerialPort::Read(std::uint8_t* dest)
{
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
        switch (posix_port::WaitReadable(handle, deadline)) {
        case posix_port::Wait::Readable:
            continue;
        case posix_port::Wait::Gone:
            lineGone_ = true;
            return 0;
        case posix_port::Wait::Timeout:
            return Read(dest);
        }
    }
}

std::size_t SerialPort::ReadUntilAck(std::uint8_t* dest, std::chrono::milliseconds window)
{
    auto deadline = Clock::now() + window + WireTime(lastWriteCount_ + 1, rate_);
    lastAckWasNack_ = false;
    for (;;) {
        std::size_t got = ReadBy(dest, deadline);
        if (got == 0) {
            MarkExchangeFailed();
            return 0;
        }
        if (dest[0] == 0x79)
            return got;
        if (dest[0] == 0x1F) {
            // A refusal is final; waiting out the window would only delay the failure.
            lastAckWasNack_ = true;
            MarkExchangeFailed();
            return 0;
        }
        // Any other first byte is not an answer: drop that read and keep listening.
    }
}

bool SerialPort::HungUp() const
{
    return isOpen && handle >= 0 && posix_port::HungUp(handle);
}

void SerialPort::WaitForQuietLine()
{
    needsQuiet_ = false;
    // A stream that never pauses must not hold the next command forever.
    auto giveUp = Clock::now() + std::chrono::seconds(1);
    std::uint8_t scratch[257];
    for (;;) {
        auto now = Clock::now();
        if (now >= giveUp)
            return;
        auto quietUntil = std::min(now + kQuietGap, giveUp);
        if (ReadBy(scratch, quietUntil) == 0)
            return;
    }
}

void SerialPort::Close()
{
    if (isOpen && handle >= 0)
        posix_port::CloseDevice(handle);
    isOpen = 0;
    handle = -1;
    lineGone_ = false;
    needsQuiet_ = false;
}
