// `kelbri-cli program`: its options, what is checked before any board, and the run itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "cli/commands.h"
#include "cli/production.h"
#include "options/options.h"

namespace cli::production {

namespace {

constexpr const char* kFooter =
    "One board's job: connect, read the unique ID, lift read or write protection when set (read\n"
    "unprotect erases the flash), erase, write with verify, the serial number, the option bytes,\n"
    "then start the program (--go, or --reset-after through the reset line). One line a board:\n"
    "  PASS ttyUSB0 uid=4B454C102030405060708090 3.8 s\n"
    "  FAIL ttyUSB0 uid=4B454C102030405060708090 verify at 0x0800070D: wrote 79, read 78\n"
    "  SKIP ttyUSB0 uid=4B454C102030405060708090 already programmed\n"
    "A board whose unique ID has passed in this run is skipped unless --again is given. A\n"
    "read-protected board is unprotected, and so erased, before its unique ID can be read; it is\n"
    "then programmed whatever its ID.\n"
    "\n"
    "--loop: after each board, wait for it to go (its boot loader stops answering, or its port\n"
    "goes away) and for the next one (it answers, on its port again). Ctrl-C ends the run after\n"
    "the boards under way and prints the totals; a second Ctrl-C stops them between blocks.\n"
    "\n"
    "--log FILE: one JSON object a line appended for every board (time, port, uid, file, sha256,\n"
    "result, failure, duration, serial). --serial-at: the number goes into the flash at ADDR in\n"
    "the same erase as the image, and only boards that pass use one up; the next number is kept "
    "in\n"
    "FILE.serial beside the log, so that a run that is stopped or killed resumes without giving a\n"
    "number twice. --serial-start is the first number when that file does not exist yet (and is\n"
    "refused when it differs from what the file holds).\n"
    "\n"
    "--options-from FILE: `key = value` lines with the fields of `options set` (rdp, wrp, iwdg,\n"
    "stop-reset, standby-reset, boot1, vdda, data0, data1); # starts a comment.\n"
    "\n"
    "A hang-up (a closed terminal) or a TERM ends the run as Ctrl-C does, after the boards under\n"
    "way are finished and logged.\n"
    "\n"
    "Exit status: 0 every board passed or was skipped; 1 a board failed (no answer from the boot\n"
    "loader without --loop, a port gone, a verify difference); 2 usage or file error; 3 no port\n"
    "could be opened; 129 hang-up; 143 TERM; 130 stopped by a second Ctrl-C.";

struct ProgramArgs {
    std::string file;
    std::vector<std::string> ports;
    bool allPorts = false;
    bool loop = false;
    std::string log;
    bool again = false;
    std::string optionsFrom;
    bool lockForever = false;
    bool go = false;
    std::string address;
    std::string serialAt;
    std::string serialStart;
    std::string serialFormat = "u32le";
};

// ---- Ctrl-C -----------------------------------------------------------------------------------
std::atomic<int> gSignals{0};
std::atomic<int> gFirstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler only counts");

extern "C" void OnStopSignal(int signo)
{
    int none = 0;
    gFirstSignal.compare_exchange_strong(none, signo);
    // A third signal means the user has given up waiting.
    if (gSignals.fetch_add(1) >= 2)
        _exit(kExitInterrupted);
}

// The runner's own Ctrl-C for the time of a run: the first ends it after the boards under way.
class StopSignals {
public:
    StopSignals()
    {
        gSignals.store(0);
        gFirstSignal.store(0);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        // A closed terminal or a dropped ssh session is a stop like any other: the board under way
        // is finished and logged.
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &action, &old_[i]);
    }
    ~StopSignals()
    {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &old_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int Count() const { return gSignals.load(); }
    // The signal that asked for the stop; 0 when none came.
    int First() const { return gFirstSignal.load(); }

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
};

// ---- Checks before any board ------------------------------------------------------------------

struct Target {
    std::string path;  // what is opened, again after it went away
    std::string name;  // what the lines show
};

bool SamePort(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b;
}

std::vector<Target> Targets(const ProgramArgs& a, const GlobalOptions& global)
{
    std::vector<Target> targets;
    if (a.allPorts) {
        if (!a.ports.empty() || !global.port.empty())
            throw CommandError(kExitUsage, "--all-ports and --port exclude each other");
        for (const PortEntry& e : ListPorts())
            // The stable name follows an adapter that goes and comes back under another number.
            targets.push_back({e.byId.empty() ? e.path : e.byId, e.name});
        if (targets.empty())
            throw CommandError(kExitNoConnection,
                               "no serial port found (is the adapter plugged in? see kelbri-cli "
                               "ports)");
        return targets;
    }
    std::vector<std::string> requested = a.ports;
    if (requested.empty())
        requested.push_back(global.port);
    for (const std::string& text : requested) {
        std::string path;
        try {
            path = ResolvePort(text);
        } catch (const CommandError& e) {
            // In a loop a port given by its path may come with the first board.
            if (!a.loop || e.code() != kExitNoConnection ||
                (text.rfind("/", 0) != 0 && text.rfind("./", 0) != 0))
                throw;
            path = text;
        }
        for (const Target& t : targets)
            if (SamePort(t.path, path))
                throw CommandError(kExitUsage, "port given twice: " + text);
        targets.push_back({path, PortName(path)});
    }
    return targets;
}

device::OptionRecord DefaultRecord()
{
    OptionBytes bytes = EncodeOptionBytes(OptionSettings{});
    device::OptionRecord record{};
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return record;
}

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool Overlaps(const Image& image, std::uint32_t address, std::size_t length)
{
    for (const Segment& s : image.segments)
        if (address < s.address + std::uint64_t(s.bytes.size()) &&
            s.address < std::uint64_t(address) + length)
            return true;
    return false;
}

// What the run needs beside the job: its records.
struct Plan {
    Job job;
    std::optional<OptionsFile> options;
    std::uint64_t serialStart = 0;  // the counter's first number, when it is new
};

void Prepare(const ProgramArgs& a, const GlobalOptions& global, Plan& plan)
{
    Job& job = plan.job;
    job.baud = global.baud;
    job.resetMode = global.resetMode;
    if (global.connectTimeout)
        job.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(*global.connectTimeout));
    job.resetAfter = global.resetAfter;
    job.loop = a.loop;
    job.again = a.again;
    job.go = a.go;
    if (job.go && job.resetAfter)
        throw CommandError(kExitUsage, "--go and --reset-after both start the program; give one");
    std::uint32_t binAddress =
        a.address.empty() ? kFlashAddress : NumberOption("--address", a.address);
    Image image = LoadImage(a.file, binAddress);
    job.segments = image.segments;
    job.file = a.file;
    try {
        job.sha256 = ::production::FileSha256(a.file);
    } catch (const ::production::Error& e) {
        throw CommandError(kExitUsage, e.what());
    }

    if (!a.optionsFrom.empty()) {
        plan.options = ReadOptionsFile(a.optionsFrom);
        if (plan.options->locksForever && !a.lockForever)
            throw CommandError(kExitUsage,
                               a.optionsFrom +
                                   " sets rdp = 2, which locks every board for ever: add "
                                   "--yes-lock-chip-forever if that is what you want");
        job.options = [file = *plan.options](const device::OptionRecord& current) {
            return ApplyOptionsFile(file, current);
        };
    }

    bool anySerial = !a.serialAt.empty() || !a.serialStart.empty();
    if (anySerial) {
        if (a.serialAt.empty())
            throw CommandError(kExitUsage, "--serial-start needs --serial-at");
        if (a.log.empty())
            throw CommandError(kExitUsage,
                               "--serial-at needs --log: the counter is kept beside the log");
        Job::Serial serial;
        serial.address = NumberOption("--serial-at", a.serialAt);
        auto format = ::production::ParseSerialFormat(a.serialFormat);
        if (!format)
            throw CommandError(kExitUsage, "bad value for --serial-format: " + a.serialFormat +
                                               " (u32le, or ascii:W with W from 1 to 20)");
        serial.format = *format;
        const std::string state = ::production::SerialCounter::StatePathFor(a.log);
        std::optional<std::uint64_t> stored;
        try {
            stored = ::production::SerialCounter::Stored(state);
        } catch (const ::production::Error& e) {
            throw CommandError(kExitUsage, e.what());
        }
        std::uint64_t start = 0;
        if (!a.serialStart.empty()) {
            start = NumberOption("--serial-start", a.serialStart, 0xFFFFFFFFFFFFull);
            // Reusing or skipping numbers without a word would be worse than refusing.
            if (stored && *stored != start)
                throw CommandError(kExitUsage,
                                   "--serial-start " + a.serialStart + " differs from " + state +
                                       ", which goes on at " + std::to_string(*stored) +
                                       ": leave --serial-start out, or remove the counter");
        } else if (!stored) {
            throw CommandError(kExitUsage, "the serial counter " + state +
                                               " is new: give the first number with "
                                               "--serial-start");
        }
        const std::uint64_t first = stored ? *stored : start;
        auto bytes = ::production::SerialBytes(first, serial.format);
        if (!bytes)
            throw CommandError(kExitUsage, "serial number " + std::to_string(first) +
                                               " does not fit --serial-format " + a.serialFormat);
        if (serial.address < kFlashAddress)
            throw CommandError(kExitUsage,
                               "--serial-at " + Hex(serial.address) + " lies below the flash");
        if (Overlaps(image, serial.address, bytes->size()))
            throw CommandError(kExitUsage,
                               "--serial-at " + Hex(serial.address) + " lies inside " + a.file);
        job.serial = serial;
        plan.serialStart = first;
    }
}

// Handed from the run to its command's result.
struct Ending {
    Display::Totals totals;
    bool cancelled = false;
    int signal = 0;  // the signal that stopped the run
};

std::string OpenForWorker(SerialPort& port, const std::string& path, unsigned baud)
{
    try {
        OpenPort(port, path, baud);
    } catch (const CommandError& e) {
        return e.what();
    }
    return {};
}

Ending RunBoards(const ProgramArgs& a, const Plan& plan, CommandContext& c)
{
    const Job& job = plan.job;
    std::vector<Target> targets = Targets(a, c.global);
    std::unique_ptr<::production::BoardLog> log;
    std::unique_ptr<::production::SerialCounter> counter;
    try {
        if (!a.log.empty())
            log = std::make_unique<::production::BoardLog>(a.log);
        if (job.serial)
            counter = std::make_unique<::production::SerialCounter>(
                ::production::SerialCounter::StatePathFor(a.log), plan.serialStart);
    } catch (const ::production::Error& e) {
        throw CommandError(kExitUsage, e.what());
    }

    std::vector<std::string> names;
    for (const Target& t : targets)
        names.push_back(t.name);
    const bool terminal = !c.out.Json() && !c.out.Quiet() && isatty(STDERR_FILENO) == 1;
    Display display(job, c.out, stderr, names, terminal, isatty(STDOUT_FILENO) == 1);
    ::production::Run run(job, display, log.get(), counter.get());

    StopSignals signals;
    // A Ctrl-C while the file was read came before the runner's own handler.
    if (c.cancel.Cancelled())
        throw CommandError(kExitInterrupted, "interrupted");
    std::vector<std::unique_ptr<::production::Worker>> workers;
    for (std::size_t i = 0; i < targets.size(); ++i)
        workers.push_back(std::make_unique<::production::Worker>(
            run, i, targets[i].name,
            std::make_unique<::production::SerialPortAccess>(targets[i].path, OpenForWorker)));
    for (auto& w : workers)
        w->Start();

    Ending ending;
    display.Run([&] {
        int n = signals.Count();
        if (n >= 1 && !run.Stopping()) {
            run.RequestStop();
            display.Say("stopping after the boards under way (Ctrl-C again to stop them now)");
        }
        if (n >= 2 && !ending.cancelled) {
            ending.cancelled = true;
            for (auto& w : workers)
                w->CancelNow();
        }
    });
    for (auto& w : workers)
        w->Join();
    ending.totals = display.GetTotals();
    ending.signal = signals.First();
    return ending;
}

int RunProgram(const ProgramArgs& a, CommandContext& c)
{
    Plan plan;
    Prepare(a, c.global, plan);

    Ending ending = RunBoards(a, plan, c);
    const Display::Totals& t = ending.totals;
    c.result["passed"] = t.passed;
    c.result["failed"] = t.failed;
    c.result["skipped"] = t.skipped;
    if (a.loop || a.allPorts || a.ports.size() > 1)
        c.out.Text(std::to_string(t.passed) + " passed, " + std::to_string(t.failed) + " failed, " +
                   std::to_string(t.skipped) + " skipped");
    if (ending.cancelled)
        return kExitInterrupted;
    // A closed terminal or a TERM: the boards under way were finished, and the caller learns why
    // the run ended early.
    if (ending.signal == SIGHUP || ending.signal == SIGTERM)
        return 128 + ending.signal;
    if (t.records)
        return kExitUsage;
    if (t.failed > 0)
        return kExitChip;
    if (t.portProblems > 0)
        return t.portsOpened == 0 ? kExitNoConnection : kExitChip;
    return kExitOk;
}

}  // namespace

// ---- Option settings from a file --------------------------------------------------------------

namespace {

// The settings file's text: a regular file of settings lines, which are never long; a FIFO or a
// device would block the run or fill its memory before the first board.
std::string ReadSettingsText(const std::string& path)
{
    constexpr std::size_t kMaxBytes = 64 * 1024;
    auto fail = [&](const std::string& why) {
        throw CommandError(kExitUsage, "cannot read " + path + ": " + why);
    };
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail("not a regular file");
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(std::strerror(errno));
        if (n == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kMaxBytes)
            fail("longer than " + std::to_string(kMaxBytes / 1024) + " KiB, not a settings file");
    }
}

}  // namespace

OptionsFile ReadOptionsFile(const std::string& path)
{
    return ParseOptionsText(ReadSettingsText(path), path);
}

OptionsFile ParseOptionsText(const std::string& content, const std::string& path)
{
    std::istringstream in(content);
    OptionsFile file;
    file.path = path;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::string line = Trim(text);
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t equals = line.find('=');
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (equals == std::string::npos)
            throw CommandError(kExitUsage, where + "expected key = value, found \"" + line + "\"");
        std::pair<std::string, std::string> field{Trim(line.substr(0, equals)),
                                                  Trim(line.substr(equals + 1))};
        for (const auto& earlier : file.fields)
            if (earlier.first == field.first)
                throw CommandError(kExitUsage, where + field.first + " is set twice");
        try {
            // Each line on its own, so that a bad value is reported with its line.
            file.locksForever |= LocksForever(ChangeOptionFields(DefaultRecord(), {field}));
        } catch (const CommandError& e) {
            throw CommandError(kExitUsage, where + e.what());
        }
        file.fields.push_back(std::move(field));
    }
    return file;
}

device::OptionRecord ApplyOptionsFile(const OptionsFile& file, const device::OptionRecord& current)
{
    return ChangeOptionFields(current, file.fields);
}

// ---- The command ------------------------------------------------------------------------------

Command ProgramCommand()
{
    Command command{"program", "production: program board after board, on one port or many", {}};
    // Each worker opens its own port and starts its own boards.
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto a = std::make_shared<ProgramArgs>();
        sub.footer(kFooter);
        sub.add_option("FILE", a->file, "firmware: Intel HEX, S-record, ELF or raw binary")
            ->required()
            ->type_name("FILE");
        sub.add_option("--port", a->ports,
                       "a port to program on; repeat it for one worker per port (default: -p, or "
                       "the only port present)")
            ->type_name("PORT");
        sub.add_flag("--all-ports", a->allPorts, "one worker on every port present");
        sub.add_flag("--loop", a->loop, "board after board until Ctrl-C");
        sub.add_option("--log", a->log, "append one JSON line a board to FILE")->type_name("FILE");
        sub.add_flag("--again", a->again, "program a board again even if it passed in this run");
        sub.add_option("--options-from", a->optionsFrom,
                       "write the option bytes with the fields in FILE changed")
            ->type_name("FILE");
        sub.add_flag("--yes-lock-chip-forever", a->lockForever,
                     "allow rdp = 2 in --options-from, which nothing can ever undo");
        sub.add_flag("--go", a->go, "start the program at 0x08000000 after a board passed");
        sub.add_option("--address", a->address, "where a raw binary goes (default 0x08000000)")
            ->type_name("ADDR");
        sub.add_option("--serial-at", a->serialAt, "write a serial number into the flash at ADDR")
            ->type_name("ADDR");
        sub.add_option("--serial-start", a->serialStart,
                       "the first serial number, when the counter beside the log is new")
            ->type_name("N");
        sub.add_option("--serial-format", a->serialFormat,
                       "u32le (4 bytes, little-endian) or ascii:W (W decimal digits; default "
                       "u32le)")
            ->type_name("u32le|ascii:W");
        return [a](CommandContext& c) { return RunProgram(*a, c); };
    };
    return command;
}

}  // namespace cli::production
