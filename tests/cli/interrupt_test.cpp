// Ctrl-C in the middle of a transfer, and the progress a user sees: bars on a terminal, JSON
// lines, nothing with --quiet.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "cli_rig.h"

namespace {

class Interrupt : public ChipTest {};

// The last "done" of a progress line of `phase` in the JSON lines so far.
long Done(const std::string& out, const std::string& phase)
{
    // Stays -1 until a whole line of this phase has come, which tells "nothing yet" from a
    // reported 0.
    long done = -1;
    const std::string key = R"("done":)";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            break;  // the line is not whole yet
        // The piece runs from the key to the end of its line, so the phase is found only when it
        // stands after "done". For "done":4096,"phase":"write" the number begins right after the
        // key, and stol stops at the comma.
        std::string line = out.substr(at, end - at);
        if (line.find(R"("phase":")" + phase + "\"") != std::string::npos)
            done = std::stol(line.substr(key.size()));
    }
    return done;
}

TEST_F(Interrupt, DuringAWriteStopsBetweenBlocksAndLeavesTheChipUsable)
{
    StartChip();
    // The file fills the whole 64 KiB flash, so that plenty is left to write when the signal
    // arrives.
    WriteFile(scratch.File("big.bin"), Pattern(64 * 1024, 1));
    Child cli(KELBRI_CLI_EXE, {"-p", Port(), "--json", "write", scratch.File("big.bin")},
              scratch.path);
    // Waiting for 4096 written bytes makes sure the signal falls into the writing and not into the
    // connection or the erase.
    ASSERT_TRUE(cli.ReadUntil(
        [](const std::string& out, const std::string&) { return Done(out, "write") >= 4096; }, 20s))
        << cli.out << cli.err;
    cli.Signal(SIGINT);
    // 130 is 128 + 2, the number of SIGINT. Wait reports a child killed by a signal in the same
    // form, so the result line checked below is what shows that the command ended in good order.
    EXPECT_EQ(cli.Wait(10s), 130) << cli.err;
    auto lines = JsonLines(cli.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit"], 130);
    EXPECT_NE(result["error"].get<std::string>().find("interrupted"), std::string::npos);
    long written = Done(cli.out, "write");
    EXPECT_LT(written, 64 * 1024) << "stopped before the end";

    CliRun info = Cli({"info"});
    EXPECT_EQ(info.exit, 0) << "the port was closed cleanly and the boot loader still answers: "
                            << info.err;
}

TEST_F(Interrupt, DuringAReadLeavesNoFile)
{
    WriteFile(scratch.File("chip.bin"), Pattern(64 * 1024, 2));
    StartChip({"--load", scratch.File("chip.bin")});
    // The output gets a folder of its own, so the check for an empty folder also catches a
    // temporary file under another name.
    std::filesystem::create_directory(scratch.File("out"));
    Child cli(KELBRI_CLI_EXE, {"-p", Port(), "--json", "read", scratch.File("out/flash.hex")},
              scratch.path);
    ASSERT_TRUE(cli.ReadUntil(
        [](const std::string& out, const std::string&) { return Done(out, "read") >= 4096; }, 20s))
        << cli.out << cli.err;
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(10s), 130) << cli.err;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.File("out"))) << "no file, complete or partial";
}

TEST_F(Interrupt, ProgressIsABarOnATerminalOnly)
{
    WriteFile(scratch.File("chip.bin"), Pattern(16 * 1024, 2));
    StartChip({"--load", scratch.File("chip.bin")});
    // The clock starts before the child does, so the time includes its start and connection, and
    // the limit on redraws below is on the generous side.
    auto start = std::chrono::steady_clock::now();
    Child terminal(KELBRI_CLI_EXE,
                   {"-p", Port(), "read", scratch.File("a.bin"), "--length", "16384"}, scratch.path,
                   true);
    ASSERT_EQ(terminal.Wait(30s), 0) << terminal.err;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(terminal.err.find("\rread"), std::string::npos) << terminal.err;
    EXPECT_NE(terminal.err.find("16.0/16.0 KiB"), std::string::npos) << terminal.err;
    EXPECT_NE(terminal.err.find("KiB/s"), std::string::npos) << terminal.err;
    // Each redraw of the bar begins with a carriage return, so counting them counts the redraws. A
    // run of 1.5 s may have up to 17.
    auto redraws = std::count(terminal.err.begin(), terminal.err.end(), '\r');
    EXPECT_GE(redraws, 2);
    // At most ten a second, plus the final one.
    EXPECT_LE(static_cast<double>(redraws), seconds * 10 + 2) << terminal.err;

    // This child has a terminal too, so its silence can come only from -q.
    Child quiet(KELBRI_CLI_EXE,
                {"-p", Port(), "-q", "read", scratch.File("b.bin"), "--length", "4096"},
                scratch.path, true);
    EXPECT_EQ(quiet.Wait(30s), 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");

    // Below 1 KiB the bar counts bytes.
    Child small(KELBRI_CLI_EXE, {"-p", Port(), "read", scratch.File("d.bin"), "--length", "300"},
                scratch.path, true);
    ASSERT_EQ(small.Wait(30s), 0) << small.err;
    EXPECT_NE(small.err.find("300/300 bytes"), std::string::npos) << small.err;
    EXPECT_EQ(small.err.find("0.0/0.0 KiB"), std::string::npos) << small.err;

    // Cli puts standard error on a pipe, and nothing else about the read differs from the first
    // one.
    CliRun piped = Cli({"read", scratch.File("c.bin"), "--length", "4096"});
    EXPECT_EQ(piped.exit, 0);
    EXPECT_EQ(piped.err, "") << "no bar when standard error is not a terminal";
}

TEST_F(Interrupt, JsonLinesCarryEveryEventInOrder)
{
    StartChip();
    WriteFile(scratch.File("f.bin"), Pattern(1000, 3));
    CliRun run = Cli({"--json", "write", scratch.File("f.bin"), "--go"});
    ASSERT_EQ(run.exit, 0) << run.err;
    auto lines = JsonLines(run.out);
    // Neighbouring progress lines of the same phase are folded into one entry, so the order of
    // phases is compared and not the number of lines in each.
    std::vector<std::string> phases;
    for (const auto& line : lines)
        if (line["event"] == "progress" &&
            (phases.empty() || phases.back() != line["phase"].get<std::string>()))
            phases.push_back(line["phase"]);
    // The start, then write and verify alternate block by block.
    std::vector<std::string> expected = {"connect", "erase"};
    // The 1000 bytes make three blocks of 256 and one of 232. With the start that gives five pairs
    // of write and verify.
    for (int event = 0; event < 5; ++event)
        expected.insert(expected.end(), {"write", "verify"});
    expected.push_back("go");
    EXPECT_EQ(phases, expected) << run.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["command"], "write");
    EXPECT_EQ(lines.back()["ok"], true);
    // The result counts the bytes of the file, not a size rounded up to blocks or pages.
    EXPECT_EQ(lines.back()["bytes"], 1000);
}

}  // namespace
