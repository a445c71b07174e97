/*
 * Writes plain lines or JSON objects to one stream, and notes, errors and a redrawn progress bar
 * to a second one. In JSON mode OnProgress passes each event on as an object; otherwise, on a
 * terminal, it updates the one Bar and redraws it at a limited rate. Text, Note and Error take the
 * same mutex and first end the bar's line, so that no text lands inside a bar. They also pass
 * their line through Printable, which escapes control bytes before the terminal sees them.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "cli/cli.h"

namespace cli {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRedrawGap = std::chrono::milliseconds(100);  // at most 10 redraws a second
constexpr int kBarWidth = 24;

bool BytePhase(device::Phase phase)
{
    return phase == device::Phase::Write || phase == device::Phase::Verify ||
           phase == device::Phase::Read;
}

std::string KiB(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

// "0.3/1.0 KiB", or "300/300 bytes" for a transfer below 1 KiB that would read 0.0/0.0 KiB.
std::string Amount(std::uint64_t done, std::uint64_t total)
{
    if (total < 1024)
        return std::to_string(done) + "/" + std::to_string(total) + " bytes";
    return KiB(done) + "/" + KiB(total) + " KiB";
}

// The switch of unit comes before rounding, so 1023.7 still reads "1024 bytes/s" and 1024.0 reads
// "1.0 KiB/s".
std::string RateText(double bytesPerSecond)
{
    if (bytesPerSecond < 1024)
        return std::to_string(std::lround(bytesPerSecond)) + " bytes/s";
    return KiB(static_cast<std::uint64_t>(bytesPerSecond)) + " KiB/s";
}

// Rounding before the split turns 59.7 s into "1:00" instead of "0:60". Minutes do not carry into
// hours: 3725 s gives "62:05".
std::string ClockText(double seconds)
{
    long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

// The bar drawn on the terminal's last line; with verify, the write bar also counts what was
// read back, as both advance block by block.
struct Output::Bar {
    device::Phase phase;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    // Empty until a Verify event follows a write bar of the same total; a verify with no such
    // write gets a bar of its own.
    std::optional<std::uint64_t> verified;
    Clock::time_point start;
    Clock::time_point drawn;
    bool everDrawn = false;
};

std::string Printable(std::string_view text)
{
    std::string safe;
    safe.reserve(text.size());
    auto escape = [&safe](unsigned char byte) {
        char code[8];
        // Four characters and the terminator fit in the buffer; the unsigned parameter keeps bytes
        // from 0x80 up at two hex digits.
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        safe += code;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            safe += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A UTF-8 sequence is kept whole when it is well formed (no overlong form, no C1 control,
        // nothing beyond U+10FFFF); anything else is escaped byte by byte.
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        // The bounds test comes before the loop and the look at the second byte, so a sequence cut
        // off at the end of the text is never read past it.
        bool whole = length > 0 && byte <= 0xF4 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            // These lead bytes narrow the range of the second byte: after 0xE0 and 0xF0 a low one
            // is overlong, after 0xF4 a high one passes U+10FFFF, after 0xED a high one is a
            // surrogate, and after 0xC2 a low one is a C1 control.
            if ((byte == 0xE0 && second < 0xA0) || (byte == 0xF0 && second < 0x90) ||
                (byte == 0xF4 && second > 0x8F) || (byte == 0xED && second > 0x9F) ||
                (byte == 0xC2 && second < 0xA0))
                whole = false;
        }
        if (!whole) {
            escape(byte);
            // One byte is passed, not the whole length, so a plain character after a broken lead
            // byte is still shown as itself.
            ++i;
            continue;
        }
        safe.append(text.substr(i, length));
        i += length;
    }
    return safe;
}

// JSON mode overrides quiet, so notes still reach the error stream when both are set.
Output::Output(const GlobalOptions& global, std::FILE* out, std::FILE* err)
    : out_(out), err_(err), json_(global.json), quiet_(global.quiet && !global.json)
{
    SetTerminal(isatty(fileno(err_)) == 1);
}

Output::~Output()
{
    EndProgress();
}

void Output::Text(const std::string& line)
{
    if (json_ || quiet_)
        return;
    std::lock_guard lock(mutex_);
    EndBarLocked();
    std::fprintf(out_, "%s\n", Printable(line).c_str());
    std::fflush(out_);
}

void Output::Note(const std::string& line)
{
    if (quiet_)
        return;
    std::lock_guard lock(mutex_);
    EndBarLocked();
    std::fprintf(err_, "%s\n", Printable(line).c_str());
    std::fflush(err_);
}

void Output::Error(const std::string& line)
{
    std::lock_guard lock(mutex_);
    EndBarLocked();
    std::fprintf(err_, "kelbri-cli: %s\n", Printable(line).c_str());
    std::fflush(err_);
}

void Output::Event(const nlohmann::json& object)
{
    if (!json_)
        return;
    // Bytes that are not UTF-8 become replacement characters; the default handler would throw
    // here.
    std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void Output::EndProgress()
{
    std::lock_guard lock(mutex_);
    EndBarLocked();
}

// The caller holds mutex_. A bar that was never drawn is dropped without a newline, so phases of
// one step leave no empty line.
void Output::EndBarLocked()
{
    if (bar_ && bar_->everDrawn) {
        std::fputs("\n", err_);
        std::fflush(err_);
    }
    bar_.reset();
}

void Output::OnProgress(const device::Progress& event)
{
    if (json_) {
        Event({{"event", "progress"},
               {"phase", device::PhaseName(event.phase)},
               {"done", event.done},
               {"total", event.total}});
        return;
    }
    if (!terminal_)
        return;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    bool verifyOfWrite = event.phase == device::Phase::Verify && bar_ &&
                         bar_->phase == device::Phase::Write && bar_->total == event.total;
    if (verifyOfWrite) {
        bar_->verified = event.done;
    } else {
        // A count that goes back means the phase started over, so the bar and its clock start over
        // too.
        if (!bar_ || bar_->phase != event.phase || bar_->total != event.total ||
            event.done < bar_->done) {
            EndBarLocked();
            bar_ = std::make_unique<Bar>(Bar{event.phase, event.total, 0, {}, now, now, false});
        }
        bar_->done = event.done;
    }
    Bar& bar = *bar_;
    // A phase of one step (connect, a mass erase, go) has nothing to show in between.
    if (!BytePhase(bar.phase) && bar.total == 1)
        return;
    // With verify both counts must reach the total: 1024 written and 768 verified of 1024 is not
    // finished. A finished bar skips the redraw gap, or its last state might never be shown.
    bool finished = bar.done >= bar.total && (!bar.verified || *bar.verified >= bar.total);
    if (bar.everDrawn && now - bar.drawn < kRedrawGap && !finished)
        return;

    std::string line = "\r";
    line += device::PhaseName(bar.phase);
    if (bar.verified)
        line += "+verify";
    line.resize(std::max<std::size_t>(line.size(), 14), ' ');
    // The slower of the two counts is shown, so a block counts once it is written and read back.
    std::uint64_t shown = bar.verified ? std::min(bar.done, *bar.verified) : bar.done;
    if (bar.total > 0) {
        int filled = static_cast<int>(static_cast<double>(shown) * kBarWidth /
                                      static_cast<double>(bar.total));
        line += '[';
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
        line += "] ";
    }
    double seconds = std::chrono::duration<double>(now - bar.start).count();
    if (BytePhase(bar.phase)) {
        line += Amount(shown, bar.total);
        // A rate over the first few milliseconds would jump about, and a count of zero would make
        // the time left a division by zero.
        if (seconds > 0.05 && shown > 0) {
            double rate = static_cast<double>(shown) / seconds;
            line += "  " + RateText(rate);
            if (!finished)
                line += "  " + ClockText(static_cast<double>(bar.total - shown) / rate) + " left";
            else
                line += "  " + ClockText(seconds);
        }
    } else if (bar.total > 0) {
        line += std::to_string(shown) + "/" + std::to_string(bar.total);
    } else {
        // With no known total the count is of attempts already made, so 0 reads "attempt 1".
        line += "attempt " + std::to_string(shown + 1);
    }
    // Clears what a longer earlier line left to the right of this one.
    line += "\x1b[K";
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    bar.drawn = now;
    bar.everDrawn = true;
}

}  // namespace cli
