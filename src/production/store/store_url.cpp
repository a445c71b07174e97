// Where the store is: the --db texts, the default store, and what of a URL may be printed.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "production/store/record_store.h"

namespace production::store {
namespace {

bool EndsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool StartsWith(std::string_view s, std::string_view head)
{
    return s.substr(0, head.size()) == head;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return ".";
}

}  // namespace

StoreUrl StoreUrl::Parse(std::string_view text)
{
    StoreUrl url;
    if (StartsWith(text, "postgresql://") || StartsWith(text, "postgres://")) {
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
        throw StoreError(StoreError::Open,
                         "unknown store '" + std::string(text) +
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
    StoreUrl url = Parse("sqlite:" + data + "/kelbri/production.db");
    url.createFolder = true;
    return url;
}

std::string RedactUrl(std::string_view url)
{
    std::string out(url);
    std::size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        std::size_t start = scheme + 3;
        std::size_t end = out.find_first_of("/?#", start);
        if (end == std::string::npos)
            end = out.size();
        std::size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            std::size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the query parameters (or a key=value connection string).
    for (std::size_t at = out.find("password="); at != std::string::npos;
         at = out.find("password=", at + 1)) {
        if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&' && out[at - 1] != ' ')
            continue;
        std::size_t value = at + 9;
        std::size_t end = out.find_first_of("& #", value);
        if (end == std::string::npos)
            end = out.size();
        out.replace(value, end - value, "***");
    }
    return out;
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

std::optional<std::int64_t> ParseTime(std::string_view text, std::int64_t nowMs, bool local)
{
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
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
        s.pop_back();
        local = false;
    }
    std::tm t{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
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
    if (local) {
        t.tm_isdst = -1;  // as the zone has it on that day
        return static_cast<std::int64_t>(mktime(&t)) * 1000;
    }
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

}  // namespace production::store
