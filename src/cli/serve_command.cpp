// `serve`: the line's live page over the record store, until Ctrl-C.
#include <CLI/CLI.hpp>

#include <memory>

#include "cli/commands.h"
#include "lineview/lineview.h"

namespace cli {

namespace {

struct ServeArgs {
    std::string db;
    std::string listen = "127.0.0.1:8470";
    std::string tokenFile;
    unsigned hours = 8;
};

int RunServe(const ServeArgs& a, CommandContext& c)
{
    auto where = lineview::ParseListen(a.listen);
    if (!where)
        throw CommandError(kExitUsage, "bad address for --listen: " + a.listen +
                                           " (HOST:PORT, [IPv6]:PORT or PORT)");
    if (a.hours < 1 || a.hours > 168)
        throw CommandError(kExitUsage, "--hours takes 1 to 168, not " + std::to_string(a.hours));
    lineview::ServeSettings s;
    s.db = a.db;
    s.host = where->first;
    s.port = where->second;
    s.tokenFile = a.tokenFile;
    s.window = std::chrono::hours(a.hours);
    s.listening = [&c](const std::string& url) {
        if (c.out.Json())
            c.out.Event({{"event", "listening"}, {"url", url}});
        else
            c.out.Text("listening on " + url);
    };
    try {
        lineview::Serve(s, [&c] { return c.cancel.Cancelled(); });
    } catch (const lineview::ServeError& e) {
        throw CommandError(kExitUsage, e.what());
    } catch (const ::production::store::StoreError& e) {
        throw CommandError(kExitStore, std::string("cannot open the record store ") + e.what());
    }
    return kExitOk;
}

}  // namespace

Command ServeCommand()
{
    Command command{
        "serve", "production: the line's live page in a browser, from the record store", {}};
    command.usesPort = false;
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto a = std::make_shared<ServeArgs>();
        sub.footer(
            "One page with every station and port of the store, their counts, yield and\n"
            "failures, the latest records and a board's history; it follows the store live.\n"
            "The page changes nothing in the store. Any address but the loopback needs\n"
            "--token-file: a file with a secret of at least 16 characters, which the browser\n"
            "gives once (it is kept in a cookie). Ctrl-C stops the server.\n\n"
            "Exit status: 0 stopped; 2 usage error; 4 the record store cannot be opened.");
        sub.add_option("--db", a->db,
                       "the record store: sqlite:PATH, PATH.db, or postgresql://... (default "
                       "sqlite:$XDG_DATA_HOME/kelbri/production.db)")
            ->type_name("URL");
        sub.add_option("--listen", a->listen, "the address and port to listen on")
            ->type_name("HOST:PORT")
            ->capture_default_str();
        sub.add_option("--token-file", a->tokenFile,
                       "the secret a browser must give (needed off the loopback)")
            ->type_name("FILE");
        sub.add_option("--hours", a->hours, "the span of the counts and charts, in hours")
            ->type_name("N")
            ->capture_default_str();
        return [a](CommandContext& c) { return RunServe(*a, c); };
    };
    return command;
}

}  // namespace cli
