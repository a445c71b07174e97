#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "production/per_board/per_board.h"

namespace production::per_board {
namespace {

using namespace std::chrono_literals;

TEST(PerBoardAnswerTest, ReadsWritesAndNote)
{
    Answer a = ParsePerBoardAnswer(
        R"( {"writes": [{"address": "0x0800FE00", "data": "ff"},
                        {"address": 134282240, "data": "00A0c9"}], "note": "MAC ✓"} )");
    ASSERT_EQ(a.writes.size(), 2u);
    EXPECT_EQ(a.writes[0].address, 0x0800FC00u);  // by address
    EXPECT_EQ(a.writes[0].data, (std::vector<std::uint8_t>{0x00, 0xA0, 0xC9}));
    EXPECT_EQ(a.writes[1].address, 0x0800FE00u);
    EXPECT_EQ(a.note, "MAC ✓");
    EXPECT_TRUE(ParsePerBoardAnswer("{}").writes.empty());
}

TEST(PerBoardAnswerTest, RefusesAnythingElseWithTheReason)
{
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"", "not JSON"},
        {"OK", "not JSON"},
        {"{} {}", "not JSON"},
        {"[1]", "not a JSON object"},
        {R"({"note": 5})", "note is not a text"},
        {R"({"writes": {}})", "writes are not a list"},
        {R"({"write": []})", "unknown field \"write\""},
        {R"({"writes": [5]})", "write 1 is not an object"},
        {R"({"writes": [{"address": "0x08000000"}]})", "needs an address and data"},
        {R"({"writes": [{"address": "0x08000000", "data": "ab", "size": 1}]})",
         "unknown field \"size\""},
        {R"({"writes": [{"address": "0x1FFFFFFFF", "data": "ab"}]})", "not a 32-bit hex"},
        {R"({"writes": [{"address": 4294967296, "data": "ab"}]})", "past 32 bits"},
        {R"({"writes": [{"address": -1, "data": "ab"}]})", "not a hex text or a number"},
        {R"({"writes": [{"address": "0x08000000", "data": "abc"}]})", "even, non-zero"},
        {R"({"writes": [{"address": "0x08000000", "data": ""}]})", "even, non-zero"},
        {R"({"writes": [{"address": "0x08000000", "data": "zz"}]})", "not a hex digit"},
        {R"({"writes": [{"address": "0x08000000", "data": "0011"},
                        {"address": "0x08000001", "data": "22"}]})",
         "0x08000000 and 0x08000001 overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParsePerBoardAnswer(c.text);
            ADD_FAILURE() << "taken";
        } catch (const PerBoardError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(PerBoardAnswerTest, WritesMustStayInTheFlashAndOffTheImage)
{
    const std::uint32_t flash = 0x08000000, size = 0x10000;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> taken = {
        {0x08000000, 0x08001000}, {0x0800F000, 0x0800F004}};  // image, serial
    struct Case {
        std::uint32_t address;
        std::size_t length;
        const char* says;  // empty: fine
    };
    const Case cases[] = {
        {0x08001000, 16, ""},                   // right after the image
        {0x0800FFF0, 16, ""},                   // the flash's last bytes
        {0x0800FFF0, 17, "outside the flash"},  // one past
        {0x07FFFFFF, 1, "outside the flash"},
        {0x08000FFF, 2, "overlaps the image or the serial number at 0x08000FFF"},
        {0x0800F002, 4, "at 0x0800F002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Answer a;
        a.writes.push_back({c.address, std::vector<std::uint8_t>(c.length, 0x55)});
        std::string problem = CheckPerBoardWrites(a, flash, size, taken);
        if (*c.says == 0)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

BoardFacts Facts()
{
    BoardFacts f;
    f.uid = "4B454C102030405060708090";
    f.port = "ttyUSB0";
    f.station = "line 1; \"$(reboot)\"";
    f.serial = 1234;
    f.firmwareFile = "fw.hex";
    f.firmwareSha256 = "ab12";
    f.flashAddress = 0x08000000;
    f.flashSize = 0x10000;
    return f;
}

TEST(PerBoardRunTest, ProgramGetsTheFactsOnStdinAndInItsEnvironment)
{
    // The answer is built from what it was given: the serial from stdin, the rest from the
    // environment, the station (shell text) passed through untouched.
    const std::string command = R"sh(read -r line
serial=$(printf '%s' "$line" | sed 's/.*"serial":\([0-9]*\).*/\1/')
printf '{"writes":[{"address":"0x0800FC00","data":"%08X"}],"note":"%s|%s|%s|%s"}' "$serial" \
  "$KELBRI_UID" "$KELBRI_PORT" "$KELBRI_SERIAL" "$KELBRI_FIRMWARE_SHA256"
[ "$KELBRI_STATION" = 'line 1; "$(reboot)"' ] || exit 9)sh";
    Answer a = RunPerBoard(command, Facts(), 5s);
    ASSERT_EQ(a.writes.size(), 1u);
    EXPECT_EQ(a.writes[0].data, (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0xD2}));
    EXPECT_EQ(a.note, "4B454C102030405060708090|ttyUSB0|1234|ab12");
}

TEST(PerBoardRunTest, EachFaultFailsWithItsReasonAndLastStderrLine)
{
    struct Case {
        const char* command;
        std::chrono::milliseconds timeout;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {"echo first >&2; echo 'no key for this board' >&2; exit 3",
         5s,
         {"exited with status 3", ": no key for this board"}},
        {"echo 'not json'", 5s, {"answered with something else: not JSON"}},
        {"echo '{\"writes\": 1}'", 5s, {"writes are not a list"}},
        {"kill -9 $$", 5s, {"killed by signal 9"}},
        // The shell's child is killed with it: the run ends at the limit, not when sleep does.
        {"echo 'waiting for the key server' >&2; sleep 30; echo '{}'",
         300ms,
         {"ran past 0.3 s and was killed", "waiting for the key server"}},
        {"/nonexistent/program", 5s, {"exited with status 127", "not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto started = std::chrono::steady_clock::now();
        try {
            RunPerBoard(c.command, Facts(), c.timeout);
            ADD_FAILURE() << "passed";
        } catch (const PerBoardError& e) {
            for (const char* s : c.says)
                EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// A program past its time is killed with everything it started: nothing of it outlives the board.
TEST(PerBoardRunTest, ATimeoutKillsTheProgramsChildrenToo)
{
    char folder[] = "/tmp/kelbri-per-board-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/child.pid";
    EXPECT_THROW(RunPerBoard("sleep 30 & echo $! > " + pidFile + "; wait", Facts(), 2s),
                 PerBoardError);
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    std::remove(pidFile.c_str());
    rmdir(folder);
    ASSERT_GT(child, 0) << "the program did not start its child in time";
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        EXPECT_EQ(errno, ESRCH);  // gone and reaped already
        return;
    }
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = poll(&p, 1, 5000) == 1;
    if (!ended)
        kill(child, SIGKILL);  // no orphan left behind by a failing run
    close(pidfd);
    EXPECT_TRUE(ended) << "the program's child " << child << " outlived it";
}

TEST(PerBoardRunTest, ProgramThatIgnoresItsInputStillAnswers)
{
    // A large input it never reads: the runner must not block on the pipe nor die of SIGPIPE.
    BoardFacts f = Facts();
    f.firmwareFile = std::string(200000, 'x');
    Answer a = RunPerBoard("echo '{\"note\": \"ok\"}'", f, 5s);
    EXPECT_EQ(a.note, "ok");
}

// Gone, or a zombie waiting for whoever it was reparented to.
bool Dead(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
}

TEST(PerBoardRunTest, NothingItStartedOutlivesTheRunEvenInASessionOfItsOwn)
{
    char pattern[] = "/tmp/kelbri-per-board-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    struct Case {
        std::string command;
        std::chrono::milliseconds timeout;
        bool passes;
    };
    const std::string pid = folder + "/pid";
    const Case cases[] = {
        // Past the time limit, the grandchild in its own session still running.
        {"setsid sleep 301 & echo $! > " + pid + "; sleep 30", 500ms, false},
        // Ended by itself, a daemon left behind through a double fork.
        {"(setsid sh -c 'echo $$ > " + pid + "; exec sleep 301 >/dev/null 2>&1' &); while [ ! -s " +
             pid + " ]; do :; done; echo '{}'",
         5s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::remove(pid.c_str());
        bool passed = true;
        try {
            RunPerBoard(c.command, Facts(), c.timeout);
        } catch (const PerBoardError&) {
            passed = false;
        }
        EXPECT_EQ(passed, c.passes);
        pid_t left = 0;
        std::ifstream(pid) >> left;
        ASSERT_GT(left, 0);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!Dead(left) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_TRUE(Dead(left)) << "pid " << left << " outlived the run";
        if (!Dead(left))
            kill(left, SIGKILL);
    }
    std::filesystem::remove_all(folder);
}

TEST(PerBoardRunTest, CancelledRunIsKilledAtOnceAndSaysSo)
{
    int asked = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        RunPerBoard("echo 'asking the key server' >&2; sleep 30", Facts(), 20s,
                    [&] { return ++asked >= 3; });
        ADD_FAILURE() << "passed";
    } catch (const PerBoardInterrupted& e) {
        EXPECT_NE(std::string(e.what()).find("per-board program was interrupted"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "not its 20 s";
}

// 20,000 two-byte writes are one block; writes apart from each other are capped.
TEST(PerBoardAnswerTest, TouchingWritesAreMergedAndTheirNumberCapped)
{
    std::string text = R"({"writes": [)";
    for (unsigned i = 0; i < 20000; ++i) {
        char write[64];
        std::snprintf(write, sizeof write, R"(%s{"address": %u, "data": "%04X"})", i ? "," : "",
                      0x08000000u + 2 * i, i);
        text += write;
    }
    Answer a = ParsePerBoardAnswer(text + "]}");
    ASSERT_EQ(a.writes.size(), 1u);
    EXPECT_EQ(a.writes[0].address, 0x08000000u);
    ASSERT_EQ(a.writes[0].data.size(), 40000u);
    EXPECT_EQ(a.writes[0].data[39998], 0x4E);  // 19999 = 0x4E1F
    EXPECT_EQ(a.writes[0].data[39999], 0x1F);

    auto apart = [](std::size_t n) {
        std::string t = R"({"writes": [)";
        for (std::size_t i = 0; i < n; ++i)
            t += (i ? "," : "") + std::string(R"({"address": )") +
                 std::to_string(0x08000000u + 4 * i) + R"(, "data": "AA"})";
        return t + "]}";
    };
    EXPECT_EQ(ParsePerBoardAnswer(apart(kMaxWrites)).writes.size(), kMaxWrites);
    try {
        ParsePerBoardAnswer(apart(kMaxWrites + 1));
        ADD_FAILURE() << "took " << kMaxWrites + 1 << " writes";
    } catch (const PerBoardError& e) {
        EXPECT_NE(std::string(e.what()).find("65 separate writes (after merging those that "
                                             "touch); at most 64 are taken"),
                  std::string::npos)
            << e.what();
    }
}

// A 773 KB error line does not become a 773 KB record.
TEST(PerBoardRunTest, KeptErrorLineIsCappedAndTheCutMarked)
{
    try {
        RunPerBoard(
            "printf '\\351%.0s' $(seq 1 100) >&2; head -c 800000 /dev/zero | tr '\\0' "
            "x >&2; exit 1",
            Facts(), 10s);
        ADD_FAILURE() << "passed";
    } catch (const PerBoardError& e) {
        const std::string what = e.what();
        EXPECT_LT(what.size(), 700u);
        EXPECT_NE(what.find("x [cut at 500 characters]"), std::string::npos) << what.substr(0, 80);
    }
    // A line of many-byte characters is cut between characters.
    try {
        RunPerBoard("for i in $(seq 1 600); do printf '\\342\\234\\223'; done >&2; exit 1", Facts(),
                    10s);
        ADD_FAILURE() << "passed";
    } catch (const PerBoardError& e) {
        const std::string what = e.what();
        std::string tick = "\xE2\x9C\x93";
        std::string line = what.substr(what.find(tick));
        EXPECT_EQ(line, [&] {
            std::string expected;
            for (int i = 0; i < 500; ++i)
                expected += tick;
            return expected + " [cut at 500 characters]";
        }());
    }
}

// A whole answer from a program that has exited counts, whatever it left running on its pipes;
// and what it left running is gone with it.
TEST(PerBoardRunTest, BackgroundChildHoldingThePipesNeitherFailsTheBoardNorOutlivesIt)
{
    char folder[] = "/tmp/kelbri-per-board-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/pid";
    auto started = std::chrono::steady_clock::now();
    Answer a = RunPerBoard("sleep 300 & echo $! > " + pidFile + "; echo '{\"note\": \"done\"}'",
                           Facts(), 20s);
    EXPECT_EQ(a.note, "done");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    // Killed before RunPerBoard returned; reaped by whoever adopted it, within a bounded wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        std::size_t close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 &&
               (line[close + 2] == 'Z' || line[close + 2] == 'X');
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(gone()) << "sleep " << sleeper << " still runs";
    std::filesystem::remove_all(folder);
    // An answer cut short is still no answer, also with a child left behind.
    EXPECT_THROW(RunPerBoard("sleep 300 & printf '{\"note\": '", Facts(), 2s), PerBoardError);
}

}  // namespace
}  // namespace production::per_board
