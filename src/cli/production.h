// The production runner behind `kelbri-cli program`: one board's whole job, board after board on
// one port, one worker per port, the status display, the board log and the serial counter.
//
// Offers: ProgramCommand (the command table's entry), and the parts the runner is made of, so
// that tests can reach them: SerialFormat and SerialBytes, Sha256Hex and FileSha256, BoardLog,
// SerialCounter, ReadOptionsFile and ParseOptionsText.
// Called by: the command table (cli.cpp), the tests.
// Threads: ProgramCommand's run starts one worker thread per port and draws on the thread that
// called it. BoardLog::Append and SerialCounter may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"

namespace cli::production {

// ---- Serial numbers ---------------------------------------------------------------------------
struct SerialFormat {
    bool ascii = false;  // false: 4 bytes little-endian
    unsigned width = 4;  // ascii: the number of decimal digits, zero-padded
};
// "u32le" or "ascii:W" (W from 1 to 20); nullopt for anything else.
std::optional<SerialFormat> ParseSerialFormat(std::string_view text);
// The bytes that `number` is written as; nullopt when it does not fit the format.
std::optional<std::vector<std::uint8_t>> SerialBytes(std::uint64_t number, const SerialFormat& f);

// ---- Digests ----------------------------------------------------------------------------------
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
// The digest of a file's bytes as they are on disk. Throws CommandError (kExitUsage).
std::string FileSha256(const std::string& path);

// ---- The board log ----------------------------------------------------------------------------
// One JSON object a line, appended. Each line goes out in one write(2) on a descriptor opened with
// O_APPEND and is then flushed to the disk, so that other runs appending to the same file and a
// crash at any moment leave every earlier line whole.
class BoardLog {
public:
    // Throws CommandError (kExitUsage) when the file cannot be opened for appending.
    explicit BoardLog(const std::string& path);
    ~BoardLog();
    BoardLog(const BoardLog&) = delete;
    BoardLog& operator=(const BoardLog&) = delete;

    const std::string& Path() const { return path_; }
    // Empty on success, else what failed.
    std::string Append(const nlohmann::ordered_json& object);

private:
    std::string path_;
    int fd_ = -1;
};

// ---- The serial counter -----------------------------------------------------------------------
// The next serial number, kept in a state file. A number is reserved (the file already holds the
// one after it, replaced atomically and flushed) before it goes to a board, so that a run killed
// at any moment never gives a number twice; a number whose board failed is reused by the next
// board of the same worker, so that only passes count. A lock file beside the state file keeps
// runs that share it apart.
class SerialCounter {
public:
    // `start` is the first number when the state file does not exist yet. Throws CommandError
    // (kExitUsage) when the state file exists but cannot be read.
    SerialCounter(std::string statePath, std::uint64_t start);

    // The state file beside a log file.
    static std::string StatePathFor(const std::string& logPath);

    const std::string& Path() const { return path_; }
    // The number the next reservation would give (read from the file).
    std::uint64_t Peek() const;
    // Takes the next number. Throws CommandError (kExitUsage) when the state cannot be written.
    std::uint64_t Reserve();
    // A reserved number that no board got: handed back when nothing was reserved after it.
    void GiveBack(std::uint64_t number);

private:
    std::uint64_t ReadLocked() const;
    void WriteLocked(std::uint64_t next) const;

    std::string path_;
    std::uint64_t start_;
    mutable std::mutex mutex_;
};

// ---- Option settings from a file --------------------------------------------------------------
// `key = value` lines with the fields of `options set` (rdp, wrp, iwdg, stop-reset,
// standby-reset, boot1, vdda, data0, data1); blank lines and lines starting with # are skipped.
// Returns the 20 option bytes that `current` becomes with the named fields changed. Throws
// CommandError (kExitUsage) naming the file and line.
struct OptionsFile {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // in file order
    bool locksForever = false;                                // rdp = 2
};
OptionsFile ReadOptionsFile(const std::string& path);
// The same from the file's text; `path` names it in the errors.
OptionsFile ParseOptionsText(const std::string& content, const std::string& path);
device::OptionRecord ApplyOptionsFile(const OptionsFile& file, const device::OptionRecord& current);

// ---- The command ------------------------------------------------------------------------------
Command ProgramCommand();

}  // namespace cli::production
