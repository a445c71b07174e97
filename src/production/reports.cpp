// What a board's result says: its log object and the wording of a failure.
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "production/production.h"

namespace production {

namespace {

std::string UtcTime(std::chrono::system_clock::time_point t)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are not).
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Valid UTF-8 as it is; each byte that is not part of a valid sequence as \xNN, so that a file
// name in another encoding stays readable and tells its bytes.
std::string EscapeInvalidUtf8(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t n = Utf8Length(text, at)) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
        out += escaped;
        ++at;
    }
    return out;
}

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
    return "unknown failure";
}

std::optional<std::uint32_t> FailureAddress(const device::Result& result)
{
    return result.kind == device::ErrorKind::VerifyDifference
               ? std::optional<std::uint32_t>(result.difference.address)
               : result.address;
}

std::string DescribeFailure(std::string_view step, const device::Result& result)
{
    std::string text(step);
    if (const std::optional<std::uint32_t> at = FailureAddress(result))
        text += " at " + Hex(*at);
    return text + ": " + FailureReason(result);
}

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
        if (!text.empty())
            text += gap;
        text += Hex(b, 2, false);
    }
    return text;
}

std::string LogLine(const BoardReport& r, const Job& job)
{
    static const char* const kResults[] = {"pass", "fail", "skip"};
    // In the order a reader looks for them.
    nlohmann::ordered_json o;
    o["time"] = UtcTime(r.finished);
    o["port"] = EscapeInvalidUtf8(r.port);
    o["uid"] = TextOrNull(r.uid);
    o["file"] = EscapeInvalidUtf8(job.file);
    o["sha256"] = job.sha256;
    o["result"] = kResults[static_cast<int>(r.outcome)];
    o["failure"] = TextOrNull(r.failure);
    o["duration"] = std::round(r.seconds * 1000) / 1000;
    if (r.serial)
        o["serial"] = *r.serial;
    // Texts are made valid above; a byte that slipped through must not cost the line.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace production
