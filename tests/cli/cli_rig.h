// kelbri-cli and kelbri-vchip as child processes, for the command line's tests: a scratch folder
// that is also the children's runtime folder (so only the chips a test starts are discovered), a
// run with its exit code and both outputs, and a virtual chip whose port is read from its first
// line. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Scratch {
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
Bytes Pattern(std::size_t count, unsigned seed);

// A child with its standard output and error on pipes (or standard error on a pseudo-terminal),
// with `runtime` as its runtime folder.
class Child : public ChildProcess {
public:
    Child(const std::string& exe, const std::vector<std::string>& args, const std::string& runtime,
          bool stderrOnTerminal = false)
        : ChildProcess(exe, args,
                       {{{"XDG_RUNTIME_DIR", runtime}},
                        false,
                        Stream::Pipe,
                        stderrOnTerminal ? Stream::Terminal : Stream::Pipe})
    {
    }
};

struct CliRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// kelbri-cli with `args`, to its end (60 s at most).
CliRun RunCli(const std::vector<std::string>& args, const std::string& runtime);

// kelbri-vchip with `args`, announced in `runtime`; Stop ends it with SIGTERM (so --dump writes).
class Vchip {
public:
    Vchip(const std::vector<std::string>& args, const std::string& runtime);
    ~Vchip();
    int Stop();
    void Signal(int signo) { child_.Signal(signo); }
    const std::string& Port() const { return port_; }

private:
    Child child_;
    std::string port_;
    bool stopped_ = false;
};

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

// A test with its scratch folder and, once started, one virtual chip that dumps its flash to
// Dumped() when it stops.
class ChipTest : public testing::Test {
protected:
    void StartChip(std::vector<std::string> args = {});
    // kelbri-cli with "-p <the chip's port>" before `args`.
    CliRun Cli(std::vector<std::string> args);
    // Stops the chip and returns its whole flash as it held it.
    Bytes Dumped();
    std::string Port() const { return chip->Port(); }

    Scratch scratch;
    std::unique_ptr<Vchip> chip;
};

// Every line of `out` as a JSON object; a line that is not one fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out);
// The chip's flash after `bytes` were loaded at offset `at` into an erased flash of `size`.
Bytes Erased(std::size_t size, std::size_t at = 0, const Bytes& bytes = {});
