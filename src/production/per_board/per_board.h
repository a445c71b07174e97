// The line's own per-board program: run for each board before anything is erased, it answers
// with bytes to write (a MAC address, a key, calibration) and a note. Knows no front end.
//
// Offers: RunPerBoard (runs the command through /bin/sh -c with the board's facts on standard
// input and in the environment, under a time limit), RunAfterPass (the program after a pass, the
// same way), ParsePerBoardAnswer (its standard output),
// CheckPerBoardWrites (the bytes against the flash, the image and the serial number).
// Called by: the production runner's board job; the fuzz target.
// Threads: any; RunPerBoard blocks its caller until the program ends or is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace production::per_board {

// Adjacent writes are merged; more than this many after merging fail the board.
inline constexpr std::size_t kMaxWrites = 64;
// The program's last line on standard error is kept to this many characters, the cut marked.
inline constexpr std::size_t kMaxKeptLine = 500;

struct BoardFacts {
    std::string uid;  // hex
    std::string port;
    std::string station;
    std::optional<std::uint64_t> serial;
    std::string firmwareFile;
    std::string firmwareSha256;
    std::uint32_t flashAddress = 0;
    std::uint32_t flashSize = 0;
};

struct Write {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

struct Answer {
    std::vector<Write> writes;  // by address, none overlapping another
    std::string note;
};

// What went wrong, in the words a FAIL line takes.
class PerBoardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The program was stopped by the caller (a second Ctrl-C) and killed at once.
class PerBoardInterrupted : public PerBoardError {
public:
    using PerBoardError::PerBoardError;
};

// `{"writes": [{"address": "0x0800FC00", "data": "00A0C9..."}], "note": "..."}`: both keys may be
// left out, no other key is taken; an address is a hex text or a number, data an even number of
// hex digits. Writes that touch are merged into one; at most kMaxWrites remain. Throws
// PerBoardError with the reason.
Answer ParsePerBoardAnswer(std::string_view text);

// Empty when every write lies inside the flash and clear of `taken` (the image's and the serial
// number's ranges, [first, end)); else the reason.
std::string CheckPerBoardWrites(const Answer& answer, std::uint32_t flashAddress,
                                std::uint32_t flashSize,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& taken);

// The JSON object the program reads on standard input.
std::string FactsJson(const BoardFacts& facts);

// Runs `command` through /bin/sh -c (the board's facts on standard input and as KELBRI_UID,
// KELBRI_PORT, KELBRI_STATION, KELBRI_SERIAL, KELBRI_FIRMWARE_SHA256), and parses its answer once
// it has exited. It is killed past `timeout`, or as soon as `cancelled` (asked every 50 ms) says
// so; either way, and when it ends by itself, whatever it started is killed too: its process
// group, and what left it for a session of its own (each run marks its processes' environment,
// and what carries the mark is found in /proc). Throws PerBoardError: it did not start, exited
// non-zero or on a signal, ran too long, or answered something else (PerBoardInterrupted when
// cancelled); the program's last line on standard error goes with the reason.
Answer RunPerBoard(const std::string& command, const BoardFacts& facts,
                   std::chrono::milliseconds timeout, const std::function<bool()>& cancelled = {});

// The program after a board passed (a label printer, a functional test): the same contract with
// `input` (the board's record as JSON) on standard input and no answer to parse; returns its last
// line on standard output. Throws as RunPerBoard does, "after-pass program ...".
std::string RunAfterPass(const std::string& command, const std::string& input,
                         const BoardFacts& facts, std::chrono::milliseconds timeout,
                         const std::function<bool()>& cancelled = {});

// Kills the process groups of every program RunPerBoard runs now. Async-signal-safe: the last
// resort of a signal handler.
void KillRunningPrograms();

}  // namespace production::per_board
