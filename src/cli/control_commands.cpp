// unprotect, protect, go and reset.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace cli {

namespace {

// A protection command restarts the boot loader; it answers again after its start-up.
void SyncAfterRestart(Connection& c, std::string_view what)
{
    // Only the session is synchronised again; the connection's device information still dates from
    // before the restart, and RereadInfo must be called before anything relies on it.
    device::Result r = c.Session().Sync();
    if (!r.ok())
        throw CommandError(ExitCodeFor(r) == kExitChip ? kExitNoConnection : ExitCodeFor(r),
                           std::string(what) +
                               " done, but the boot loader did not answer after "
                               "its restart (" +
                               FailureReason(r) + ")");
}

Command MakeUnprotect()
{
    Command command{
        "unprotect",
        "lift read protection (--read, which erases the whole flash) or write protection "
        "(--write); give one of the two",
        {}};
    // setup returns before the command line is parsed, and the parser fills the values in
    // afterwards. Shared pointers held by the returned function keep those targets alive; plain
    // locals would be gone by then.
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto read = std::make_shared<bool>(false);
        auto write = std::make_shared<bool>(false);
        CLI::Option* r =
            sub.add_flag("--read", *read, "lift read protection: the chip erases its whole flash");
        CLI::Option* w = sub.add_flag("--write", *write, "lift write protection of every sector");
        // The parser turns down both flags together; neither flag is not an error to it, so the
        // run function checks for that itself.
        r->excludes(w);
        return [read, write](CommandContext& ctx) {
            if (!*read && !*write)
                throw CommandError(kExitUsage, "unprotect: give --read or --write");
            // Said before connecting, so the warning stands ahead of the erase and not after it.
            if (*read)
                ctx.out.Note("read unprotect erases the whole flash");
            Connection& c = ctx.Connect();
            auto which = *read ? device::Protection::Read : device::Protection::Write;
            const char* what = *read ? "read unprotect" : "write unprotect";
            // Check has to pass before the sync: after a refusal there is no restart to wait for,
            // and SyncAfterRestart words its failure as "done, but".
            Check(c.Session().Unprotect(which), what);
            SyncAfterRestart(c, what);
            ctx.out.Text(*read ? "read protection lifted; the flash was erased"
                               : "write protection lifted from every sector");
            ctx.result["unprotected"] = *read ? "read" : "write";
            return kExitOk;
        };
    };
    return command;
}

Command MakeProtect()
{
    Command command{
        "protect",
        "write-protect flash sectors (--write SECTORS), or read-protect the chip (--read, level "
        "1); give one of the two",
        {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto read = std::make_shared<bool>(false);
        auto sectorsText = std::make_shared<std::string>();
        CLI::Option* r = sub.add_flag("--read", *read,
                                      "read protection level 1: flash and option bytes can no "
                                      "longer be read; unprotect --read lifts it and erases "
                                      "the flash");
        CLI::Option* w = sub.add_option("--write", *sectorsText,
                                        "write-protect these sectors (page groups on the page "
                                        "lines) as the chip line counts them, e.g. 0-3,8")
                             ->type_name("SECTORS");
        r->excludes(w);
        return [read, sectorsText, w](CommandContext& ctx) {
            if (!*read && w->count() == 0)
                throw CommandError(kExitUsage, "protect: give --read or --write SECTORS");
            std::vector<std::uint8_t> sectors;
            if (!*read) {
                // The command carries a byte per unit.
                auto list = ParseNumberList(*sectorsText, 0xFF);
                if (!list)
                    throw CommandError(kExitUsage, "bad sector list for --write: " + *sectorsText +
                                                       " (e.g. 0-3,8)");
                sectors.assign(list->begin(), list->end());
            }
            Connection& c = ctx.Connect();
            if (auto last = c.Chip().LastProtectionUnit();
                !*read && last && !sectors.empty() && sectors.back() > *last)
                throw CommandError(kExitUsage, "sector " + std::to_string(sectors.back()) +
                                                   " cannot be write-protected on this line "
                                                   "(sectors 0 to " +
                                                   std::to_string(*last) + ")");
            if (*read) {
                Check(c.Session().ReadoutProtect(), "read protect");
                SyncAfterRestart(c, "read protect");
                ctx.out.Text(
                    "read protection set (level 1); kelbri-cli unprotect --read lifts it "
                    "and erases the flash");
                ctx.result["protected"] = "read";
            } else {
                Check(c.Session().WriteProtect(sectors), "write protect");
                SyncAfterRestart(c, "write protect");
                std::vector<std::uint32_t> numbers(sectors.begin(), sectors.end());
                ctx.out.Text("write-protected sectors " + FormatNumberList(numbers));
                ctx.result["protected"] = numbers;
            }
            return kExitOk;
        };
    };
    return command;
}

Command MakeGo()
{
    Command command{
        "go", "start the program at ADDR (default: the flash base) with the Go command", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto address = std::make_shared<std::string>();
        sub.add_option("ADDR", *address, "where the program starts (default: the flash base)")
            ->type_name("ADDR");
        return [address](CommandContext& ctx) {
            std::uint32_t at =
                address->empty() ? device::CommonFlashBase() : NumberOption("ADDR", *address);
            Connection& c = ctx.Connect();
            c.RequireReadable("go");
            Check(c.Session().Go(at), "go");
            ctx.out.Text("started the program at " + Hex(at));
            ctx.result["address"] = Hex(at);
            return kExitOk;
        };
    };
    return command;
}

Command MakeReset()
{
    Command command{"reset",
                    "reset the chip through the reset mode's lines: into the boot loader (--boot) "
                    "or into its program (--run, the default)",
                    {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        // The parser writes into both flags, so both live as long as the returned function.
        struct Flags {
            // This flag alone picks the path below: with no flag, or with --run, it stays false
            // and the chip is reset into its program.
            bool boot = false;
            bool run = false;
        };
        auto flags = std::make_shared<Flags>();
        CLI::Option* b =
            sub.add_flag("--boot", flags->boot, "boot line to its boot level, reset pulsed");
        CLI::Option* r =
            sub.add_flag("--run", flags->run, "boot line released, reset pulsed (default)");
        b->excludes(r);
        return [flags](CommandContext& ctx) {
            const bool boot = flags->boot;
            // Mode 0 is "none", which has no reset line to pulse. Refusing it before the port is
            // opened makes this a usage error that leaves the lines alone.
            if (ctx.global.resetMode == 0)
                throw CommandError(kExitUsage,
                                   "reset needs a reset mode with a reset line (-r; see --help)");
            // A bare link instead of Connect, because a reset needs no answer from a boot loader.
            // The context owns it, so the port object outlives this function.
            ctx.lines = std::make_unique<PortLink>();
            const std::string port = ResolvePort(ctx.global.port);
            OpenPort(ctx.lines->port, port, ctx.global.baud);
            std::optional<int> refused;
            if (boot) {
                ctx.lines->link.ApplyResetMode(ctx.global.resetMode);
                // The two paths report a refused line change differently: here the link's line is
                // asked afterwards, while ResetIntoUserProgram fills in `refused` itself. Either
                // way it holds an errno value, or nothing when the port took the changes.
                refused = ctx.lines->link.Line().ResetModeRefused();
            } else {
                ResetIntoUserProgram(ctx.lines->link, ctx.global.resetMode, &refused);
            }
            // Tested before any success text, so a port that cannot drive DTR or RTS, such as one
            // without modem lines, ends as a failure and not as a reset chip.
            if (refused)
                throw CommandError(kExitNoConnection, LinesRefusedLine(port, *refused));
            ctx.out.Text(boot ? "reset the chip into its boot loader"
                              : "reset the chip into its program");
            ctx.result["into"] = boot ? "boot loader" : "program";
            return kExitOk;
        };
    };
    return command;
}

}  // namespace

Command UnprotectCommand()
{
    return MakeUnprotect();
}
Command ProtectCommand()
{
    return MakeProtect();
}
Command GoCommand()
{
    return MakeGo();
}
Command ResetCommand()
{
    return MakeReset();
}

}  // namespace cli
