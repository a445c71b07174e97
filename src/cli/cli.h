// kelbri-cli: the command line over the device core.
//
// Offers: Main, the whole program (main.cpp is only its call); the command table (Command,
// BuiltinCommands), so that a command in files of its own joins with one line; GlobalOptions; the
// exit codes and CommandError; number, list and reset-mode parsing; the option fields that
// `options set` changes (OptionFieldsChange); the line sequence that starts the user program;
// port discovery and -p resolution; Connection (port, link and Session, connected, device
// information read); the wording of a failed device::Result and its exit code; image loading
// with the check against the chip's flash; Output (English text, --json lines, --quiet, progress
// bars on a terminal); the Ctrl-C token. The production runner (`program`, one worker thread per
// port) is in production.h.
// Called by: main.cpp, the production runner in this folder, the tests.
// Threads: Main runs on the main thread. Output and its progress sink may be called from any
// thread: one lock keeps each line whole. A Connection belongs to one thread at a time. The
// interrupt token is cancelled from the signal handler.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device.h"
#include "images/images.h"
#include "options/options_file.h"
#include "protocol/protocol.h"

namespace CLI {
class App;
}

namespace cli {

// ---- Exit codes -------------------------------------------------------------------------------
enum ExitCode : int {
    kExitOk = 0,
    kExitChip = 1,          // the chip refused or failed: NACK, verify difference, protection
    kExitUsage = 2,         // usage or file error; nothing was sent to the chip
    kExitNoConnection = 3,  // no port, or no answer from the boot loader
    kExitStore = 4,         // the record store cannot be opened, or was lost during a run
    kExitInterrupted = 130,
};

// Ends a command: Main prints `what()` as the failure line and exits with `code`.
class CommandError : public std::runtime_error {
public:
    CommandError(int code, const std::string& line) : std::runtime_error(line), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// ---- Global options ---------------------------------------------------------------------------
struct GlobalOptions {
    std::string port;  // -p as given; empty: the only port present
    unsigned baud = 115200;
    ResetMode resetMode = NoLineControl;
    bool json = false;
    bool quiet = false;
    std::optional<double> connectTimeout;  // seconds; none: one connection attempt
    bool resetAfter = false;
};

// The rates the window's list offers, then those above it that USB-serial adapters and the boot
// loaders' rate detection commonly reach (set through termios2, which needs no B constant).
inline constexpr std::array<unsigned, 19> kBaudRates = {
    600,    1200,   4800,   9600,   14400,  19200,  38400,   57600,   76800,  115200,
    128000, 230400, 256000, 460800, 576000, 921600, 1000000, 1500000, 2000000};

// ---- Parsing ----------------------------------------------------------------------------------
// ParseUnsigned and ParseNumberList: the option layer's ("none" and the empty list are refused
// there; callers that accept them check first).
using ::ParseNumberList;
using ::ParseUnsigned;
// The reverse: consecutive runs joined, "0-3,8"; "none" for an empty list.
std::string FormatNumberList(const std::vector<std::uint32_t>& numbers);
// True for a text of nothing but spaces and tabs (or nothing at all).
bool IsBlank(std::string_view text);

// ---- Reset modes ------------------------------------------------------------------------------
// Index k names reset mode k: the reset line and the level that resets, then the boot line and the
// level that enters the boot loader.
inline constexpr std::array<std::string_view, 13> kResetModeNames = {"none",
                                                                     "dtr-low",
                                                                     "dtr-low,rts-low",
                                                                     "dtr-low,rts-high",
                                                                     "dtr-high",
                                                                     "dtr-high,rts-low",
                                                                     "dtr-high,rts-high",
                                                                     "rts-low",
                                                                     "rts-low,dtr-low",
                                                                     "rts-low,dtr-high",
                                                                     "rts-high",
                                                                     "rts-high,dtr-low",
                                                                     "rts-high,dtr-high"};
// 0 to 12, or one of the names.
std::optional<int> ParseResetMode(std::string_view text);
// Boot line released, then the reset line pulsed, so that the chip starts its own program; false
// for a mode without a reset line (none), which cannot do it. A line change that the port refused
// leaves errno then in `refused` (the sequence still runs to its end).
bool ResetIntoUserProgram(IspLink& link, int mode, std::optional<int>* refused = nullptr);
// "cannot drive DTR/RTS on /dev/ttyUSB0: Inappropriate ioctl for device", for errno `error`.
std::string LinesRefusedLine(const std::string& port, int error);

// ---- Option fields ----------------------------------------------------------------------------
using ::kOptionFieldNames;
// The change the named fields make, each (name, value) as `options set` takes it; the layout's
// codec applies it. Throws CommandError (kExitUsage) for an unknown name or a bad value.
OptionChange OptionFieldsChange(const std::vector<std::pair<std::string, std::string>>& fields);
using ::LocksForever;

// ---- Ports ------------------------------------------------------------------------------------
struct PortEntry {
    std::string path;  // what is opened: /dev/ttyUSB0, /dev/pts/3
    std::string name;  // under /dev: ttyUSB0, pts/3
    std::string byId;  // /dev/serial/by-id/..., when the system gave one
    bool virtualChip = false;
    std::string vendorId, productId;  // USB ids as four hex digits
    std::string manufacturer, product, serial, driver;
};
// Every serial port, then every running virtual chip.
std::vector<PortEntry> ListPorts();
// The port -p names: a path, a name under /dev, or a name under /dev/serial/by-id. Without -p, the
// only port present. Throws CommandError: no such port or no port at all (kExitNoConnection),
// several ports and no -p (kExitUsage, with the list).
std::string ResolvePort(const std::string& requested);
// ttyUSB0 for /dev/ttyUSB0, pts/3 for /dev/pts/3; other paths as they are.
std::string PortName(const std::string& path);

// ---- Connection -------------------------------------------------------------------------------
// The unique ID of these chips is 96 bits.
inline constexpr std::size_t kUniqueIdLength = device::kUniqueIdBytes;

// Opens `port` at `baud`. Throws CommandError (kExitNoConnection) with the reason.
void OpenPort(SerialPort& serial, const std::string& port, unsigned baud);

// A port and the link over it, for a command that only drives the lines.
struct PortLink {
    SerialPort port;
    IspLink link{port};
};

// One open port, its link and a session over it. The constructor opens the port at the global rate,
// connects with the reset mode (trying until --connect-timeout when given) and reads the device
// information; the destructor closes the port. Throws CommandError: kExitNoConnection when the
// port cannot be opened or the boot loader does not answer, kExitInterrupted when `cancel` fired.
class Connection {
public:
    Connection(const GlobalOptions& global, const std::string& port, device::ProgressSink* sink,
               const device::CancelToken* cancel);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& Port() const { return port_; }
    IspLink& Link() { return link_; }
    device::Session& Session() { return session_; }
    const device::DeviceInfo& Info() const { return info_; }
    // How the device information ended: it stops at the first command that fails.
    const device::Result& InfoResult() const { return infoResult_; }
    // Reads the device information again (after a protection command restarted the chip).
    const device::Result& RereadInfo();
    // What the session learned of the chip: its row, geometry and erase command.
    const device::ChipFacts& Chip() const { return session_.Chip(); }
    // Flash bytes: the flash-size register's, or the row's largest where it could not be read;
    // nullopt on a chip that no row knows. Throws CommandError (kExitChip) on a read-protected
    // chip, naming `purpose`.
    std::optional<std::uint32_t> FlashBytes(std::string_view purpose) const;
    // Throws CommandError (kExitChip) when the chip is read-protected, saying how to lift it.
    void RequireReadable(std::string_view purpose) const;

private:
    std::string port_;
    SerialPort serial_;
    IspLink link_{serial_};
    device::Session session_;
    device::DeviceInfo info_;
    device::Result infoResult_;
};

// ---- Failures ---------------------------------------------------------------------------------
// "the chip answered NACK (0x1F)", "wrote 79, read 78", "no answer from the chip", ...
std::string FailureReason(const device::Result& result);
// The address a failure is reported at: the differing byte for a verify difference, else the
// address the failed command carried.
std::optional<std::uint32_t> FailureAddress(const device::Result& result);
// "write failed at 0x08000500: the chip answered NACK (0x1F)"; `what` names the step.
std::string FailureLine(std::string_view what, const device::Result& result);
// kExitChip for what the chip refused or got wrong, kExitNoConnection when the boot loader went
// silent or the line went away, kExitInterrupted when cancelled, kExitUsage for a request the
// commands cannot carry.
int ExitCodeFor(const device::Result& result);
// Throws CommandError(ExitCodeFor(result), FailureLine(what, result)) unless `result` is ok.
void Check(const device::Result& result, std::string_view what);
// "no answer from the boot loader on /dev/ttyUSB0 at 115200 baud (is BOOT0 high, and the reset
// mode right?)"
std::string NoAnswerLine(const std::string& port, unsigned baud);

// ---- Images -----------------------------------------------------------------------------------
// A firmware file as the chip gets it: segments in address order, none overlapping or empty.
struct Image {
    std::string path;
    std::string format;  // "Intel HEX", "binary", "S-record", "ELF"
    std::vector<ImageSegment> segments;
    std::uint64_t Bytes() const;
};

// Loads a firmware file, recognised by its content; raw binary goes to `binAddress`. Throws
// CommandError (kExitUsage) that names the file and, for a text format, the line; a file without
// data is refused too.
Image LoadImage(const std::string& path, std::uint32_t binAddress);
// Where a raw binary goes without --address: the flash base of the chip lines.
std::uint32_t DefaultAddress(const std::string& address);
// Throws CommandError (kExitUsage) when a byte of the image lies outside the chip's flash and the
// RAM its boot loader leaves free (nothing is checked on a chip that no row knows).
void CheckImageFits(const Image& image, const device::ChipFacts& chip);
// "<base> to <last byte>, 128 KiB" for the chip's flash
std::string FlashText(const device::ChipFacts& chip);
// "pages 0 to 63", "bank 1 sectors 0 to 11; bank 2 sectors 12 to 23"
std::string GeometryText(const device::Geometry& geometry);

// ---- Output -----------------------------------------------------------------------------------
// `text` safe for a terminal: control characters (C0, DEL) and bytes that are not UTF-8 as \x1b,
// so that a file name, a port path or an adapter's USB string cannot move the cursor or change
// the terminal. Every text line goes through it.
std::string Printable(std::string_view text);

// English lines on standard output, or one JSON object a line with --json; errors on standard
// error; progress bars on standard error when it is a terminal and neither --quiet nor --json.
class Output {
public:
    explicit Output(const GlobalOptions& global, std::FILE* out = stdout, std::FILE* err = stderr);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool Json() const { return json_; }
    bool Quiet() const { return quiet_; }

    // A line of a command's output: text mode only.
    void Text(const std::string& line);
    // A line that warns or explains on standard error: not with --quiet.
    void Note(const std::string& line);
    // A failure line on standard error, always.
    void Error(const std::string& line);
    // One JSON object as a line: --json only.
    void Event(const nlohmann::json& object);

    // The sink a Session reports to: a bar per phase on a terminal, "progress" objects with
    // --json, nothing otherwise.
    device::ProgressSink& Progress() { return sink_; }
    // Ends a bar that is still drawn, so that the next line starts clean.
    void EndProgress();
    // Bars are drawn only when this is set; the constructor sets it from isatty.
    void SetTerminal(bool terminal) { terminal_ = terminal && !json_ && !quiet_; }

private:
    class Sink : public device::ProgressSink {
    public:
        explicit Sink(Output& output) : output_(output) {}
        void OnProgress(const device::Progress& event) override { output_.OnProgress(event); }

    private:
        Output& output_;
    };
    void OnProgress(const device::Progress& event);
    void EndBarLocked();

    std::FILE* out_;
    std::FILE* err_;
    bool json_;
    bool quiet_;
    bool terminal_ = false;
    Sink sink_{*this};
    std::mutex mutex_;
    struct Bar;
    std::unique_ptr<Bar> bar_;
};

// ---- Interrupts -------------------------------------------------------------------------------
// SIGINT and SIGTERM cancel this token; a second signal ends the program at once.
device::CancelToken& InterruptToken();
void InstallInterruptHandler();
// The signal that cancelled the token, 0 when none did.
int InterruptSignal();

// ---- Commands ---------------------------------------------------------------------------------
struct CommandContext {
    CommandContext(const GlobalOptions& g, Output& o, const device::CancelToken& c)
        : global(g), out(o), cancel(c)
    {
    }

    const GlobalOptions& global;
    Output& out;
    const device::CancelToken& cancel;
    // Fields of the final "result" object of --json ("command", "ok", "exit" and "error" are
    // added by Main).
    nlohmann::json result = nlohmann::json::object();

    // The port of -p (or the only one), connected, with progress going to `out`. The context
    // keeps it open until Main has applied --reset-after.
    Connection& Connect();
    std::unique_ptr<Connection> connection;
    // A command that drives the lines without connecting keeps its link here instead.
    std::unique_ptr<PortLink> lines;
};

// Runs a command and returns its exit code; failures may also be thrown as CommandError.
using CommandRun = std::function<int(CommandContext&)>;

struct Command {
    std::string name;
    std::string summary;
    // Adds the command's options to its subcommand and returns what runs it; the options' values
    // live in what the returned function captures.
    std::function<CommandRun(CLI::App& sub)> setup;
    // After success the global --reset-after starts the user program on the command's port.
    bool usesPort = true;
};

// The commands in the order --help lists them.
std::vector<Command> BuiltinCommands();

// The whole program: parses, runs one command, prints its result, returns the exit code.
int Main(int argc, char** argv);

}  // namespace cli
