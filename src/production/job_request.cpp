// A front end's request, checked once and made into the run's Job.
#include <unistd.h>

#include <algorithm>
#include <array>

#include "options/options_file.h"
#include "production/production.h"

namespace production {

namespace {

// A serial number may pass 32 bits; the store keeps it as a signed 64-bit number, and 48 bits are
// more boards than any line makes.
constexpr std::uint64_t kSerialMax = 0xFFFFFFFFFFFFull;
// A board's per-board step is seconds of work; a day's limit would let a hung program hold the
// station for a shift.
constexpr double kPerBoardTimeoutMax = 600;

// Decimal, or hexadecimal after 0x, at most `max`.
std::uint64_t Number(RequestField field, const std::string& text, std::uint64_t max)
{
    auto value = ParseUnsigned(text, max);
    if (!value)
        throw RequestError(field, "bad number for {" + std::string(FieldKey(field)) + "}: " + text +
                                      " (decimal, or hexadecimal after 0x, at most " +
                                      std::to_string(max) + ")");
    return *value;
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "station";
    return name;
}

bool Overlaps(const std::vector<ImageSegment>& segments, std::uint32_t address, std::size_t length)
{
    return std::any_of(segments.begin(), segments.end(), [&](const ImageSegment& s) {
        return address < s.End() && s.address < std::uint64_t(address) + length;
    });
}

void PrepareOptions(const JobRequest& r, Job& job)
{
    const std::string lock =
        " sets rdp = 2, which locks every board for ever: add {lock-forever} if that is what "
        "you want";
    if (!r.optionsFile.empty()) {
        if (r.optionBytes)
            throw RequestError(RequestField::OptionsFile,
                               "{options-from} and whole option bytes exclude each other");
        OptionsFile file;
        try {
            file = ReadOptionsFile(r.optionsFile);
        } catch (const OptionFieldError& e) {
            throw RequestError(RequestField::OptionsFile, e.what());
        }
        if (file.locksForever && !r.lockForever)
            throw RequestError(RequestField::LockForever, r.optionsFile + lock);
        job.optionChange = file.change;
    } else if (r.optionBytes) {
        if (!r.optionBytes->codec || r.optionBytes->bytes.size() != r.optionBytes->codec->Size())
            throw RequestError(RequestField::OptionBytes,
                               "the option bytes are not a whole area of their layout");
        if (r.optionBytes->codec->ReadProtectionLevel(r.optionBytes->bytes) == 2 && !r.lockForever)
            throw RequestError(RequestField::LockForever, "the option bytes" + lock);
        job.optionBytes = r.optionBytes;
    }
}

void PrepareSerial(const JobRequest& r, PreparedJob& prepared)
{
    if (!r.serial) {
        if (r.newSerial)
            throw RequestError(RequestField::NewSerial, "{new-serial} needs {serial-at}");
        return;
    }
    const JobRequest::Serial& s = *r.serial;
    if (s.at.empty()) {
        if (!s.start.empty())
            throw RequestError(RequestField::SerialStart, "{serial-start} needs {serial-at}");
        if (!s.end.empty())
            throw RequestError(RequestField::SerialEnd, "{serial-end} needs {serial-at}");
        throw RequestError(RequestField::SerialAt,
                           "{serial-at} is empty: give the flash address of the serial number");
    }
    Job::Serial serial;
    serial.address = static_cast<std::uint32_t>(Number(RequestField::SerialAt, s.at, 0xFFFFFFFFu));
    auto format = ParseSerialFormat(s.format);
    if (!format)
        throw RequestError(RequestField::SerialFormat,
                           "bad value for {serial-format}: " + s.format +
                               " (u32le, or ascii:W with W from 1 to 20)");
    serial.format = *format;
    if (!s.start.empty())
        prepared.serialStart = Number(RequestField::SerialStart, s.start, kSerialMax);
    if (!s.end.empty())
        prepared.serialEnd = Number(RequestField::SerialEnd, s.end, kSerialMax);
    if (prepared.serialStart && prepared.serialEnd && *prepared.serialEnd < *prepared.serialStart)
        throw RequestError(RequestField::SerialEnd,
                           "{serial-end} " + s.end + " lies before {serial-start} " + s.start);
    // The widest number the pool may give decides the bytes' length.
    auto bytes =
        SerialBytes(prepared.serialEnd.value_or(prepared.serialStart.value_or(0)), serial.format);
    if (!bytes)
        throw RequestError(RequestField::SerialFormat,
                           "serial number " + (s.end.empty() ? s.start : s.end) +
                               " does not fit {serial-format} " + s.format);
    if (serial.address < device::CommonFlashBase())
        throw RequestError(RequestField::SerialAt,
                           "{serial-at} " + Hex(serial.address) + " lies below the flash");
    if (Overlaps(prepared.job.segments, serial.address, bytes->size()))
        throw RequestError(RequestField::SerialAt,
                           "{serial-at} " + Hex(serial.address) + " lies inside " + r.file);
    prepared.job.serial = serial;
}

}  // namespace

std::string_view FieldKey(RequestField field)
{
    switch (field) {
    case RequestField::File:
        return "file";
    case RequestField::Go:
        return "go";
    case RequestField::ResetAfter:
        return "reset-after";
    case RequestField::OptionsFile:
        return "options-from";
    case RequestField::OptionBytes:
        return "option-bytes";
    case RequestField::LockForever:
        return "lock-forever";
    case RequestField::PerBoardTimeout:
        return "per-board-timeout";
    case RequestField::AfterPassTimeout:
        return "after-pass-timeout";
    case RequestField::Quantity:
        return "quantity";
    case RequestField::SerialAt:
        return "serial-at";
    case RequestField::SerialStart:
        return "serial-start";
    case RequestField::SerialEnd:
        return "serial-end";
    case RequestField::SerialFormat:
        return "serial-format";
    case RequestField::NewSerial:
        return "new-serial";
    }
    return "?";
}

RequestError::RequestError(RequestField field, std::string reason)
    : Error(reason), field_(field), reason_(std::move(reason))
{
}

std::string RequestError::Describe(const std::function<std::string(RequestField)>& name) const
{
    static constexpr std::array kFields = {RequestField::File,
                                           RequestField::Go,
                                           RequestField::ResetAfter,
                                           RequestField::OptionsFile,
                                           RequestField::OptionBytes,
                                           RequestField::LockForever,
                                           RequestField::PerBoardTimeout,
                                           RequestField::AfterPassTimeout,
                                           RequestField::Quantity,
                                           RequestField::SerialAt,
                                           RequestField::SerialStart,
                                           RequestField::SerialEnd,
                                           RequestField::SerialFormat,
                                           RequestField::NewSerial};
    std::string text = reason_;
    for (RequestField field : kFields) {
        const std::string key = "{" + std::string(FieldKey(field)) + "}";
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            const std::string named = name(field);
            text.replace(at, key.size(), named);
            at += named.size();
        }
    }
    return text;
}

PreparedJob PrepareJob(const JobRequest& r)
{
    PreparedJob prepared;
    Job& job = prepared.job;
    job.baud = r.baud;
    job.resetMode = r.resetMode;
    job.connectTimeout = r.connectTimeout;
    job.loop = r.loop;
    job.again = r.again;
    job.go = r.go;
    job.resetAfter = r.resetAfter;
    if (r.go && r.resetAfter)
        throw RequestError(RequestField::ResetAfter,
                           "{go} and {reset-after} both start the program; give one");

    ImageReadOptions read;
    read.binaryAddress = r.binaryAddress.value_or(device::CommonFlashBase());
    read.requireHexEnd = true;  // a truncated download must not be written as if whole
    ImageLoad load = LoadImageFile(r.file, read);
    if (load.error)
        throw RequestError(RequestField::File, r.file + ": " + load.error->Describe());
    if (load.image.segments.empty())
        throw RequestError(RequestField::File, r.file + ": holds no data to program");
    job.segments = std::move(load.image.segments);
    job.file = r.file;
    try {
        job.sha256 = FileSha256(r.file);
    } catch (const Error& e) {
        throw RequestError(RequestField::File, e.what());
    }

    PrepareOptions(r, job);
    job.station = r.station.empty() ? HostName() : r.station;
    job.skipKnown = r.skipKnown;
    // The line's programs, before the erase and after the pass: one contract.
    auto lineProgram = [](const std::string& command, std::optional<double> timeout,
                          RequestField field) -> std::optional<Job::PerBoard> {
        if (command.empty())
            return std::nullopt;
        const double seconds = timeout.value_or(10);
        if (!(seconds > 0) || seconds > kPerBoardTimeoutMax)
            throw RequestError(field, "{" + std::string(FieldKey(field)) +
                                          "} must be more than 0 seconds and at most " +
                                          std::to_string(static_cast<int>(kPerBoardTimeoutMax)));
        return Job::PerBoard{command,
                             std::chrono::milliseconds(static_cast<long long>(seconds * 1000))};
    };
    job.perBoard = lineProgram(r.perBoard, r.perBoardTimeout, RequestField::PerBoardTimeout);
    job.afterPass = lineProgram(r.afterPass, r.afterPassTimeout, RequestField::AfterPassTimeout);
    job.lot = r.lot;
    if (r.quantity) {
        if (r.lot.empty())
            throw RequestError(RequestField::Quantity, "{quantity} needs a lot");
        job.quantity = r.quantity;
    }
    PrepareSerial(r, prepared);
    return prepared;
}

}  // namespace production
