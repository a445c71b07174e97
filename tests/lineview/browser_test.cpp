// The line's page in a real browser: `kelbri-cli serve` and two stations (`kelbri-cli program
// --loop` on virtual chips) on one store, SQLite and PostgreSQL; headless Chromium, driven by
// browser_driver.py, says what the page shows and how soon.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>

#include "lineview_fixture.h"
#include "production/store/record_store.h"
#include "production_fixture.h"
#include "vchip/vchip.h"

using namespace production_test;

namespace {

// Changes one byte and keeps the rest of the ID, which is enough to make a chip count as a
// different board.
void SetLastUidByte(vchip::VirtualChip& chip, std::uint8_t last)
{
    vchip::UniqueId id = chip.GetUniqueId();
    id.back() = last;
    chip.SetUniqueId(id);
}

// "PASS pts/7 uid=..." -> "pts/7"
std::string PortOf(const std::string& line)
{
    // In the example the first blank is at 4, so the port starts at 5 and runs to the blank at 10.
    // A line without a blank comes back whole, since npos + 1 is 0.
    const std::size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

// Holds one driver process for as long as the object lives. Requests and answers are JSON, one per
// line and strictly in turn, so an answer always belongs to the request just sent.
class Browser {
public:
    Browser()
        : child_("/usr/bin/python3", {BrowserDriver()},
                 {{}, true, ChildProcess::Stream::Pipe, ChildProcess::Stream::Pipe})
    {
    }
    // Waits for the answer to "quit", up to 20 seconds, before the child process object is
    // destroyed.
    ~Browser() { Ask({{"cmd", "quit"}}, 20s); }

    nlohmann::json Ask(const nlohmann::json& request, std::chrono::milliseconds within = 60s)
    {
        child_.Input(request.dump() + "\n");
        const std::string line = child_.Line(within);
        // Parsing without exceptions: a line that is not JSON, an empty one included, becomes an
        // answer with "ok" false and the driver's error output. Callers therefore need to look at
        // "ok" alone, and a failed check prints the cause.
        nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_discarded())
            return {{"ok", false}, {"error", "no answer: " + line + child_.err}};
        return answer;
    }

private:
    ChildProcess child_;
};

const std::string kPassword = "pw-never-shown-7319";

// Runs the scenario once per database engine, named by the parameter. SetUp prepares the image to
// program and the store's URL, which the server, the stations and the test itself then share.
class BrowserFollows : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the body may count on the
        // browser being there.
        if (!BrowserAvailable())
            GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is not installed";
        image = Pattern(2048, 7);
        WriteBytes(folder / "image.bin", image);
        db = std::string(GetParam()) == "sqlite" ? "sqlite:" + folder / "line.db"
                                                 : NewPgDatabase("browser");
        // The tests' server trusts its socket: a password in the URL is carried, never checked,
        // which is all it takes to see that the page never shows it.
        if (const std::size_t at = db.find("@/"); at != std::string::npos)
            db.insert(at, ":" + kPassword);
    }

    // Starts a station that programs the image into the given chips again and again, with one
    // --port for each. The caller owns the process and must keep the chips alive while it runs.
    std::unique_ptr<Child> Station(const std::string& name,
                                   const std::vector<const vchip::VirtualChip*>& chips) const
    {
        std::vector<std::string> args = {
            "program", folder / "image.bin", "--db", db, "--station", name, "--loop"};
        for (const auto* chip : chips) {
            args.push_back("--port");
            args.push_back(chip->SlavePath());
        }
        return std::make_unique<Child>(Cli(), args);
    }

    TempFolder folder;
    Bytes image;
    std::string db;
};

TEST_P(BrowserFollows, TwoStationsTheirResultsFailuresSilenceAndCsv)
{
    const std::string hostile = "<img src=x onerror=alert(1)>";
    // Port 0 lets the system pick a free port, so the real address has to be read from the
    // server's "listening on" line.
    Child serve(Cli(), {"serve", "--db", db, "--listen", "127.0.0.1:0"});
    const std::string listening = serve.LineStarting("listening on ");
    ASSERT_FALSE(listening.empty()) << serve.seen << serve.out;
    const std::string url = listening.substr(std::string("listening on ").size());

    Browser browser;
    // The page is open before any station exists, so what it shows later has to reach it while it
    // is open.
    nlohmann::json a = browser.Ask({{"cmd", "open"}, {"url", url}});
    ASSERT_TRUE(a["ok"]) << a;

    // Declared ahead of the stations, and so destroyed after them: the ports outlast the Child
    // objects that use them.
    vchip::VirtualChip a1, a2, b1;
    SetLastUidByte(a1, 0x11);
    SetLastUidByte(a2, 0x12);
    SetLastUidByte(b1, 0x21);
    auto lineOne = Station("line-1", {&a1, &a2});
    auto other = Station(hostile, {&b1});

    // Each board's PASS on its tile within two seconds of the station saying it was recorded.
    std::set<std::string> portsA;
    // Either board may finish first, so the port is taken from the line and not assumed.
    for (int i = 0; i < 2; ++i) {
        const std::string pass = lineOne->LineStarting("PASS");
        ASSERT_FALSE(pass.empty()) << lineOne->seen;
        portsA.insert(PortOf(pass));
        a = browser.Ask({{"cmd", "tile"},
                         {"station", "line-1"},
                         {"port", PortOf(pass)},
                         {"state", "pass"},
                         {"contains", "PASS"},
                         {"within", 2.0}});
        EXPECT_TRUE(a["ok"]) << a << "\n" << pass;
        std::printf("PASS on the page %s ms after the station reported it\n",
                    a["ms"].dump().c_str());
    }
    // Two different ports, not one board reported twice.
    EXPECT_EQ(portsA.size(), 2u);
    const std::string passB = other->LineStarting("PASS");
    ASSERT_FALSE(passB.empty()) << other->seen;
    a = browser.Ask({{"cmd", "tile"},
                     {"station", hostile},
                     {"port", PortOf(passB)},
                     {"state", "pass"},
                     {"within", 2.0}});
    EXPECT_TRUE(a["ok"]) << a;

    // The store as the page names it, without its password.
    a = browser.Ask({{"cmd", "source"}});
    ASSERT_TRUE(a["ok"]) << a;
    // The markup is searched as well as the visible text, since a password in an attribute would
    // not show on the page.
    EXPECT_EQ(a["html"].get<std::string>().find(kPassword), std::string::npos);
    // The first half of the check could pass on an empty answer; this one makes sure the store is
    // named at all, by its file name for SQLite and with a masked password for PostgreSQL.
    EXPECT_NE(a["text"].get<std::string>().find(GetParam() == std::string("sqlite") ? "line.db"
                                                                                  : ":***@"),
              std::string::npos)
        << a["text"];
    EXPECT_EQ(a["state"].get<std::string>().find(kPassword), std::string::npos);
    EXPECT_NE(a["state"].get<std::string>().find(GetParam() == std::string("sqlite") ? "sqlite:"
                                                                                   : ":***@"),
              std::string::npos)
        << a["state"];

    // The stored name is shown as the characters it is made of.
    a = browser.Ask({{"cmd", "hostile"}, {"name", hostile}});
    EXPECT_TRUE(a["ok"]) << a;

    // A failing board: its reason on its tile and among the failures.
    vchip::Fault flip;
    // The damaged byte is at 0x08000700 + 0x0D = 0x0800070D, the address the station must report.
    // It lies inside the image, whose 2048 bytes end at 0x08000800.
    flip.kind = vchip::FaultKind::FlipOnProgram;
    flip.command = 0x31;
    flip.address = 0x08000700;
    flip.byteIndex = 0x0D;
    a2.AddFault(flip);
    // The fault and the new ID have to be in place before the reset, which makes the chip look
    // like the next board put in the fixture. With the new ID the failure is not mixed up with the
    // PASS already stored for 0x12, so the search below finds a single row.
    AwaitPresenceCheck(a2);
    SetLastUidByte(a2, 0xB0);
    a2.PulseReset(true);
    const std::string fail = lineOne->LineStarting("FAIL");
    // Also catches a station that reported no failure, because the search in an empty line finds
    // nothing.
    ASSERT_NE(fail.find("verify at 0x0800070D"), std::string::npos) << lineOne->seen;
    a = browser.Ask({{"cmd", "tile"},
                     {"station", "line-1"},
                     {"port", PortOf(fail)},
                     {"state", "fail"},
                     {"contains", "verify at 0x0800070D"},
                     {"within", 2.0}});
    EXPECT_TRUE(a["ok"]) << a;
    a = browser.Ask(
        {{"cmd", "failure"}, {"phase", "verify"}, {"address", "0x0800070D"}, {"within", 2.0}});
    EXPECT_TRUE(a["ok"]) << a;

    // The failed board's history, found by its unique ID.
    const std::string failedUid = fail.substr(fail.find("uid=") + 4, 24);
    a = browser.Ask({{"cmd", "search"}, {"q", failedUid}});
    ASSERT_TRUE(a["ok"]) << a;
    ASSERT_EQ(a["rows"].size(), 1u) << a;
    EXPECT_NE(a["rows"][0].get<std::string>().find("verify at 0x0800070D"), std::string::npos)
        << a;

    // The CSV of one station's records, as the store has them.
    auto store = production::store::OpenStore(production::store::StoreUrl::Parse(db));
    production::store::RecordFilter mine;
    mine.station = "line-1";
    // Sets, because the order of the rows does not matter here.
    std::set<std::string> stored;
    for (const auto& r : store->Records(mine))
        stored.insert(r.uid + " " + std::string(production::store::ResultName(r.result)));
    a = browser.Ask({{"cmd", "csv"}, {"station", "line-1"}});
    ASSERT_TRUE(a["ok"]) << a;
    std::set<std::string> downloaded;
    for (const auto& row : a["rows"]) {
        EXPECT_EQ(row["station"], "line-1");
        downloaded.insert(row["uid"].get<std::string>() + " " + row["result"].get<std::string>());
    }
    EXPECT_EQ(downloaded, stored);
    // A PASS for 0x11 and for 0x12 and the FAIL for 0xB0. The count also keeps two empty sets from
    // passing as equal.
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_TRUE(a["shown"]) << "the table shows what the CSV holds";

    // Takes a picture of the page when the variable names a file, and then for PostgreSQL alone;
    // nothing about it is checked.
    if (const char* shot = std::getenv("KELBRI_LINE_SCREENSHOT");
        shot && GetParam() == std::string("postgresql")) {
        a = browser.Ask({{"cmd", "csv"}, {"station", ""}});
        browser.Ask({{"cmd", "screenshot"}, {"path", shot}});
    }

    // A station killed outright stops its heartbeat: silent after ten seconds, not running.
    other->Signal(SIGKILL);
    a = browser.Ask(
        {{"cmd", "station"}, {"station", hostile}, {"state", "silent"}, {"within", 16.0}});
    EXPECT_TRUE(a["ok"]) << a;
    // The other station must still be running: silence is judged for each station, not for the
    // whole line.
    a = browser.Ask(
        {{"cmd", "station"}, {"station", "line-1"}, {"state", "running"}, {"within", 1.0}});
    EXPECT_TRUE(a["ok"]) << a;

    // The server going away is shown, and the page comes back with it.
    serve.Signal(SIGKILL);
    // Waits until the old server is gone, since the new one takes over its port.
    serve.Wait();
    a = browser.Ask({{"cmd", "text"},
                     {"selector", "#connection"},
                     {"equals", "connection lost, retrying…"},
                     {"within", 5.0}});
    EXPECT_TRUE(a["ok"]) << a;
    const std::string hostPort =
        url.substr(std::string("http://").size(), url.size() - std::string("http://").size() - 1);
    Child again(Cli(), {"serve", "--db", db, "--listen", hostPort});
    ASSERT_FALSE(again.LineStarting("listening on ").empty()) << again.seen;
    a = browser.Ask(
        {{"cmd", "text"}, {"selector", "#connection"}, {"equals", "live"}, {"within", 10.0}});
    EXPECT_TRUE(a["ok"]) << a;
    lineOne->Signal(SIGINT);
    lineOne->Wait();
}

INSTANTIATE_TEST_SUITE_P(Engines, BrowserFollows, ::testing::Values("sqlite", "postgresql"));

// Opens the same page twice in one browser with different languages, so the heading has to follow
// the language of the request and not one fixed when the server started. No station is needed for
// that, and SQLite alone will do.
TEST(BrowserLanguage, ChineseWhenTheBrowserAsksForIt)
{
    if (!BrowserAvailable())
        GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is not installed";
    TempFolder folder;
    Child serve(Cli(),
                {"serve", "--db", "sqlite:" + folder / "line.db", "--listen", "127.0.0.1:0"});
    const std::string listening = serve.LineStarting("listening on ");
    ASSERT_FALSE(listening.empty()) << serve.seen;
    const std::string url = listening.substr(std::string("listening on ").size());
    Browser browser;
    for (const auto& [lang, title] : std::vector<std::pair<std::string, std::string>>{
             {"zh-CN", "KELBRI 产线"}, {"en-US", "KELBRI line"}}) {
        nlohmann::json a = browser.Ask({{"cmd", "open"}, {"url", url}, {"lang", lang}});
        ASSERT_TRUE(a["ok"]) << a;
        a = browser.Ask({{"cmd", "text"}, {"selector", "h1"}, {"equals", title}});
        EXPECT_TRUE(a["ok"]) << lang << ": " << a;
    }
}

}  // namespace
