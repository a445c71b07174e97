// Every device operation against every fault of the chip model at every command it sends, on an
// in-memory line on virtual time. Each cell runs in a child process of its own, so that a crash or
// a hang is counted instead of ending the campaign; children run side by side. A cell passes when
// the operation says nothing is done that was not, ends within its budget of virtual time (the
// protocol's longest window and some), and the same operation works once the fault is gone (after
// the adapter came back, for a vanished port). A child that outlives a small wall-clock guard is
// stuck in a loop that no longer waits on the line, and counts as hung.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "support/addresses.h"
#include "operations/fake_panel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vchip::Fault;
using vchip::FaultKind;

enum class Op { DeviceInfo, Erase, ProgramVerify, ProgramNoVerify, OptionsPhase, Go, ReadBack };
const char* const kOpNames[] = {"device-info", "erase", "program-verify", "program-no-verify",
                                "options",     "go",    "read-back"};
const char* const kFaultNames[] = {"nack",     "silence", "truncate", "corrupt",
                                   "late-ack", "noise",   "flip",     "vanish"};

// Reset mode 1 (DTR resets the chip, the boot pin is tied): every connection starts the boot
// loader afresh, as it would on a bench after a fault.
constexpr int kResetMode = 1;
// The longest window of the link (an erase or an unprotect) plus room for the operation itself,
// in virtual time.
constexpr auto kCellBudget = IspLink::kSlowAckWindow + 10s;
// A cell takes milliseconds of real time; a child still running after this never will end.
constexpr auto kWallGuard = 10s;

std::vector<std::uint8_t> Pattern(std::size_t n, int seed)
{
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 29 + static_cast<std::size_t>(seed) + (i >> 8));
    return data;
}

const std::vector<std::uint8_t> kImage = Pattern(700, 5);

OptionSettings CampaignOptions()
{
    OptionSettings o;
    o.userData1 = 0x3C;
    o.userData2 = 0x99;
    return o;
}

struct Rig {
    Rig() : chip(ChipSettings()), panel(chip, kResetMode)
    {
        panel.rateText = "921600";
        panel.options = CampaignOptions();
        panel.fileField = WriteTempFile("image.hex", MakeHex(kFlashAddress, kImage));
        savePath = panel.fileField.substr(0, panel.fileField.rfind('/')) + "/read";
    }
    static vchip::Settings ChipSettings()
    {
        vchip::Settings s;
        s.wiring = vchip::WiringForResetMode(kResetMode);
        return s;
    }
    void Prepare(Op op)
    {
        chip.LoadFlash(Pattern(0x10000, 77));
        chip.SetOptionBytes(vchip::kDefaultOptionBytes);
        panel.log.clear();
        panel.controls = PanelFields{};
        panel.controls.programOptions = 0;
        panel.saveAnswers.clear();
        std::remove((savePath + ".bin").c_str());
        switch (op) {
        case Op::ProgramNoVerify:
            panel.controls.verify = 0;
            break;
        case Op::OptionsPhase:
            panel.controls.programFlash = 0;
            panel.controls.programOptions = 1;
            break;
        case Op::Go:
            panel.controls.programFlash = 0;
            panel.controls.runAfterProgramming = 1;
            break;
        case Op::ReadBack:
            panel.controls.programOptions = 1;
            panel.saveAnswers.push_back(SaveChoice{savePath, "read", 1});
            break;
        default:
            break;
        }
    }
    void Run(Op op)
    {
        switch (op) {
        case Op::DeviceInfo:
            panel.fields.connectAttempt = 1;
            ops::TryConnect(panel);
            break;
        case Op::Erase:
            ops::OnEraseChip(panel);
            break;
        case Op::ReadBack:
            ops::OnReadFlash(panel);
            break;
        default:
            ops::OnProgram(panel);
            break;
        }
    }
    std::vector<std::uint8_t> Saved() const
    {
        std::ifstream in(savePath + ".bin", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool Has(const std::string& text) const { return panel.log.find(text) != std::string::npos; }

    // What the log claims against what the chip holds; empty when they agree.
    std::string FalseClaims(Op op) const
    {
        std::string wrong;
        const auto flash = chip.Flash();
        if (Has("擦除 ... 完成") &&
            std::any_of(flash.begin() + static_cast<std::ptrdiff_t>(kImage.size()), flash.end(),
                        [](auto b) { return b != 0xFF; }))
            wrong += "erase claimed; ";
        if (Has("烧录Flash ... 完成") && !std::equal(kImage.begin(), kImage.end(), flash.begin()))
            wrong += "flash claimed; ";
        const auto want = EncodeOptionBytes(CampaignOptions());
        if (Has("烧录Options ... 完成") && chip.GetOptionBytes() != vchip::OptionBytes(want))
            wrong += "options claimed; ";
        if (Has("读FLASH ... 完成") && !Saved().empty() && Saved() != flash)
            wrong += "read-back claimed; ";
        if (op == Op::Go && !Has("连接失败") && !Has("运行失败") &&
            chip.State() != vchip::ChipState::UserProgram)
            wrong += "go claimed; ";
        if (op == Op::DeviceInfo && Has("Options : ")) {
            std::string line = "Options : ";
            for (auto b : chip.GetOptionBytes())
                line += ops::Format("%02X ", unsigned(b));
            if (!Has(line))
                wrong += "options shown wrong; ";
        }
        // A phase that started has its ending.
        for (const char* phase :
             {"擦除 ... ", "烧录Flash ... ", "烧录Options ... ", "读FLASH ... "}) {
            const auto at = panel.log.find(phase);
            if (at == std::string::npos)
                continue;
            const std::string rest = panel.log.substr(at + std::string(phase).size());
            if (rest.rfind("完成", 0) != 0 && rest.rfind("失败", 0) != 0)
                wrong += std::string("no ending for ") + phase + "; ";
        }
        return wrong;
    }
    bool Succeeded(Op op) const
    {
        const auto flash = chip.Flash();
        switch (op) {
        case Op::DeviceInfo:
            return Has("成功") && Has("Flash size : ");
        case Op::Erase:
            return Has("擦除 ... 完成") &&
                   std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; });
        case Op::ProgramVerify:
        case Op::ProgramNoVerify:
            return Has("烧录Flash ... 完成") &&
                   std::equal(kImage.begin(), kImage.end(), flash.begin());
        case Op::OptionsPhase:
            return Has("烧录Options ... 完成") &&
                   chip.GetOptionBytes() ==
                       vchip::OptionBytes(EncodeOptionBytes(CampaignOptions()));
        case Op::Go:
            return !Has("运行失败") && chip.State() == vchip::ChipState::UserProgram;
        case Op::ReadBack:
            return Has("读FLASH ... 完成") && Saved() == flash;
        }
        return false;
    }

    vchip::MemoryChip chip;
    FakePanel panel;
    std::string savePath;
};

struct Cell {
    Op op;
    FaultKind kind;
    int command;  // a command code or vchip::kSyncCommand
    int occurrence;
};

std::string Describe(const Cell& c)
{
    return ops::Format("%s/%s@%02X#%d", kOpNames[int(c.op)], kFaultNames[int(c.kind)], c.command,
                       c.occurrence);
}

Fault FaultOf(const Cell& c)
{
    Fault f{.kind = c.kind, .command = c.command, .occurrence = c.occurrence};
    switch (c.kind) {
    case FaultKind::Silence:
        f.ack = 0;
        break;
    case FaultKind::Truncate:
        f.byteIndex = 1;
        break;
    case FaultKind::Corrupt:
        f.byteIndex = 0;
        f.mask = 0xFF;
        break;  // the first acknowledgement
    case FaultKind::LateAck:
        f.delay = 300ms;
        break;  // three times the acknowledgement window
    case FaultKind::Noise:
        f.ack = 0;
        break;
    case FaultKind::FlipOnProgram:
        f.byteIndex = 3;
        f.mask = 0x40;
        break;
    case FaultKind::Vanish:
        f.byteIndex = 0;
        break;
    default:
        break;
    }
    return f;
}

// Outcome codes a child reports on its pipe: 'P' passed, 'F' a false claim, 'R' not recovered,
// 'L' an operation ran past its limit, 'U' the panel stayed locked; a line of detail follows.
std::string RunCellInChild(const Cell& cell)
{
    Rig rig;
    rig.Prepare(cell.op);
    rig.chip.AddFault(FaultOf(cell));
    const auto start = rig.chip.Now();
    rig.Run(cell.op);
    const auto took = rig.chip.Now() - start;
    if (took > kCellBudget)
        return ops::Format("L took %.3f s of virtual time",
                           std::chrono::duration<double>(took).count());
    if (std::string wrong = rig.FalseClaims(cell.op); !wrong.empty())
        return "F " + wrong + "| " + rig.panel.log;
    if (rig.panel.locked)
        return "U";
    rig.chip.ClearFaults();
    if (!rig.chip.PortPresent())
        rig.chip.ComeBack();
    rig.panel.owner.messages.clear();
    rig.Prepare(cell.op);
    rig.Run(cell.op);
    if (!rig.Succeeded(cell.op) || rig.panel.locked)
        return "R " + rig.panel.log;
    return "P";
}

// The commands an operation sends on a clean run, as (code, occurrence) in order.
std::string ProbeInChild(Op op)
{
    Rig rig;
    rig.Prepare(op);
    rig.Run(op);
    if (!rig.Succeeded(op))
        return "X " + rig.panel.log;
    std::map<int, int> seen;
    std::string out = "C";
    for (const auto& record : rig.chip.Commands())
        out += ops::Format(" %d:%d", record.code, ++seen[record.code]);
    return out;
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
    Clock::time_point started;
    std::string output;
};

Child Spawn(const std::function<std::string()>& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    Child child;
    child.started = Clock::now();
    child.pid = fork();
    if (child.pid == 0) {
        close(fds[0]);
        std::string result;
        try {
            result = work();
        } catch (const std::exception& e) {
            result = std::string("E ") + e.what();  // counted with the cells that did not recover
        }
        for (std::size_t done = 0; done < result.size();) {
            const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    child.fd = fds[0];
    return child;
}

enum class Ending { Normal, Crashed, Hung };

// Collects a child's output; kills it when it outlives `limit`. A child that ended while others
// were being reaped is read to its end, however late.
Ending Finish(Child& child, Clock::duration limit)
{
    char buf[4096];
    for (;;) {
        const auto left = child.started + limit - Clock::now();
        const int ms =
            left > Clock::duration::zero()
                ? int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1
                : 0;
        pollfd p{child.fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            if (left > Clock::duration::zero())
                continue;
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            close(child.fd);
            return Ending::Hung;
        }
        const ssize_t n = read(child.fd, buf, sizeof buf);
        if (n > 0) {
            child.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        break;
    }
    close(child.fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ending::Normal : Ending::Crashed;
}

std::vector<Cell> CellsFor(Op op, const std::string& probe)
{
    // Occurrences per code, in order of first use.
    std::vector<std::pair<int, int>> commands;
    std::istringstream in(probe.substr(1));
    std::string item;
    while (in >> item) {
        const auto colon = item.find(':');
        commands.emplace_back(std::stoi(item.substr(0, colon)), std::stoi(item.substr(colon + 1)));
    }
    std::map<int, int> last;
    for (auto [code, n] : commands)
        last[code] = std::max(last[code], n);
    std::vector<Cell> cells;
    const FaultKind kinds[] = {FaultKind::Nack,          FaultKind::Silence, FaultKind::Truncate,
                               FaultKind::Corrupt,       FaultKind::LateAck, FaultKind::Noise,
                               FaultKind::FlipOnProgram, FaultKind::Vanish};
    for (FaultKind kind : kinds) {
        if (kind == FaultKind::Noise || kind == FaultKind::Silence || kind == FaultKind::Vanish)
            cells.push_back({op, kind, vchip::kSyncCommand, 1});
        for (auto [code, n] : commands) {
            // Of a long run of blocks: the first, one in the middle and the last.
            const int total = last[code];
            if (total > 3 && n != 1 && n != (total + 1) / 2 && n != total)
                continue;
            if (kind == FaultKind::FlipOnProgram && (code != 0x31 || op == Op::ProgramNoVerify))
                continue;  // a flip needs a write, and only a verify can see it
            cells.push_back({op, kind, code, n});
        }
    }
    return cells;
}

TEST(FaultCampaign, NoFalseSuccessNoHangNoCrashAndEveryOperationRecovers)
{
    TempRoot();  // made here, so the children's files go where this process removes them
    std::vector<Cell> cells;
    for (int op = 0; op <= int(Op::ReadBack); ++op) {
        Child probe = Spawn([op] { return ProbeInChild(Op(op)); });
        ASSERT_EQ(Finish(probe, kWallGuard), Ending::Normal) << kOpNames[op];
        ASSERT_EQ(probe.output.substr(0, 1), "C") << kOpNames[op] << ": " << probe.output;
        const auto more = CellsFor(Op(op), probe.output);
        cells.insert(cells.end(), more.begin(), more.end());
    }

    const std::size_t parallel = std::max(2u, std::min(12u, std::thread::hardware_concurrency()));
    int falseSuccesses = 0, hangs = 0, crashes = 0, unrecovered = 0, locked = 0;
    std::vector<std::pair<Cell, Child>> running;
    std::size_t next = 0;
    auto reap = [&](std::pair<Cell, Child>& entry) {
        const Ending ending = Finish(entry.second, kWallGuard);
        const std::string& out = entry.second.output;
        const std::string name = Describe(entry.first);
        if (ending == Ending::Hung || (!out.empty() && out[0] == 'L')) {
            ++hangs;
            ADD_FAILURE() << name << ": hung " << out;
        } else if (ending == Ending::Crashed) {
            ++crashes;
            ADD_FAILURE() << name << ": crashed";
        } else if (out.empty() || out[0] != 'P') {
            const char code = out.empty() ? '?' : out[0];
            if (code == 'F')
                ++falseSuccesses;
            else if (code == 'U')
                ++locked;
            else
                ++unrecovered;
            ADD_FAILURE() << name << ": " << out;
        }
    };
    while (next < cells.size() || !running.empty()) {
        while (next < cells.size() && running.size() < parallel) {
            const Cell cell = cells[next++];
            running.emplace_back(cell, Spawn([cell] { return RunCellInChild(cell); }));
        }
        // Children finish in any order; reaping the oldest first keeps at most `parallel` alive.
        reap(running.front());
        running.erase(running.begin());
    }
    std::printf(
        "fault campaign: cells=%zu false_successes=%d hangs=%d crashes=%d "
        "not_recovered=%d left_locked=%d\n",
        cells.size(), falseSuccesses, hangs, crashes, unrecovered, locked);
    EXPECT_EQ(falseSuccesses, 0);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(unrecovered, 0);
    EXPECT_EQ(locked, 0);
}

}  // namespace
