#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "cli/commands.h"
#include "cli/production.h"
#include "production/store/record_store.h"

#ifndef KELBRI_VERSION
// Stands in when the build defines no version, so that --version still prints something.
#define KELBRI_VERSION "unknown"
#endif

namespace cli {

namespace {

constexpr const char* kDescription =
    "kelbri-cli: program the flash of a 32-bit microcontroller through its serial boot loader.";

constexpr const char* kFooter =
    "Ports: -p takes a path (/dev/ttyUSB0), a name under /dev (ttyUSB0) or a name under\n"
    "/dev/serial/by-id; without it the only port present is used.\n"
    "Reset modes (-r): 0 to 12 or none, dtr-low, dtr-low,rts-low, dtr-low,rts-high, dtr-high,\n"
    "dtr-high,rts-low, dtr-high,rts-high, rts-low, rts-low,dtr-low, rts-low,dtr-high, rts-high,\n"
    "rts-high,dtr-low, rts-high,dtr-high: the reset line and the level that resets, then the boot\n"
    "line and the level that enters the boot loader.\n"
    "Run kelbri-cli COMMAND --help for a command's options.\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    the chip refused or failed (NACK, verify difference, protection)\n"
    "  2    usage or file error (nothing sent to the chip)\n"
    "  3    no connection (port or boot loader)\n"
    "  4    the record store does not exist, cannot be opened, or was lost (program,\n"
    "       records, serials, store)\n"
    "  129  hang-up (program: the terminal closed)\n"
    "  130  interrupted (Ctrl-C)\n"
    "  143  terminated (SIGTERM): stopped between blocks as after Ctrl-C";

constexpr const char* kCommandFooter =
    "Global options (see kelbri-cli --help) may come before or after the command.\n"
    "Exit status: 0 success, 1 the chip refused or failed, 2 usage or file error, 3 no\n"
    "connection, 4 record store, 129 hang-up, 130 interrupted (Ctrl-C), 143 terminated\n"
    "(SIGTERM).";

std::string RateList()
{
    std::string text;
    for (unsigned r : kBaudRates)
        text += (text.empty() ? "" : ", ") + std::to_string(r);
    return text;
}

}  // namespace

// `max` must fit in 32 bits, because the accepted value is narrowed on return. The error names the
// option and prints the limit in decimal.
std::uint32_t NumberOption(const std::string& option, const std::string& text, std::uint64_t max)
{
    auto value = ParseUnsigned(text, max);
    if (!value)
        throw CommandError(kExitUsage, "bad number for " + option + ": " + text +
                                           " (decimal, or hexadecimal after 0x, at most " +
                                           std::to_string(max) + ")");
    return static_cast<std::uint32_t>(*value);
}

std::uint64_t SerialNumberOption(const std::string& option, const std::string& text)
{
    constexpr std::uint64_t kMax = 0xFFFFFFFFFFFFull;
    auto value = ParseUnsigned(text, kMax);
    if (!value)
        throw CommandError(kExitUsage, "bad number for " + option + ": " + text +
                                           " (decimal, or hexadecimal after 0x, at most " +
                                           std::to_string(kMax) + ")");
    return *value;
}

CLI::Option* NotBlank(CLI::Option* option)
{
    return option->check(CLI::Validator(
        [](std::string& text) {
            return text.find_first_not_of(" \t\r\n") == std::string::npos
                       ? std::string("must not be blank")
                       : std::string();
        },
        "", ""));
}

CLI::Option* PositiveCount(CLI::Option* option)
{
    return option->check(CLI::Validator(
        [](std::string& text) {
            auto value = ParseUnsigned(text, 0x7FFFFFFFFFFFFFFFull);
            return value && *value > 0
                       ? std::string()
                       : "must be a whole number of 1 or more, not \"" + text + "\"";
        },
        "", ""));
}

bool HideUrlPasswords(char* text)
{
    bool found = false;
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        for (char* at = std::strstr(text, scheme); at; at = std::strstr(at + 1, scheme)) {
            std::string_view url(at);
            for (auto [offset, length] : ::production::store::UrlPasswordSpans(url)) {
                std::memset(at + offset, '*', length);
                found |= length > 0;
            }
        }
    }
    return found;
}

std::vector<Command> BuiltinCommands()
{
    return {PortsCommand(),   ChipsCommand(),   InfoCommand(),    EraseCommand(),
            WriteCommand(),   VerifyCommand(),  ReadCommand(),    OptionsCommand(),
            UnprotectCommand(), ProtectCommand(), GoCommand(),    ResetCommand(),
            production::ProgramCommand(), RecordsCommand(), SerialsCommand(), StoreCommand(),
            ServeCommand()};
}

int Main(int argc, char** argv)
{
    GlobalOptions global;
    std::string resetModeText = "none";
    std::string baudText = "115200";

    CLI::App app{kDescription, "kelbri-cli"};
    app.set_version_flag("--version", std::string("kelbri-cli ") + KELBRI_VERSION);
    app.require_subcommand(1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.fallthrough();  // global options may follow the command too
    CLI::Option* portOption =
        app.add_option("-p,--port", global.port, "serial port (see Ports below)")
            ->type_name("PORT");
    app.add_option("-b,--baud", baudText, "rate: " + RateList() + " (default 115200)")
        ->type_name("RATE");
    app.add_option("-r,--reset-mode", resetModeText,
                   "how DTR and RTS reset the chip (see Reset modes below; default none)")
        ->type_name("MODE");
    app.add_flag("--json", global.json,
                 "one JSON object a line on standard output for every event and the result");
    app.add_flag("-q,--quiet", global.quiet, "print only errors");
    app.add_option("--connect-timeout", global.connectTimeout,
                   "keep trying to connect for SECONDS, for a board reset by hand (default: one "
                   "attempt)")
        ->check(CLI::Validator(
            [](std::string& text) {
                double value = 0;
                return CLI::detail::lexical_cast(text, value) && value >= 0 && value <= 86400
                           ? std::string()
                           : "bad number of seconds: " + text + " (0 to 86400)";
            },
            "", ""))
        ->type_name("SECONDS");
    app.add_flag("--reset-after", global.resetAfter,
                 "after the command, start the user program through the reset mode's lines");

    std::vector<Command> commands = BuiltinCommands();
    std::vector<std::pair<CLI::App*, CommandRun>> runs;
    for (Command& command : commands) {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        sub->footer(kCommandFooter);
        sub->group("Commands");
        runs.emplace_back(sub, command.setup(*sub));
    }
    app.footer(kFooter);

    // A password in a --db URL is in /proc/PID/cmdline, which every user may read: the parser
    // gets copies, and the process's own arguments lose it at once.
    std::vector<std::string> copies(argv, argv + argc);
    std::vector<const char*> parsed;
    bool hid = false;
    for (int i = 0; i < argc; ++i) {
        parsed.push_back(copies[static_cast<std::size_t>(i)].c_str());
        hid |= i > 0 && HideUrlPasswords(argv[i]);
    }
    if (hid)
        std::fputs(
            "kelbri-cli: warning: the store's password was given in the command line, "
            "where other users may read it; keep it in ~/.pgpass, PGPASSFILE, a service "
            "file, PGPASSWORD or --db-password-file\n",
            stderr);
    try {
        app.parse(argc, parsed.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string line = e.what();
        HideUrlPasswords(line.data());
        if (app.get_subcommands().empty()) {
            std::vector<std::string> rest = app.remaining();
            line = rest.empty() ? "no command given" : "unknown command: " + rest.front();
        }
        // The parser stopped before --json took effect; a script reading JSON still gets its
        // result line.
        GlobalOptions shown;
        shown.json = std::find(argv + 1, argv + argc, std::string_view("--json")) != argv + argc;
        Output out(shown);
        out.Error(line);
        std::fputs("Run kelbri-cli --help for the usage.\n", stderr);
        nlohmann::json result = {{"event", "result"}, {"command", nullptr}};
        if (!app.get_subcommands().empty())
            result["command"] = app.get_subcommands().front()->get_name();
        result["ok"] = false;
        result["exit"] = kExitUsage;
        result["error"] = line;
        out.Event(result);
        return kExitUsage;
    }

    Output out(global);
    std::size_t chosen = 0;
    while (chosen < runs.size() && !runs[chosen].first->parsed())
        ++chosen;
    const Command& command = commands[chosen];
    CommandContext context{global, out, InterruptToken()};

    int code = kExitOk;
    std::string error;
    try {
        if (auto rate = ParseUnsigned(baudText);
            rate && std::find(kBaudRates.begin(), kBaudRates.end(), *rate) != kBaudRates.end())
            global.baud = static_cast<unsigned>(*rate);
        else
            throw CommandError(kExitUsage,
                               "bad rate for --baud: " + baudText + " (one of " + RateList() + ")");
        auto mode = ParseResetMode(resetModeText);
        if (!mode)
            throw CommandError(kExitUsage, "unknown reset mode: " + resetModeText +
                                               " (0 to 12 or a name; see --help)");
        global.resetMode = static_cast<ResetMode>(*mode);
        // An empty name (a script's empty variable) must not fall back to whatever port is there.
        if (portOption->count() > 0 && IsBlank(global.port))
            throw CommandError(kExitUsage, "empty port name for -p (a path or a name under /dev)");
        if (global.resetAfter && global.resetMode == 0)
            throw CommandError(kExitUsage,
                               "--reset-after needs a reset mode with a reset line (-r)");
        InstallInterruptHandler();
        code = runs[chosen].second(context);
        if (code == kExitOk && global.resetAfter && command.usesPort) {
            IspLink* link = context.connection ? &context.connection->Link()
                            : context.lines    ? &context.lines->link
                                               : nullptr;
            std::string port = context.connection ? context.connection->Port() : std::string();
            std::unique_ptr<PortLink> own;
            if (!link || port.empty())
                port = ResolvePort(global.port);
            if (!link) {
                own = std::make_unique<PortLink>();
                OpenPort(own->port, port, global.baud);
                link = &own->link;
            }
            std::optional<int> refused;
            ResetIntoUserProgram(*link, global.resetMode, &refused);
            if (refused)
                throw CommandError(kExitNoConnection, LinesRefusedLine(port, *refused));
            // Standard error: after `read -` standard output carries the data.
            out.Note("started the user program through the reset line");
        }
    } catch (const CommandError& e) {
        code = e.code();
        error = e.what();
    } catch (const std::exception& e) {
        code = kExitChip;
        error = std::string("internal error: ") + e.what();
    }
    context.connection.reset();
    context.lines.reset();
    if (int signo = InterruptSignal(); signo != 0 && code != kExitOk) {
        code = 128 + signo;
        if (error.empty())
            error = "interrupted";
    }
    out.EndProgress();
    if (!error.empty())
        out.Error(error);
    nlohmann::json result = {{"event", "result"}, {"command", command.name}};
    result.update(context.result);
    result["ok"] = code == kExitOk;
    result["exit"] = code;
    if (!error.empty())
        result["error"] = error;
    out.Event(result);
    return code;
}

}  // namespace cli
