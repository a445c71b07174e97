// The HTTP side of the line's page: its files, the data, the records and the CSV, the
// followers' event stream, and the token that guards any address but the loopback.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lineview/lineview.h"
#include "lineview/page_files.h"

namespace lineview {

namespace store = production::store;
using store::StoreError;

namespace {

// Pause between two reads of the store by Serve's loop. A change in the store therefore reaches
// the followers after about half a second at the earliest regular poll that sees it.
constexpr std::chrono::milliseconds kPoll{500};
// Followers beyond this are turned away: each holds one of the server's threads.
constexpr int kMaxFollowers = 64;
// Added to kMaxFollowers for the pool's size: 64 + 16 = 80 threads, so a full house of followers
// still leaves 16 threads for pages and data.
constexpr int kRequestThreads = 16;
// A quiet stream still sends a comment this often, so that a follower that went is noticed.
constexpr std::chrono::seconds kKeepAlive{5};
// Checked by Param after decoding. The login form's token does not go through Param; the server's
// payload limit bounds it.
constexpr std::size_t kMaxValue = 200;  // of one query value
// Most rows one CSV download may have; a wider match is refused before the first byte goes out.
constexpr std::int64_t kCsvMax = 100'000;
// Rows read per connection use during a download. A page shorter than this also marks the end, so
// the limit and the test in the CSV handler must use the same number.
constexpr std::int64_t kCsvPage = 2000;
// Also the most connections the Connections pool can hold idle, since one is put back only by a
// request that had a slot.
constexpr int kMaxStoreRequests = 4;  // requests that read the store at once
constexpr const char* kCookie = "kelbri_line";

// The server sends nosniff with its answers, so a browser takes this type at its word: a script or
// style sheet served as octet-stream would not be applied. A new kind of page file needs a line
// here.
const char* TypeOf(std::string_view name)
{
    if (name.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (name.ends_with(".json"))
        return "application/json; charset=utf-8";
    if (name.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// An unknown name gives an empty view. Serve reads texts.json through this at start, where an
// empty body makes the JSON parser throw before any port is bound.
std::string_view Page(std::string_view name)
{
    for (const PageFile& f : PageFiles())
        if (f.name == name)
            return f.body;
    return {};
}

// The indent of -1 keeps the JSON on one line. The event stream relies on that: a line break
// inside the state would end its data field early.
std::string Dump(const nlohmann::json& j)
{
    // Stored names may hold any bytes: they go out as text with the bad ones replaced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares without leaving the time it took as a clue to the token.
bool SameSecret(std::string_view a, std::string_view b)
{
    // A difference in length is noted at the start instead of returning, and the loop runs on
    // after a mismatch. Bytes of `a` past the end of `b` are compared with 0.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// Gives the token without surrounding white space, or throws ServeError. Serve calls it before it
// opens the store or binds the port, so a bad token file stops the start.
std::string ReadToken(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ServeError("cannot read the token file " + path + ": " + std::strerror(errno));
    // Checked before the open, since opening a pipe could block and a directory has no text to
    // read. The size limit keeps a wrong path from pulling a large file into memory.
    if (!S_ISREG(st.st_mode) || st.st_size > 4096)
        throw ServeError("the token file " + path + " is not a small regular file");
    std::ifstream in(path);
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that exists but cannot be opened leaves the stream failed without end of file, which
    // is the case caught here.
    if (!in.good() && !in.eof())
        throw ServeError("cannot read the token file " + path);
    // An editor's closing line break would otherwise be part of the token, and what the user types
    // would not match it. White space inside the token stays.
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
        token.erase(token.begin());
    // A short secret is guessed over the network in little time.
    if (token.size() < 16)
        throw ServeError("the token in " + path + " is shorter than 16 characters");
    return token;
}

// What the followers are told: the latest state, numbered.
class Hub {
public:
    // The text and its number change under one lock, so Next cannot pair a new number with an old
    // state. Every waiting follower is woken, as each has its own `seen`.
    void Publish(std::string text)
    {
        {
            std::lock_guard lock(mutex_);
            state_ = std::move(text);
            ++version_;
        }
        changed_.notify_all();
    }
    // Returns a copy, so the caller sends it without holding the lock while a client reads slowly.
    std::string Current() const
    {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // The state after `seen` (updating it), or empty when none came within `wait` or the server
    // stops.
    std::string Next(std::uint64_t& seen, std::chrono::milliseconds wait)
    {
        std::unique_lock lock(mutex_);
        // A follower whose `seen` is behind returns at once. One that starts at 0 gets the current
        // state straight away, because Serve publishes version 1 before it listens.
        changed_.wait_for(lock, wait, [&] { return stop_ || version_ != seen; });
        if (stop_ || version_ == seen)
            return {};
        // Jumps to the newest version: a follower at 3 that comes back when version 6 is out gets
        // only 6. This is enough because each state is whole, not a difference.
        seen = version_;
        return state_;
    }
    // Takes one of the followers' places; with 64 taken the next caller gets false. Each true must
    // be matched by exactly one Leave, or the place stays taken until the server ends.
    bool Join()
    {
        std::lock_guard lock(mutex_);
        if (followers_ >= kMaxFollowers)
            return false;
        ++followers_;
        return true;
    }
    void Leave()
    {
        std::lock_guard lock(mutex_);
        --followers_;
    }
    // Wakes the followers asleep in Next, which would otherwise sit out their wait before their
    // threads come free. There is no way back: a stopped hub stays stopped.
    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }
    // Next returns an empty text both for a quiet wait and for a stop; the streams ask this to
    // tell the two apart.
    bool Stopping() const
    {
        std::lock_guard lock(mutex_);
        return stop_;
    }

private:
    // Guards all the fields below. Mutable, so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Valid JSON even before the first Publish.
    std::string state_ = "{}";
    std::uint64_t version_ = 0;
    int followers_ = 0;
    bool stop_ = false;
};

// Connections for the requests that read the store themselves, a few at a time.
class Connections {
public:
    // Opens nothing: a connection is made by the first request that finds none idle, and then kept
    // for later ones.
    explicit Connections(store::StoreUrl url) : url_(std::move(url)) {}

    // Runs `use` on a connection; false when all were busy for a while.
    bool With(const std::function<void(store::RecordStore&)>& use)
    {
        // Declared before `release`, so it is destroyed after it: the guard's destructor can still
        // move the connection back into the idle list.
        std::unique_ptr<store::RecordStore> conn;
        {
            std::unique_lock lock(mutex_);
            if (!freed_.wait_for(lock, std::chrono::seconds(2),
                                 [&] { return busy_ < kMaxStoreRequests; }))
                return false;
            // The slot is taken under the lock, but the connection is opened and used outside it,
            // so a slow store does not hold up those who only give a slot back.
            ++busy_;
            if (!idle_.empty()) {
                conn = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        // Gives the slot back on every way out, also when opening the store or `use` throws. An
        // empty `conn` is not put in the list, so idle_ holds only real connections.
        struct Release {
            Connections& c;
            std::unique_ptr<store::RecordStore>& conn;
            ~Release()
            {
                {
                    std::lock_guard lock(c.mutex_);
                    --c.busy_;
                    if (conn)
                        c.idle_.push_back(std::move(conn));
                }
                c.freed_.notify_one();
            }
        } release{*this, conn};
        if (!conn)
            conn = store::OpenStore(url_);
        try {
            use(*conn);
        } catch (const StoreError& e) {
            // A lost connection is dropped instead of going back to the idle list, where the next
            // request would pick it up; that one opens a new connection. After any other store
            // error the connection is kept.
            if (e.kind() == StoreError::Lost)
                conn.reset();
            throw;
        }
        return true;
    }

private:
    store::StoreUrl url_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<store::RecordStore>> idle_;
    int busy_ = 0;
};

// A query value the client has to change. The exception handler turns it into a 400 with this
// text, so the text is written for the client.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A missing parameter and an empty one give the same empty text, which FilterOf takes as no
// filter.
std::string Param(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name))
        return {};
    std::string value = req.get_param_value(name);
    if (value.size() > kMaxValue)
        throw BadRequest(std::string(name) + ": longer than " + std::to_string(kMaxValue) +
                         " characters");
    return value;
}

// False for an empty text, so callers need no check of their own before they convert the digits.
bool AllOf(std::string_view text, const char* digits)
{
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

constexpr const char* kHex = "0123456789abcdefABCDEF";

// Only the filters given are set; with none, the filter does not narrow the records. The limit is
// left to the caller. The handlers call this before they ask for a connection, so a bad query
// takes no slot.
store::RecordFilter FilterOf(const httplib::Request& req)
{
    store::RecordFilter f;
    if (std::string s = Param(req, "station"); !s.empty())
        f.station = s;
    if (std::string r = Param(req, "result"); !r.empty()) {
        // An unknown word comes back empty and is refused, rather than being read as no filter,
        // which would show every result.
        f.result = store::ParseResult(r);
        if (!f.result)
            throw BadRequest("result: pass, fail, skip or unfinished, not " + r);
    }
    if (std::string fw = Param(req, "firmware"); !fw.empty()) {
        if (!AllOf(fw, kHex) || fw.size() > 64)
            throw BadRequest("firmware: up to 64 hexadecimal digits of the SHA-256");
        f.firmwarePrefix = fw;
    }
    return f;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: say "hi", now becomes "say ""hi"", now".
std::string CsvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// Takes the start time, failure address and seconds from RecordJson, so the download writes them
// as the page gets them.
std::string CsvLine(const store::BoardRecord& r)
{
    const nlohmann::json j = RecordJson(r);
    // The order and number of the fields must match kCsvHeader, which is written out separately.
    const std::array<std::string, 14> fields = {
        std::to_string(r.id),
        j["started"].get<std::string>(),
        r.station,
        r.port,
        r.uid,
        r.serial ? std::to_string(*r.serial) : std::string(),
        std::string(store::ResultName(r.result)),
        r.failureKind,
        j["failureAddress"].get<std::string>(),
        r.failureMessage,
        j["seconds"].dump(),
        r.firmwareFile,
        r.firmwareSha256,
        r.note};
    std::string line;
    // An empty line means that this is the first field and needs no comma. That holds because the
    // first field is the id, which always has text; an optional field in first place would lose
    // its comma.
    for (const std::string& f : fields)
        line += (line.empty() ? "" : ",") + CsvField(f);
    return line + "\r\n";
}

// Sent once, ahead of the first page of rows. It lists the columns in the order in which CsvLine
// writes them.
constexpr const char* kCsvHeader =
    "id,started,station,port,uid,serial,result,failure_kind,failure_address,failure_message,"
    "seconds,firmware_file,firmware_sha256,note\r\n";

// Answers both a request for / without the token and a failed login. Its style sheet is the one
// page file let through without a token.
constexpr const char* kLoginPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KELBRI line</title>"
    "<link rel=\"stylesheet\" href=\"/page.css\"></head><body class=\"login\">"
    "<form method=\"post\" action=\"/login\"><h1>KELBRI line</h1>"
    "<p>This page needs the line's token.</p>"
    "<input type=\"password\" name=\"token\" id=\"token\" autocomplete=\"current-password\" "
    "autofocus> <button type=\"submit\" id=\"login\">Open</button></form></body></html>";

}  // namespace

std::optional<std::pair<std::string, int>> ParseListen(std::string_view text)
{
    std::string host = "127.0.0.1";
    std::string_view port = text;
    // Splits at the last colon: "[::1]:8470" gives the host "[::1]", then "::1" without its
    // brackets. A bare "::1" would split into ":" and "1", and is refused for the colon left in
    // the host.
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string::npos)
            return std::nullopt;  // an IPv6 address goes in brackets
        // Catches ":80" and "[]:80": a colon promises a host, and only a text without one falls
        // back to 127.0.0.1.
        if (host.empty())
            return std::nullopt;
    }
    // At most five digits, so the conversion below sees 99999 at most and cannot overflow. Port 0
    // passes and means any free port.
    if (!AllOf(port, "0123456789") || port.size() > 5)
        return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n > 65535)
        return std::nullopt;
    return std::make_pair(host, n);
}

// Decides whether Serve insists on a token file. It compares text and looks nothing up, so the
// long spelling 0:0:0:0:0:0:0:1 does not count as loopback and needs a token.
bool IsLoopback(std::string_view host)
{
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string PickLanguage(std::string_view header)
{
    // -1 stands for a language that is not named, which ranks below one named with q=0.
    double zh = -1, en = -1;
    std::size_t at = 0;
    while (at <= header.size()) {
        std::size_t end = header.find(',', at);
        std::string_view item = header.substr(at, end == std::string_view::npos ? end : end - at);
        // One past the end finishes the loop. An empty header still goes round once, with an empty
        // item that matches neither language.
        at = end == std::string_view::npos ? header.size() + 1 : end + 1;
        // An item without a q value counts as 1, the standard's default. A q that is not a number
        // is read as 0.
        double q = 1;
        if (std::size_t semi = item.find(';'); semi != std::string_view::npos) {
            std::string_view rest = item.substr(semi + 1);
            item = item.substr(0, semi);
            if (std::size_t eq = rest.find("q="); eq != std::string_view::npos)
                q = std::atof(std::string(rest.substr(eq + 2)).c_str());
        }
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // Only the part before the first hyphen counts, so zh-CN and zh-TW are both zh.
        std::string lang(item.substr(0, item.find('-')));
        std::transform(lang.begin(), lang.end(), lang.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lang == "zh")
            zh = std::max(zh, q);
        else if (lang == "en")
            en = std::max(en, q);
    }
    // "zh-CN,zh;q=0.9,en;q=0.8" gives zh 1 and en 0.8, so "zh". A tie goes to English, and so does
    // zh;q=0, which refuses Chinese.
    return zh > 0 && zh > en ? "zh" : "en";
}

void Serve(const ServeSettings& settings, const std::function<bool()>& stop)
{
    // A token file given for a loopback address is still read, and the token is then asked for
    // there too; only its absence is allowed on the loopback.
    const bool needsToken = !IsLoopback(settings.host);
    if (needsToken && settings.tokenFile.empty())
        throw ServeError("listening on " + settings.host +
                         " needs --token-file: any address but the loopback is guarded by a token");
    const std::string token = settings.tokenFile.empty() ? "" : ReadToken(settings.tokenFile);
    const store::StoreUrl url =
        settings.db.empty() ? store::StoreUrl::Default() : store::StoreUrl::Parse(settings.db);

    // The first state before the first follower: a store that cannot be opened says so now.
    std::unique_ptr<store::RecordStore> follow = store::OpenStore(url);
    // Works on `follow` by reference, so `follow` is declared first and outlives it. Both are used
    // by this thread only; requests that read the store go through Connections.
    LineData data(*follow, settings.window);
    Hub hub;
    // Followers hear of a state only when it changed (the time it was taken aside).
    std::string last;
    // Runs only on this thread, so `last` needs no lock; the hub does the handing over to the
    // request threads.
    auto publish = [&](const std::string& problem) {
        nlohmann::json state = data.State();
        state["store"] = url.display;
        if (!problem.empty())
            state["problem"] = problem;
        const nlohmann::json now = state["nowMs"];
        // The clock differs at each poll and would make every state look new. It is taken out for
        // the comparison and put back before sending, so what goes out carries the time of the
        // last change.
        state.erase("nowMs");
        std::string body = Dump(state);
        if (body == last)
            return;
        last = std::move(body);
        state["nowMs"] = now;
        hub.Publish(Dump(state));
    };
    data.Refresh(store::NowMs());
    publish({});
    Connections connections(url);

    httplib::Server server;
    server.new_task_queue = [] {
        return new httplib::ThreadPool(static_cast<std::size_t>(kMaxFollowers + kRequestThreads));
    };
    // Together with the write timeout, frees a thread from a client that neither sends nor reads
    // for five seconds.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    // The only body the server expects is the login form's token.
    server.set_payload_max_length(4096);
    server.set_keep_alive_max_count(50);
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    });

    auto text = [](httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body + "\n", "text/plain; charset=utf-8");
    };

    // Runs before any route. Unhandled lets the request go on to its handler; Handled ends it here
    // with the 401.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // No token file was given, which the check above allows only on the loopback: everything
        // is open.
        if (token.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (req.path == "/page.css")
            return httplib::Server::HandlerResponse::Unhandled;
        if (req.path == "/login" && req.method == "POST")
            return httplib::Server::HandlerResponse::Unhandled;
        const std::string cookies = req.get_header_value("Cookie");
        const std::string prefix = std::string(kCookie) + "=";
        // Walks the cookies one by one: "a=1; kelbri_line=T" gives "a=1" and " kelbri_line=T",
        // whose leading space is dropped before the name is compared.
        for (std::size_t at = 0; at < cookies.size();) {
            std::size_t end = cookies.find(';', at);
            std::string_view c = std::string_view(cookies).substr(
                at, end == std::string::npos ? std::string::npos : end - at);
            while (!c.empty() && c.front() == ' ')
                c.remove_prefix(1);
            if (c.starts_with(prefix) && SameSecret(c.substr(prefix.size()), token))
                return httplib::Server::HandlerResponse::Unhandled;
            at = end == std::string::npos ? cookies.size() : end + 1;
        }
        res.status = 401;
        // Only / gets the form, as a person opens it; the page's own requests get a line of text.
        if (req.path == "/")
            res.set_content(kLoginPage, "text/html; charset=utf-8");
        else
            res.set_content("the line's token is needed: open / and give it\n",
                            "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });

    // A request the handlers refused goes out with its reason; whatever else was thrown with
    // a plain status (its text may name the store, never its password).
    server.set_exception_handler(
        [&](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const BadRequest& e) {
                text(res, 400, std::string("bad request: ") + e.what());
            } catch (const StoreError& e) {
                text(res, 503, std::string("the record store: ") + e.what());
            } catch (const std::exception& e) {
                text(res, 500, std::string("internal error: ") + e.what());
            }
        });

    for (const PageFile& f : PageFiles()) {
        // Has its own handler below, which sends one language instead of the whole catalogue.
        if (f.name == "texts.json")
            continue;
        const std::string path = f.name == "index.html" ? "/" : "/" + std::string(f.name);
        // Keeps a reference into the vector behind PageFiles, which must stay unchanged while the
        // server runs.
        server.Get(path, [&f](const httplib::Request&, httplib::Response& res) {
            res.set_content(f.body.data(), f.body.size(), TypeOf(f.name));
        });
    }
    // The catalogue holds both languages; the browser gets the one it asks for.
    const nlohmann::json texts = nlohmann::json::parse(Page("texts.json"));
    server.Get("/texts.json", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string lang = PickLanguage(req.get_header_value("Accept-Language"));
        nlohmann::json body = texts.at(lang);
        // Tells the page which language it got, since the choice is made here and not in the
        // browser.
        body["lang"] = lang;
        res.set_header("Vary", "Accept-Language");
        res.set_content(Dump(body), "application/json; charset=utf-8");
    });
    server.Post("/login", [&](const httplib::Request& req, httplib::Response& res) {
        // Without a token there is nothing to log in to; the first test keeps an empty entry from
        // matching an empty token.
        if (!token.empty() && SameSecret(req.get_param_value("token"), token)) {
            res.set_header("Set-Cookie", std::string(kCookie) + "=" + token +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            // 303 makes the browser fetch / with GET, so reloading the page does not send the form
            // again.
            res.set_redirect("/", 303);
        } else {
            res.status = 401;
            res.set_content(kLoginPage, "text/html; charset=utf-8");
        }
    });
    // Answers from the hub, so it costs no store connection and shows the same state as the event
    // stream.
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(hub.Current(), "application/json; charset=utf-8");
    });
    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        // The place is taken before the stream is set up; the releaser passed with the provider
        // gives it back when the response is done.
        if (!hub.Join()) {
            text(res, 503, "too many followers: " + std::to_string(kMaxFollowers) + " at most");
            return;
        }
        struct Stream {
            std::uint64_t seen = 0;
            bool greeted = false;
        };
        // Shared, because the provider is called again and again after this handler has returned.
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, stream](std::size_t, httplib::DataSink& sink) {
                std::string out;
                // Once per connection: tells the browser to wait two seconds before it connects
                // again after a break.
                if (!stream->greeted) {
                    stream->greeted = true;
                    out = "retry: 2000\n\n";
                }
                const std::string state = hub.Next(stream->seen, kKeepAlive);
                if (hub.Stopping())
                    return false;
                // A line that starts with a colon is a comment in the event stream, which the page
                // does not see. It is written all the same, and a failed write is how a follower
                // that left is found.
                out += state.empty() ? std::string(": quiet\n\n")
                                     : "event: state\ndata: " + state + "\n\n";
                return sink.write(out.data(), out.size());
            },
            [&hub](bool) { hub.Leave(); });
    });
    server.Get("/api/records", [&](const httplib::Request& req, httplib::Response& res) {
        store::RecordFilter f = FilterOf(req);
        f.limit = 50;
        nlohmann::json list = nlohmann::json::array();
        if (!connections.With([&](store::RecordStore& s) {
                s.ForEachRecord(f, std::nullopt, [&](const store::BoardRecord& r) {
                    list.push_back(RecordJson(r));
                });
            }))
            return text(res, 503, "the record store is busy: try again");
        res.set_content(Dump(list), "application/json; charset=utf-8");
    });
    server.Get("/api/board", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string q = Param(req, "q");
        std::vector<store::RecordFilter> filters;
        // Digits are hexadecimal too, so "1234" is looked up both as a unique ID and as a serial
        // number, while "00ff" can only be an ID.
        if (AllOf(q, kHex) && q.size() <= 64) {
            store::RecordFilter byUid;
            byUid.uid = q;
            filters.push_back(byUid);
        }
        // Nineteen digits always fit an unsigned 64-bit number, so the conversion cannot throw.
        if (AllOf(q, "0123456789") && q.size() <= 19) {
            store::RecordFilter bySerial;
            bySerial.serial = std::stoull(q);
            filters.push_back(bySerial);
        }
        if (filters.empty())
            throw BadRequest("q: a unique ID (hexadecimal) or a serial number (decimal)");
        std::map<std::int64_t, nlohmann::json> found;  // by id: oldest first
        if (!connections.With([&](store::RecordStore& s) {
                for (store::RecordFilter& f : filters) {
                    f.limit = 1000;
                    s.ForEachRecord(f, std::nullopt, [&](const store::BoardRecord& r) {
                        // Keyed by id, so a record that both filters find is listed once.
                        found[r.id] = RecordJson(r);
                    });
                }
            }))
            return text(res, 503, "the record store is busy: try again");
        nlohmann::json list = nlohmann::json::array();
        for (auto& entry : found)
            list.push_back(std::move(entry.second));
        res.set_content(Dump(list), "application/json; charset=utf-8");
    });
    server.Get("/api/records.csv", [&](const httplib::Request& req, httplib::Response& res) {
        const store::RecordFilter f = FilterOf(req);
        store::RecordFilter bound = f;
        // One more than allowed is enough to know that there are too many, without counting the
        // rest.
        bound.limit = kCsvMax + 1;
        std::int64_t count = 0;
        if (!connections.With([&](store::RecordStore& s) {
                s.ForEachRecord(bound, std::nullopt, [&](const store::BoardRecord&) { ++count; });
            }))
            return text(res, 503, "the record store is busy: try again");
        // The count comes first because the status cannot be changed once the rows are on their
        // way.
        if (count > kCsvMax)
            return text(res, 413,
                        "more than " + std::to_string(kCsvMax) +
                            " records match: narrow the filters (station, result, firmware)");
        res.set_header("Content-Disposition", "attachment; filename=\"kelbri-records.csv\"");
        struct Cursor {
            std::optional<std::int64_t> before;
            bool header = true, done = false;
        };
        // Carries the place in the download from one call of the provider to the next, each of
        // which may use another connection.
        auto cursor = std::make_shared<Cursor>();
        // A page at a time, newest first: no statement stays open while a slow client reads.
        res.set_chunked_content_provider(
            "text/csv; charset=utf-8",
            [&connections, &hub, f, cursor](std::size_t, httplib::DataSink& sink) {
                if (hub.Stopping())
                    return false;
                std::string out = cursor->header ? kCsvHeader : "";
                cursor->header = false;
                // Ends the stream in a call of its own, after the last page is written. With no
                // match the first call sends the header alone and the second ends here.
                if (cursor->done) {
                    sink.done();
                    return true;
                }
                store::RecordFilter page = f;
                page.limit = kCsvPage;
                std::int64_t rows = 0;
                if (!connections.With([&](store::RecordStore& s) {
                        s.ForEachRecord(page, cursor->before, [&](const store::BoardRecord& r) {
                            out += CsvLine(r);
                            // Ends up as the last id of the page; the next page starts below it.
                            // Records added meanwhile have no effect on the pages still to come.
                            cursor->before = r.id;
                            ++rows;
                        });
                    }))
                    return false;
                // 4500 matches go out as 2000, 2000 and 500; the short third page marks the end.
                cursor->done = rows < kCsvPage;
                return sink.write(out.data(), out.size());
            });
    });
    // Fills in a text for refusals the library makes itself, such as an unknown path. An answer
    // that has a body, like the login form, is left as it is.
    server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty())
            text(res, res.status,
                 res.status == 404 ? "not found: " + req.path
                                   : "request refused (" + std::to_string(res.status) + ")");
    });

    // Bound on this thread, so that a port in use is thrown to the caller and the number is known
    // before the URL is told.
    const int port = settings.port == 0
                         ? server.bind_to_any_port(settings.host)
                         : (server.bind_to_port(settings.host, settings.port) ? settings.port : -1);
    if (port < 0)
        throw ServeError("cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
                         ": " + std::strerror(errno));
    // An IPv6 address needs its brackets back in a URL: ::1 is shown as [::1].
    const std::string shown =
        settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    std::thread listener([&] { server.listen_after_bind(); });
    if (settings.listening)
        settings.listening("http://" + shown + ":" + std::to_string(port) + "/");

    // The one reader of the store for all followers.
    std::string problem;
    auto nextPoll = std::chrono::steady_clock::now();
    while (!stop()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() < nextPoll)
            continue;
        // Steps from the planned time, not from now, so the pace does not drift; after a slow read
        // the next ones follow 100 ms apart until it has caught up.
        nextPoll += kPoll;
        try {
            data.Refresh(store::NowMs());
            problem.clear();
        } catch (const StoreError& e) {
            problem = e.what();
            try {
                // A failed reconnect is passed over: the problem is already noted for the page,
                // and the next Refresh that throws brings another try.
                follow->Reconnect();
            } catch (const StoreError&) {
            }
        }
        // Also after a failed read, so the page learns of the problem. The text is part of the
        // comparison, so its coming and going each count as a change.
        publish(problem);
    }
    // Comes before the server's stop, which waits for its threads: followers asleep in the hub
    // must wake first. The join comes before the return because the handlers use this function's
    // locals.
    hub.Stop();
    server.stop();
    listener.join();
}

}  // namespace lineview
