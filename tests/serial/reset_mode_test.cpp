/*
 * Checks the order and timing in which SerialPort::ApplyResetMode drives DTR and RTS. A
 * LineRecorder registers an observer, so line changes made during its lifetime land in `records`
 * with handle, code and time for the tests to compare. The port sits on a pseudo-terminal or stays
 * closed, so no hardware is needed.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "serial/serial.h"
#include "support/pty_pair.h"

using Clock = std::chrono::steady_clock;

namespace {

struct LineRecord {
    int fd;
    LineCode code;
    Clock::time_point at;
};

// Records every line change the serial layer makes while it lives.
struct LineRecorder {
    LineRecorder()
    {
        // The observer holds `this`, so a recorder must stay at one address until its destructor
        // removes the observer.
        id = AddModemLineObserver([this](int fd, LineCode code) {
            std::lock_guard lock(mutex);
            records.push_back({fd, code, Clock::now()});
        });
    }
    ~LineRecorder() { RemoveModemLineObserver(id); }
    std::vector<LineCode> Codes() const
    {
        std::vector<LineCode> codes;
        for (auto& r : records)
            codes.push_back(r.code);
        return codes;
    }
    int id;
    std::mutex mutex;
    std::vector<LineRecord> records;
};

}  // namespace

TEST(ResetModes, EachModeDrivesItsSequenceWithGapsOfAtLeast20us)
{
    // The index is the mode. In the four-step rows one line changes first and last while the other
    // pulses in between: row 2 clears RTS, clears and sets DTR, then sets RTS again.
    const std::vector<std::vector<LineCode>> expected = {
        {},
        {CLRDTR, SETDTR},
        {CLRRTS, CLRDTR, SETDTR, SETRTS},
        {SETRTS, CLRDTR, SETDTR, CLRRTS},
        {SETDTR, CLRDTR},
        {CLRRTS, SETDTR, CLRDTR, SETRTS},
        {SETRTS, SETDTR, CLRDTR, CLRRTS},
        {CLRRTS, SETRTS},
        {CLRDTR, CLRRTS, SETRTS, SETDTR},
        {SETDTR, CLRRTS, SETRTS, CLRDTR},
        {SETRTS, CLRRTS},
        {CLRDTR, SETRTS, CLRRTS, SETDTR},
        {SETDTR, SETRTS, CLRRTS, CLRDTR},
    };
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath, "115200"));
    // -1 and 13 lie just outside the table and must act like mode 0, without a line call.
    for (int mode = -1; mode <= 13; ++mode) {
        SCOPED_TRACE(mode);
        LineRecorder recorder;
        port.ApplyResetMode(mode);
        const auto& want =
            (mode >= 0 && mode < 13) ? expected[static_cast<std::size_t>(mode)] : expected[0];
        EXPECT_EQ(recorder.Codes(), want);
        for (std::size_t i = 1; i < recorder.records.size(); ++i)
            EXPECT_GE(recorder.records[i].at - recorder.records[i - 1].at,
                      std::chrono::microseconds(20));
        for (auto& r : recorder.records)
            EXPECT_EQ(r.fd, port.handle);
    }
}

TEST(ResetModes, AClosedPortMakesNoLineCallButStillWaits)
{
    SerialPort port;
    LineRecorder recorder;
    auto start = Clock::now();
    EXPECT_EQ(port.ApplyResetMode(DtrLowResetRtsLowBoot), 0);
    EXPECT_TRUE(recorder.records.empty());
    // 60 µs is three waits of 20 µs, as many as lie between four line calls.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(60));
}

// Text 9, for instance, names RTS low for reset and DTR high for boot, matching SETDTR, CLRRTS,
// SETRTS, CLRDTR in the table above.
TEST(ResetModes, ListTextsAreTheWiringTheyDrive)
{
    EXPECT_STREQ(kResetModeTexts[0], "不使用DTR\\RTS控制");
    EXPECT_STREQ(kResetModeTexts[2], "DTR低电平复位，RTS低电平进Bootloader");
    EXPECT_STREQ(kResetModeTexts[9], "RTS低电平复位，DTR高电平进Bootloader");
    EXPECT_STREQ(kResetModeTexts[12], "RTS高电平复位，DTR高电平进Bootloader");
}

TEST(ResetModes, LineDelayLastsAtLeast20us)
{
    // One wait may run long by chance and hide a delay that is too short, hence the repeats.
    for (int i = 0; i < 100; ++i) {
        auto start = Clock::now();
        LineDelay();
        ASSERT_GE(Clock::now() - start, std::chrono::microseconds(20));
    }
}
