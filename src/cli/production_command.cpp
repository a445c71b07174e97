// `kelbri-cli program`: its options, what is checked before any board, and the run itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "cli/commands.h"
#include "cli/production.h"

namespace cli::production {

namespace {

// The help text repeats rules that are carried out elsewhere: the exit statuses in RunProgram, the
// meaning of each further Ctrl-C in OnStopSignal and the tick in RunBoards, and the defaults in
// ProgramArgs. A change to one of those needs a change here. The literals are joined into one
// string, so each line has to bring its own newline.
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
    "the boards under way and prints the totals; a second Ctrl-C stops them between blocks; a\n"
    "third kills the per-board programs and ends the run at once, the boards under way recorded\n"
    "as failed (interrupted).\n"
    "\n"
    "Every board is recorded in the record store (--db; default\n"
    "sqlite:$XDG_DATA_HOME/kelbri/production.db): as unfinished before anything is written to it,\n"
    "then with its result. --db postgresql://USER@HOST/DB shares one store (and its serial pools)\n"
    "between the stations of a line; see kelbri-cli records and kelbri-cli serials. A store lost\n"
    "during a run is waited for up to 30 s; then the station takes no new board. Keep its\n"
    "password out of the command line, where every user sees it: ~/.pgpass, PGPASSFILE, a\n"
    "service file, PGPASSWORD, or --db-password-file FILE (yours, mode 0600); one in the URL is\n"
    "warned about and hidden from the process's arguments at start. A new store and its folders\n"
    "are yours alone (0600, 0700); a store another user could have planted, or in a folder\n"
    "others may write, is refused.\n"
    "\n"
    "--serial-at: a number from the store's pool (--serial-pool, default `default`) goes into the\n"
    "flash at ADDR in the same erase as the image. The first run creates the pool with\n"
    "--serial-start (and --serial-end); later runs on any station just use it. A number is\n"
    "reserved before the board is written, used when it passes, void when it fails, and never\n"
    "given twice; a board that had a number gets it again unless --new-serial is given.\n"
    "\n"
    "--per-board CMD: for each board, before anything is erased, CMD runs through /bin/sh -c with\n"
    "the board's facts as a JSON object on standard input and in KELBRI_UID, KELBRI_PORT,\n"
    "KELBRI_STATION, KELBRI_SERIAL and KELBRI_FIRMWARE_SHA256. It prints one JSON object,\n"
    "{\"writes\": [{\"address\": \"0x0800FC00\", \"data\": \"00A0C9...\"}], \"note\": \"...\"},\n"
    "whose bytes are written in the same erase as the image. A non-zero exit, another answer, a\n"
    "run past --per-board-timeout, or bytes outside the flash or over the image fail the board.\n"
    "Writes that touch are merged; more than 64 after that fail the board. The answer counts once\n"
    "the program has exited; what it left running is killed. Of its standard error the last line\n"
    "goes into the FAIL line and the record, cut at 500 characters (the cut marked).\n"
    "\n"
    "--after-pass CMD: for each board that passed (after --go or --reset-after), CMD runs as\n"
    "--per-board's does, with the board's facts and its record (result, lot, seconds, writes,\n"
    "note) on standard input, under --after-pass-timeout. Its failure fails the board:\n"
    "  FAIL ttyUSB0 uid=... serial=1042 pass, after-pass failed: after-pass program exited ...\n"
    "The board keeps its number (it is on the board) and is no good board: --skip-known\n"
    "programs it again.\n"
    "\n"
    "--lot NAME goes into every record (records --lot NAME); with --quantity N each station\n"
    "ends its run once the lot has N passed boards, counted across the stations of the store;\n"
    "a board that arrives then is left as it came (LEFT ... lot NAME is complete).\n"
    "\n"
    "--log FILE: one JSON object a line appended for every board (time, port, uid, file, sha256,\n"
    "result, failure, duration, serial).\n"
    "\n"
    "--options-from FILE: `key = value` lines with the fields of `options set` (rdp, wrp, iwdg,\n"
    "stop-reset, standby-reset, boot1, vdda, data0, data1); # starts a comment.\n"
    "\n"
    "A hang-up (a closed terminal) or a TERM ends the run as Ctrl-C does, after the boards under\n"
    "way are finished and logged.\n"
    "\n"
    "Exit status: 0 every board passed or was skipped; 1 a board failed (no answer from the boot\n"
    "loader without --loop, a port gone, a verify difference); 2 usage or file error; 3 no port\n"
    "could be opened; 4 the record store cannot be opened or was lost; 129 hang-up; 143 TERM; 130\n"
    "stopped by a second Ctrl-C.";

// Filled by CLI11 while the command line is parsed, then read by Targets, Prepare and RunBoards.
// An empty string or a zero count means that the option was not given; members with another
// initial value carry the option's default.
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
    std::string serialEnd;
    std::string serialPool = "default";
    bool newSerial = false;
    std::string db;
    std::string passwordFile;
    std::string station;
    bool skipKnown = false;
    std::string perBoard;
    double perBoardTimeout = 10;
    std::string afterPass;
    double afterPassTimeout = 10;
    std::string lot;
    std::int64_t quantity = 0;
    std::int64_t serialBlock = 0;
    int storeWait = 30;
};

// ---- Ctrl-C -----------------------------------------------------------------------------------
std::atomic<int> gSignals{0};
// Keeps which signal came first, for the wording of the stop message and for the exit status;
// later signals only raise the count.
std::atomic<int> gFirstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler only counts");

// Runs in signal context and so only records; the work of stopping is done by the tick in
// RunBoards, which polls the count. The exchange succeeds only while the value is still 0, so a
// TERM followed by a Ctrl-C stays a TERM. It is done before the count goes up, so whoever sees a
// count of 1 also finds the first signal set.
extern "C" void OnStopSignal(int signo)
{
    int none = 0;
    gFirstSignal.compare_exchange_strong(none, signo);
    // A third signal means the user has given up waiting: the run kills the per-board programs
    // and records the boards under way as interrupted. A fourth waits for nothing, but the
    // programs, in groups of their own, would outlive the run: they go first.
    if (gSignals.fetch_add(1) >= 3) {
        ::production::KillPerBoardPrograms();
        // fetch_add returns the count before this signal, so the test holds from the fourth one
        // on. _exit leaves at once, without running destructors or exit handlers.
        _exit(kExitInterrupted);
    }
}

// The runner's own Ctrl-C for the time of a run: the first ends it after the boards under way.
class StopSignals {
public:
    // The counters are cleared before the handlers go in, so a signal caught by this object is not
    // wiped out again. The flags stay zero: without SA_RESETHAND the handler remains in place for
    // the second, third and fourth signal, which the stages of stopping depend on.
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
    // Puts back the handlers that were found on construction, so signals after the run go where
    // they went before.
    ~StopSignals()
    {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &old_[i], nullptr);
    }
    // A copy would restore the old handlers a second time, perhaps in the middle of a run. The
    // counters are global too, so only one of these objects may exist at a time.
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
    // --all-ports: as discovery listed it; reopened only as that same port.
    std::optional<PortInfo> discovered;
};

// Compares the files behind the paths, not their spelling: stat follows links, so a by-id link and
// the /dev/ttyUSB0 it points to are the same port. If either path cannot be looked up, as with an
// adapter not yet plugged in, only equal text counts as the same.
bool SamePort(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b;
}

// Settles which ports get a worker, one target for each. With --all-ports the list comes from
// discovery, and naming a port as well is refused. Otherwise it comes from --port, or from the
// global option when --port was not given. An empty result is not possible: there is at least one
// target or an exception.
std::vector<Target> Targets(const ProgramArgs& a, const GlobalOptions& global)
{
    std::vector<Target> targets;
    if (a.allPorts) {
        if (!a.ports.empty() || !global.port.empty())
            throw CommandError(kExitUsage, "--all-ports and --port exclude each other");
        for (const PortInfo& p : ListSerialPorts())
            targets.push_back({p.devicePath, p.name, p});
        if (targets.empty())
            throw CommandError(kExitNoConnection,
                               "no serial port found (is the adapter plugged in? see kelbri-cli "
                               "ports)");
        return targets;
    }
    std::vector<std::string> requested = a.ports;
    // global.port may itself be empty; ResolvePort then gets the empty text and decides.
    if (requested.empty())
        requested.push_back(global.port);
    for (const std::string& text : requested) {
        std::string path;
        try {
            // The error is forgiven only if three things hold: --loop is on, the failure is a
            // missing connection, and the text is a path starting with "/" or "./". So
            // "/dev/ttyUSB3" may be absent at the start of a loop, while the bare name "ttyUSB3"
            // is an error, since there is no path to wait for.
            path = ResolvePort(text);
        } catch (const CommandError& e) {
            // In a loop a port given by its path may come with the first board.
            if (!a.loop || e.code() != kExitNoConnection ||
                (text.rfind("/", 0) != 0 && text.rfind("./", 0) != 0))
                throw;
            path = text;
        }
        // Each new path is compared with those already accepted, as two workers on one port would
        // disturb each other. The number of ports is small, so a plain search does.
        for (const Target& t : targets)
            if (SamePort(t.path, path))
                throw CommandError(kExitUsage, "port given twice: " + text);
        targets.push_back({path, PortName(path), std::nullopt});
    }
    return targets;
}

// The command line's name for a field of the request: its option.
std::string OptionName(::production::RequestField field)
{
    // Two fields have a command-line name that is not their key; the others take the key with two
    // dashes in front. Prepare hands this function to RequestError::Describe, so that its message
    // speaks of options.
    switch (field) {
    case ::production::RequestField::File:
        return "FILE";
    case ::production::RequestField::LockForever:
        return "--yes-lock-chip-forever";
    default:
        return "--" + std::string(::production::FieldKey(field));
    }
}

::production::PreparedJob Prepare(const ProgramArgs& a, const GlobalOptions& global)
{
    ::production::JobRequest r;
    // Copies the options into a request and lets PrepareJob check it. This happens before a port
    // or the store is opened, so a usage error found here has touched neither.
    r.file = a.file;
    if (!a.address.empty())
        r.binaryAddress = NumberOption("--address", a.address);
    r.baud = global.baud;
    r.resetMode = global.resetMode;
    // The option is in seconds and may have a fraction: 2.5 becomes 2500 ms. The cast cuts off
    // whatever is below a millisecond.
    if (global.connectTimeout)
        r.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(*global.connectTimeout));
    r.resetAfter = global.resetAfter;
    r.loop = a.loop;
    r.again = a.again;
    r.go = a.go;
    r.optionsFile = a.optionsFrom;
    r.lockForever = a.lockForever;
    r.station = a.station;
    r.skipKnown = a.skipKnown;
    r.perBoard = a.perBoard;
    r.perBoardTimeout = a.perBoardTimeout;
    // Any one of the three options asks for serial numbers, so an incomplete set still reaches
    // PrepareJob. The format is not tested, because it has a default and is therefore never empty
    // unless set so; the pool name, with its own default, goes to the store's settings in
    // RunBoards.
    if (!a.serialAt.empty() || !a.serialStart.empty() || !a.serialEnd.empty())
        r.serial = ::production::JobRequest::Serial{a.serialAt, a.serialStart, a.serialEnd,
                                                    a.serialFormat};
    r.newSerial = a.newSerial;
    r.afterPass = a.afterPass;
    r.afterPassTimeout = a.afterPassTimeout;
    r.lot = a.lot;
    if (a.quantity > 0)
        r.quantity = a.quantity;
    // Needs r.serial, so this test must stay below the block that sets it.
    if (a.serialBlock > 0 && !r.serial)
        throw CommandError(kExitUsage, "--serial-block needs --serial-at");
    try {
        return ::production::PrepareJob(r);
    } catch (const ::production::RequestError& e) {
        throw CommandError(kExitUsage, e.Describe(OptionName));
    }
}

// The records a run writes to: the store first, then the log, each told even when the other
// failed.
class BothRecords final : public ::production::BoardRecords {
public:
    // Owns neither of the two, so both must outlive it. The log pointer is null when --log was not
    // given.
    BothRecords(::production::StoreRecords& store, ::production::BoardLog* log)
        : store_(store), log_(log)
    {
    }
    // Only the store learns that a board was begun; the log gets nothing but finished results.
    void Begin(BoardReport& report, const Job& job) override { store_.Begin(report, job); }
    void Record(const BoardReport& report, const Job& job) override
    {
        // The store's exception is kept while the log is written, then thrown again with its type
        // intact. If both fail, the caller sees the store's, and the log's is dropped.
        std::exception_ptr first;
        try {
            store_.Record(report, job);
        } catch (const std::exception&) {
            first = std::current_exception();
        }
        if (log_) {
            try {
                log_->Record(report, job);
            } catch (const std::exception&) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    }
    bool PassedBefore(const std::string& uid, const Job& job) override
    {
        return store_.PassedBefore(uid, job);
    }
    std::int64_t LotPassed(const Job& job) override { return store_.LotPassed(job); }

private:
    ::production::StoreRecords& store_;
    ::production::BoardLog* log_;
};

// Handed from the run to its command's result.
struct Ending {
    Display::Totals totals;
    bool cancelled = false;
    int signal = 0;  // the signal that stopped the run
    // Stays empty without a lot, after the store was lost, or when the final count could not be
    // read.
    std::optional<std::int64_t> lotPassed;  // at every station, once the run ended
};

// Adapter for the port access classes: it returns the error as text and an empty string on
// success. Only CommandError is turned into text; any other exception passes through.
std::string OpenForWorker(SerialPort& port, const std::string& path, unsigned baud)
{
    try {
        OpenPort(port, path, baud);
    } catch (const CommandError& e) {
        return e.what();
    }
    return {};
}

// Opens everything a run needs, starts the workers, draws until they have finished and returns the
// totals. Ports, log, store and pool come in that order before the first worker starts, so a
// failure in any of them ends the command with no board touched. The objects refer to each other,
// so their order of declaration matters: on return they are destroyed in reverse, the workers
// first.
Ending RunBoards(const ProgramArgs& a, const ::production::PreparedJob& plan, CommandContext& c)
{
    const Job& job = plan.job;
    std::vector<Target> targets = Targets(a, c.global);
    std::unique_ptr<::production::BoardLog> log;
    try {
        // Opened before the store, so a log that cannot be written ends the command before the
        // store is opened.
        if (!a.log.empty())
            log = std::make_unique<::production::BoardLog>(a.log);
    } catch (const ::production::Error& e) {
        throw CommandError(kExitUsage, e.what());
    }
    ::production::StoreRecords::Settings settings;
    settings.url = a.db;
    if (!a.passwordFile.empty())
        settings.password = ReadPasswordFile(a.passwordFile);
    settings.station = job.station;
    settings.pool = a.serialPool;
    settings.newSerial = a.newSerial;
    // Set only when the option was given; otherwise the settings keep their own default.
    if (a.serialBlock > 0)
        settings.block = static_cast<std::uint64_t>(a.serialBlock);
    settings.retry = std::chrono::seconds(a.storeWait);
    std::unique_ptr<::production::StoreRecords> store;
    try {
        store = std::make_unique<::production::StoreRecords>(settings);
    } catch (const ::production::Error& e) {
        // Nothing is programmed without a trace.
        throw CommandError(kExitStore, std::string("cannot open the record store ") + e.what());
    }
    if (c.out.Json())
        c.out.Event({{"event", "store"}, {"store", store->Display()}, {"station", job.station}});
    else
        c.out.Note("store: " + store->Display() + " (station " + job.station + ")");
    if (job.serial) {
        // Handlers are tried in order, so the store's own failure must be caught before the
        // general Error. The first ends with kExitStore, the second is taken as a fault in the
        // options, such as the pool's range.
        try {
            store->UsePool(plan.serialStart, plan.serialEnd);
        } catch (const ::production::StoreFailure& e) {
            throw CommandError(kExitStore, e.what());
        } catch (const ::production::Error& e) {
            throw CommandError(kExitUsage, e.what());
        }
    }
    BothRecords records(*store, log.get());

    // The order is that of targets, and the workers are numbered the same way below. Index i must
    // mean the same port in names, in the display and in the workers.
    std::vector<std::string> names;
    for (const Target& t : targets)
        names.push_back(t.name);
    // The status lines go to standard error, so that stream decides whether they are drawn; JSON
    // and quiet output turn them off. Standard output is tested separately, because redirecting
    // the results to a file must not stop the status lines.
    const bool terminal = !c.out.Json() && !c.out.Quiet() && isatty(STDERR_FILENO) == 1;
    Display display(job, c.out, stderr, names, terminal, isatty(STDOUT_FILENO) == 1);
    // The line's live page reads what each port is doing from the store.
    ::production::LiveState live(a.db, job, names, display, records,
                                 job.serial ? store.get() : nullptr);
    ::production::Run run(job, live, &live, job.serial ? &live : nullptr);

    // Takes over the signals before the earlier token is tested. The other way round, a Ctrl-C
    // between the two would go to the old handler and be seen by nobody.
    StopSignals signals;
    // A Ctrl-C while the file was read came before the runner's own handler.
    if (c.cancel.Cancelled())
        throw CommandError(kExitInterrupted, "interrupted");
    // All workers are built before the first one starts, so an exception while building them
    // leaves no thread running. The first branch names unique_ptr to the base class because the
    // two branches make different types, and the conditional needs one that both convert to.
    std::vector<std::unique_ptr<::production::Worker>> workers;
    for (std::size_t i = 0; i < targets.size(); ++i)
        workers.push_back(std::make_unique<::production::Worker>(
            run, i, targets[i].name,
            targets[i].discovered
                ? std::unique_ptr<::production::PortAccess>(
                      std::make_unique<::production::DiscoveredPortAccess>(
                          *targets[i].discovered, OpenForWorker))
                : std::make_unique<::production::SerialPortAccess>(targets[i].path,
                                                                   OpenForWorker)));
    for (auto& w : workers)
        w->Start();

    Ending ending;
    // The tick runs on this thread, between redraws. It reads the count once and takes the stages
    // in order, so three signals since the last tick pass through all three blocks in one go:
    // stop, cancel, end.
    display.Run([&] {
        int n = signals.Count();
        // Stopping() keeps the request and its message from being repeated at every later tick.
        if (n >= 1 && !run.Stopping()) {
            run.RequestStop();
            // Said in the words of what asked for the stop: a service manager's TERM is no Ctrl-C.
            const int first = signals.First();
            display.Say(std::string("stopping after the boards under way (") +
                        (first == SIGTERM  ? "a second TERM stops them now"
                         : first == SIGHUP ? "the terminal hung up"
                                           : "Ctrl-C again to stop them now") +
                        ")");
        }
        // ending.cancelled makes this happen once, and later gives the exit status
        // kExitInterrupted. The store is cancelled as well as the workers, since a worker may be
        // waiting for it and not for its port.
        if (n >= 2 && !ending.cancelled) {
            ending.cancelled = true;
            for (auto& w : workers)
                w->CancelNow();
            store->Cancel();
        }
        if (n >= 3) {
            // No board's own result may overwrite its interrupted record, so the records stop
            // before the programs are killed.
            store->StopRecording();
            ::production::KillPerBoardPrograms();
            // Gives the store a limit of two seconds, as the user has asked three times by now.
            store->Interrupt(std::chrono::seconds(2));
            // _exit does not flush the C streams, so result lines still in the buffer would be
            // lost without this. A normal exit is no choice here, because the worker threads are
            // still running.
            std::fflush(stdout);
            _exit(kExitInterrupted);
        }
    });
    // The display returns once every worker has reported that it finished, which is shortly before
    // its thread ends. Joining closes that gap before the totals are taken and the shared objects
    // go away.
    for (auto& w : workers)
        w->Join();
    ending.totals = display.GetTotals();
    ending.signal = signals.First();
    // A store that was lost is not asked again. Failing to read the count does not change the
    // outcome of the run; the line about the lot is then left out.
    if (!job.lot.empty() && !ending.totals.store) {
        try {
            ending.lotPassed = records.LotPassed(job);
        } catch (const ::production::Error&) {
            // The run's own lines told of the store.
        }
    }
    return ending;
}

int RunProgram(const ProgramArgs& a, CommandContext& c)
{
    const ::production::PreparedJob plan = Prepare(a, c.global);

    Ending ending = RunBoards(a, plan, c);
    const Display::Totals& t = ending.totals;
    c.result["passed"] = t.passed;
    c.result["failed"] = t.failed;
    c.result["skipped"] = t.skipped;
    // A total is printed only when the run could have had several boards, by looping or by using
    // more than one port. For a single board its own result line says it all.
    if (a.loop || a.allPorts || a.ports.size() > 1)
        c.out.Text(std::to_string(t.passed) + " passed, " + std::to_string(t.failed) + " failed, " +
                   std::to_string(t.skipped) + " skipped" +
                   (t.untouched ? ", " + std::to_string(t.untouched) + " not programmed" : ""));
    if (ending.lotPassed)
        c.out.Text("lot " + a.lot + ": " + std::to_string(*ending.lotPassed) + " passed" +
                   (a.quantity > 0 ? " of " + std::to_string(a.quantity) : std::string()));
    // A closed terminal or a TERM (once or twice): the caller learns why the run ended early.
    if (ending.signal == SIGHUP || ending.signal == SIGTERM)
        return 128 + ending.signal;
    // Only a second signal sets this. After a single Ctrl-C the boards under way were finished, so
    // the status follows from their results.
    if (ending.cancelled)
        return kExitInterrupted;
    if (t.store)
        return kExitStore;
    if (t.records)
        return kExitUsage;
    if (t.failed > 0)
        return kExitChip;
    // With two ports of which one never opened, portsOpened is 1 and the status is kExitChip;
    // kExitNoConnection is kept for a run in which no port opened at all.
    if (t.portProblems > 0)
        return t.portsOpened == 0 ? kExitNoConnection : kExitChip;
    return kExitOk;
}

}  // namespace

// ---- The command ------------------------------------------------------------------------------

Command ProgramCommand()
{
    Command command{"program", "production: program board after board, on one port or many", {}};
    // Each worker opens its own port and starts its own boards.
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        // The options below keep references to the members of this object, and parsing fills them
        // after setup has returned. The run function holds the same shared_ptr, so the values live
        // until the command has run.
        auto a = std::make_shared<ProgramArgs>();
        sub.footer(kFooter);
        sub.add_option("FILE", a->file, "firmware: Intel HEX, S-record, ELF or raw binary")
            ->required()
            ->type_name("FILE");
        sub.add_option("--port", a->ports,
                       "a port to program on; repeat it for one worker per port (default: -p, or "
                       "the only port present)")
            ->type_name("PORT");
        sub.add_flag("--all-ports", a->allPorts,
                     "one worker on every port present, each opened again only as the port "
                     "it was found as (by-id name, virtual chip announcement)");
        sub.add_flag("--loop", a->loop, "board after board until Ctrl-C");
        // Prepare and RunBoards take an empty text for an option that was not given, which is how
        // they decide whether there is a log, an address or a serial number.
        NotBlank(sub.add_option("--log", a->log, "append one JSON line a board to FILE"))
            ->type_name("FILE");
        sub.add_flag("--again", a->again, "program a board again even if it passed in this run");
        NotBlank(sub.add_option("--options-from", a->optionsFrom,
                                "write the option bytes with the fields in FILE changed"))
            ->type_name("FILE");
        sub.add_flag("--yes-lock-chip-forever", a->lockForever,
                     "allow rdp = 2 in --options-from, which nothing can ever undo");
        sub.add_flag("--go", a->go, "start the program at the flash base after a board passed");
        NotBlank(sub.add_option("--address", a->address,
                                "where a raw binary goes (default: the flash base)"))
            ->type_name("ADDR");
        NotBlank(sub.add_option("--serial-at", a->serialAt,
                                "write a serial number into the flash at ADDR"))
            ->type_name("ADDR");
        NotBlank(sub.add_option("--serial-start", a->serialStart,
                                "the pool's first number, when the pool is new"))
            ->type_name("N");
        NotBlank(
            sub.add_option("--serial-end", a->serialEnd, "the pool's last number, when it is new"))
            ->type_name("M");
        NotBlank(sub.add_option("--serial-pool", a->serialPool,
                                "the pool the numbers come from (default "
                                "default)"))
            ->type_name("NAME");
        sub.add_flag("--new-serial", a->newSerial,
                     "give a board that had a number from the pool the next one instead");
        NotBlank(
            sub.add_option("--db", a->db,
                           "the record store: sqlite:PATH, PATH.db, or postgresql://... (default "
                           "sqlite:$XDG_DATA_HOME/kelbri/production.db)"))
            ->type_name("URL");
        sub.add_option("--db-password-file", a->passwordFile,
                       "the PostgreSQL store's password: the first line of FILE, which must be "
                       "yours and private (0600)")
            ->type_name("FILE");
        // The seconds go into the store's retry setting; the check refuses a value outside 1 to
        // 3600 while parsing.
        sub.add_option("--store-wait", a->storeWait,
                       "seconds a lost record store is waited for before the run stops "
                       "(default 30)")
            ->type_name("S")
            ->check(CLI::Range(1, 3600));
        NotBlank(sub.add_option("--station", a->station,
                                "this station's name in the records (default: "
                                "the host name)"))
            ->type_name("NAME");
        sub.add_flag("--skip-known", a->skipKnown,
                     "skip a board that passed with this firmware in any run the store knows");
        NotBlank(
            sub.add_option("--per-board", a->perBoard,
                           "run CMD for each board before it is erased; it answers with bytes to "
                           "write"))
            ->type_name("CMD");
        sub.add_option("--per-board-timeout", a->perBoardTimeout,
                       "seconds the per-board program may take (default 10, at most 600)")
            ->type_name("S");
        NotBlank(sub.add_option("--after-pass", a->afterPass,
                                "run CMD for each board that passed, with its record on standard "
                                "input (a label printer, a functional test); its failure fails "
                                "the board"))
            ->type_name("CMD");
        sub.add_option("--after-pass-timeout", a->afterPassTimeout,
                       "seconds the after-pass program may take (default 10)")
            ->type_name("S");
        // Zero is the initial value and means no block size of the station's own, as it means no
        // limit for --quantity below; RunBoards and Prepare test both for being above zero.
        PositiveCount(sub.add_option("--serial-block", a->serialBlock,
                                     "take the pool's numbers N at a time, so that this "
                                     "station's numbers run together"))
            ->type_name("N");
        NotBlank(sub.add_option("--lot", a->lot, "the lot (work order) every record names"))
            ->type_name("NAME");
        PositiveCount(sub.add_option("--quantity", a->quantity,
                                     "end the run once the lot has N passed boards, counted "
                                     "across every station of the store"))
            ->type_name("N");
        NotBlank(
            sub.add_option("--serial-format", a->serialFormat,
                           "u32le (4 bytes, little-endian) or ascii:W (W decimal digits; default "
                           "u32le)"))
            ->type_name("u32le|ascii:W");
        // Captures the pointer by value, which keeps the arguments alive for as long as the
        // function exists.
        return [a](CommandContext& c) { return RunProgram(*a, c); };
    };
    return command;
}

}  // namespace cli::production
