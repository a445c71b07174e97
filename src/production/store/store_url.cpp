// Where the store is: the --db texts, the default store, and what of a URL may be printed.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "production/store/record_store.h"

namespace production::store {
namespace {

// The length test comes first because `s.size() - tail.size()` is unsigned: with a tail longer
// than the text it would wrap round and substr would throw.
bool EndsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// substr cuts its count to what is there, so a text shorter than `head` simply compares unequal
// and needs no length test.
bool StartsWith(std::string_view s, std::string_view head)
{
    return s.substr(0, head.size()) == head;
}

// Never the current folder: another user may have planted a .local there.
std::string HomeFolder()
{
    // An empty or relative HOME is passed over like a missing one, so the passwd entry decides; a
    // folder that does not start with '/' is never returned.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    throw StoreError(StoreError::Open,
                     "no home folder (HOME is not set and the user has no passwd entry) and no "
                     "XDG_DATA_HOME, so there is no default store: give --db, or set HOME or "
                     "XDG_DATA_HOME");
}

bool IsPostgres(std::string_view text)
{
    return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns each %XX into its byte: in "pass%77ord" the digits give 7 * 16 + 7 = 119, the letter 'w'.
// A '%' without two hex digits after it is copied as it stands, so the decoding cannot fail.
std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The password libpq finds in `uri`, or nullopt when it finds none or cannot parse it.
std::optional<std::string> LibpqPassword(const std::string& uri, bool& parsed)
{
    char* error = nullptr;
    // The pointer owns the option array and frees it on every way out, so the password is copied
    // into a string before it is returned.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
        PQconninfoParse(uri.c_str(), &error), PQconninfoFree);
    PQfreemem(error);
    parsed = options != nullptr;
    if (!options)
        return std::nullopt;
    // The array has no count: it ends at the entry whose keyword is null. An option that was not
    // given has a null value.
    for (PQconninfoOption* o = options.get(); o->keyword; ++o)
        if (std::string_view(o->keyword) == "password" && o->val)
            return std::string(o->val);
    return std::nullopt;
}

}  // namespace

StoreUrl StoreUrl::Parse(std::string_view text)
{
    StoreUrl url;
    if (IsPostgres(text)) {
        url.engine = Postgres;
        url.target = std::string(text);
        url.display = RedactUrl(text);
        return url;
    }
    std::string_view path;
    if (StartsWith(text, "sqlite:")) {
        path = text.substr(7);
        if (StartsWith(path, "//"))
            path = path.substr(2);  // sqlite:///var/lib/x.db
    } else if (EndsWith(text, ".db") || EndsWith(text, ".sqlite")) {
        path = text;
    } else {
        // A misspelt URL may hold a password: only what comes before its first ':' is shown.
        std::string shown(text);
        if (std::size_t colon = shown.find(':'); colon != std::string::npos)
            shown = shown.substr(0, colon) + ":...";
        throw StoreError(StoreError::Open,
                         "unknown store '" + shown +
                             "': give sqlite:PATH, a file ending in .db or .sqlite, or "
                             "postgresql://...");
    }
    if (path.empty())
        throw StoreError(StoreError::Open, "the store 'sqlite:' names no file");
    url.engine = Sqlite;
    url.target = std::string(path);
    url.display = "sqlite:" + url.target;
    return url;
}

StoreUrl StoreUrl::Default()
{
    std::string data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        data = xdg;  // a relative XDG_DATA_HOME is to be ignored
    else
        data = HomeFolder() + "/.local/share";
    // Going through Parse gives the default store the same target and display as one typed by
    // hand. Only the default sets createFolder here; Parse leaves it as it was.
    StoreUrl url = Parse("sqlite:" + data + "/kelbri/production.db");
    url.createFolder = true;
    return url;
}

std::vector<std::pair<std::size_t, std::size_t>> UrlPasswordSpans(std::string_view url)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return spans;
    // As libpq reads a URI: the user's part ends at the first '@' before any '/'; the password
    // is what follows its first ':'.
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("@/", start);
    std::size_t hostAt = start;
    if (end != std::string_view::npos && url[end] == '@') {
        std::size_t colon = url.find(':', start);
        if (colon != std::string_view::npos && colon < end)
            spans.emplace_back(colon + 1, end - colon - 1);
        // The search for the query starts after the '@', so a '?' inside the password is not taken
        // for the start of the parameters.
        hostAt = end + 1;
    }
    // Every query parameter whose name, decoded, is password.
    std::size_t query = url.find('?', hostAt);
    if (query == std::string_view::npos)
        return spans;
    // When no '&' is left, `amp` is the text's size and the next `at` is one past it, which ends
    // the loop. After a trailing '&', `at` equals the size and gives one empty pair, which has no
    // '=' and is passed over.
    for (std::size_t at = query + 1; at <= url.size();) {
        std::size_t amp = url.find('&', at);
        if (amp == std::string_view::npos)
            amp = url.size();
        std::string_view pair = url.substr(at, amp - at);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            // The name is decoded and put in lower case before the comparison, so "pass%77ord" and
            // "PASSWORD" are both hidden. The span still counts from the undecoded pair, since it
            // must fit the original text.
            std::string name = PercentDecoded(pair.substr(0, equals));
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            if (name == "password")
                spans.emplace_back(at + equals + 1, pair.size() - equals - 1);
        }
        at = amp + 1;
    }
    return spans;
}

std::string RedactUrl(std::string_view url)
{
    std::string out(url);
    auto spans = UrlPasswordSpans(url);
    // Goes from the last span to the first: "***" seldom has the length of what it replaces, and a
    // change near the front would shift the offsets still to be used.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        out.replace(it->first, it->second, "***");
    if (!IsPostgres(url))
        return out;
    // libpq has the last word: a text it reads another way than the spans above is not shown.
    bool parsed = false;
    bool parsedOut = false;
    // Both texts are parsed: if the original holds a password, the redacted one must yield exactly
    // "***" in its place. If it does not, or if either text fails to parse, only the scheme is
    // shown.
    std::optional<std::string> password = LibpqPassword(std::string(url), parsed);
    std::optional<std::string> left = LibpqPassword(out, parsedOut);
    if (!parsed || !parsedOut || (password && left != "***"))
        return std::string(url.substr(0, url.find("://") + 3)) +
               "(not shown: it may hold a password)";
    return out;
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes milliseconds since 1970 as UTC text, so 1500 becomes "1970-01-01T00:00:01.500Z".
std::string FormatUtc(std::int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// Takes either an age counted back from `nowMs` or a calendar time, and gives milliseconds since
// 1970, or nullopt for a text of neither form. "90m" is 90 * 60,000 = 5,400,000 ms before `nowMs`.
std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t nowMs, bool local)
{
    // True when the only character that is not a digit is the last one; a date has its first '-'
    // earlier and goes on to the code below.
    if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
        std::int64_t n = std::stoll(std::string(text.substr(0, text.size() - 1)));
        switch (text.back()) {
        case 'm':
            return nowMs - n * 60'000;
        case 'h':
            return nowMs - n * 3'600'000;
        case 'd':
            return nowMs - n * 86'400'000;
        default:
            return std::nullopt;
        }
    }
    std::string s(text);
    // A closing Z means UTC and overrides the caller's `local`.
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
        s.pop_back();
        local = false;
    }
    std::tm t{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    // The %c takes the separator between date and time, so a date alone fills 3 fields, one with
    // hours and minutes 6, and one with seconds 7.
    int fields = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year, &month, &day, &tail,
                             &hour, &minute, &second);
    bool ok = (fields == 3 && s.size() == 10) ||
              ((fields == 6 || fields == 7) && (tail == 'T' || tail == ' '));
    if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    // Trailing text (seconds' fractions, an offset) is not taken.
    std::size_t expected = fields == 3 ? 10 : fields == 6 ? 16 : 19;
    if (s.size() != expected)
        return std::nullopt;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // mktime reads the fields in the machine's time zone, timegm reads them as UTC.
    if (local) {
        t.tm_isdst = -1;  // as the zone has it on that day
        return static_cast<std::int64_t>(mktime(&t)) * 1000;
    }
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

}  // namespace production::store
