// What a board's result says: its log object and the wording of a failure.
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "production/production.h"
#include "production/store/record_store.h"

namespace production {

using store::EscapeInvalidUtf8;

namespace {

// Formats a time point as UTC with milliseconds, so 1500 ms after the epoch gives
// "1970-01-01T00:00:01.500Z".
std::string UtcTime(std::chrono::system_clock::time_point t)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    std::tm utc{};
    // Fills the local struct rather than the C library's shared one, so calls from several threads
    // do not disturb each other.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

// Empty text becomes JSON null, which is what a default-constructed json value holds; other text
// is made valid UTF-8 first.
nlohmann::ordered_json TextOrNull(const std::string& text)
{
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(EscapeInvalidUtf8(text));
}

}  // namespace

std::string FailureReason(const device::Result& r)
{
    using device::ErrorKind;
    char text[64];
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
        std::snprintf(text, sizeof text, "wrote %02X, read %02X", r.difference.wrote,
                      r.difference.read);
        return text;
    case ErrorKind::LineGone:
        return "the port went away (adapter unplugged?)";
    case ErrorKind::Cancelled:
        return "interrupted";
    case ErrorKind::BadRequest:
        return "the boot loader's commands cannot carry this request";
    }
    // With no default in the switch, a compiler can warn about a kind without a case; a value
    // outside the listed ones ends here.
    return "unknown failure";
}

// A verify difference carries the address of its own mismatch, which is preferred; other kinds
// pass on the result's address, which may be empty.
std::optional<std::uint32_t> FailureAddress(const device::Result& result)
{
    return result.kind == device::ErrorKind::VerifyDifference
               ? std::optional<std::uint32_t>(result.difference.address)
               : result.address;
}

// Without an address the " at ..." part is left out: step "erase" with a NACK gives "erase: the
// chip answered NACK (0x1F)".
std::string DescribeFailure(std::string_view step, const device::Result& result)
{
    std::string text(step);
    if (const std::optional<std::uint32_t> at = FailureAddress(result))
        text += " at " + Hex(*at);
    return text + ": " + FailureReason(result);
}

// `digits` is a minimum, padded with zeros: 0x1F with 4 digits and the prefix gives "0x001F",
// while 0x12345 keeps its five digits. The widest 64-bit value takes 16 digits, which fits the
// buffer with prefix and terminator.
std::string Hex(std::uint64_t value, int digits, bool prefix)
{
    char text[24];
    std::snprintf(text, sizeof text, "%s%0*llX", prefix ? "0x" : "", digits,
                  static_cast<unsigned long long>(value));
    return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes, std::string_view gap)
{
    std::string text;
    for (std::uint8_t b : bytes) {
        // The gap goes only between bytes: 0A and FF with a gap of " " give "0A FF", and no bytes
        // give an empty string.
        if (!text.empty())
            text += gap;
        text += Hex(b, 2, false);
    }
    return text;
}

std::string LogLine(const BoardReport& r, const Job& job)
{
    static const char* const kResults[] = {"pass", "fail", "skip", "untouched"};
    // In the order a reader looks for them.
    nlohmann::ordered_json o;
    o["time"] = UtcTime(r.finished);
    o["port"] = EscapeInvalidUtf8(r.port);
    o["uid"] = TextOrNull(r.uid);
    o["file"] = EscapeInvalidUtf8(job.file);
    o["sha256"] = job.sha256;
    // The outcome's numeric value is the index, so kResults must follow the order of that enum.
    o["result"] = kResults[static_cast<int>(r.outcome)];
    o["failure"] = TextOrNull(r.failure);
    // Rounds to whole milliseconds: 12.34567 is logged as 12.346.
    o["duration"] = std::round(r.seconds * 1000) / 1000;
    // A board without a serial has no "serial" key at all, unlike uid and failure, which are
    // written as null.
    if (r.serial)
        o["serial"] = *r.serial;
    // Texts are made valid above; a byte that slipped through must not cost the line.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace production
