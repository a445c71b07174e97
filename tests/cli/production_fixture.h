// The production runner's tests: kelbri-cli and kelbri-vchip as programs, their output read line by
// line with bounded waits, and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "vchip/vchip.h"

namespace production_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TempFolder {
    TempFolder()
    {
        char pattern[] = "/tmp/kelbri-production-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    // Division binds tighter than addition, so "sqlite:" + folder / "line.db" needs no
    // parentheses.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// With seed 7 the bytes begin 7, 44, 81. The sequence repeats every 256 bytes, and seeds 7 and 8
// give contents that differ at every position.
inline Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<std::uint8_t>(i * 37 + seed);
    return b;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty list, just as an empty file does. A last line
// without a line break is included.
inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A program as a child: standard output and error on one pipe (or one pseudo-terminal with
// `terminal`), read line by line.
class Child : public ChildProcess {
public:
    // With an empty runtimeDir no entry is passed for XDG_RUNTIME_DIR, which is different from
    // passing the variable with an empty value.
    Child(const std::string& exe, const std::vector<std::string>& args,
          const std::string& runtimeDir = {}, bool terminal = false)
        : ChildProcess(exe, args,
                       {runtimeDir.empty()
                            ? std::vector<std::pair<std::string, std::string>>{}
                            : std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR",
                                                                                runtimeDir}},
                        false, terminal ? Stream::Terminal : Stream::Pipe, Stream::ToOutput})
    {
    }

    std::string Line(std::chrono::milliseconds within = 20s) { return ChildProcess::Line(within); }

    // Lines until one starts with `prefix` (returned), or empty when none came within `within`.
    std::string LineStarting(const std::string& prefix, std::chrono::milliseconds within = 20s)
    {
        // One deadline covers the whole search. Each read gets only the time that is left, so a
        // program that keeps printing other lines cannot stretch the wait.
        auto deadline = Clock::now() + within;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {};
            std::string line = Line(left);
            // An empty string can be a blank line or a read that ran out of time, and the clock
            // tells the two apart.
            if (line.empty() && Clock::now() >= deadline)
                return {};
            if (line.rfind(prefix, 0) == 0)
                return line;
            // An empty read from a child that has ended means nothing more will come, so the
            // search stops early. From a living child it counts as a blank line, and the search
            // goes on.
            if (line.empty() && !Alive())
                return {};
        }
    }

    std::string Rest(std::chrono::milliseconds within = 20s) { return ChildProcess::Rest(within); }
    int Wait(std::chrono::milliseconds within = 20s) { return ChildProcess::Wait(within); }
};

// An operator takes longer than the loop needs to start asking whether the board is still there.
inline void AwaitPresenceCheck(const vchip::VirtualChip& chip)
{
    auto answered = [&] {
        auto records = chip.Commands();
        return std::count_if(records.begin(), records.end(), [](const vchip::CommandRecord& r) {
            return r.code == 0x01 && r.outcome == vchip::Outcome::Acked;
        });
    };
    // The chip records an answer as it starts sending it: the second shows the first arrived.
    const auto before = answered();
    EXPECT_TRUE(chip.WaitFor([&] { return answered() >= before + 2; }, 5s));
}

inline std::string Cli()
{
    return KELBRI_CLI_EXE;
}

inline std::string Vchip()
{
    return KELBRI_VCHIP_EXE;
}

}  // namespace production_test
