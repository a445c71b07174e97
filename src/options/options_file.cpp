// Option fields by name and the settings file made of them.
#include "options/options_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace {

std::uint32_t FieldNumber(const std::string& option, const std::string& text, std::uint64_t max)
{
    auto value = ParseUnsigned(text, max);
    if (!value)
        throw OptionFieldError("bad number for " + option + ": " + text +
                               " (decimal, or hexadecimal after 0x, at most " +
                               std::to_string(max) + ")");
    return static_cast<std::uint32_t>(*value);
}

bool OnOffValue(const std::string& option, const std::string& text)
{
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    throw OptionFieldError("bad value for " + option + ": " + text + " (on or off)");
}

// The settings file's text: a regular file of settings lines, which are never long; a FIFO or a
// device would block the run or fill its memory before the first board.
std::string ReadSettingsText(const std::string& path)
{
    constexpr std::size_t kMaxBytes = 64 * 1024;
    auto fail = [&](const std::string& why) {
        throw OptionFieldError("cannot read " + path + ": " + why);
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

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end || value > max)
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint32_t>> ParseNumberList(std::string_view text, std::uint32_t max)
{
    std::vector<std::uint32_t> numbers;
    if (text.empty())
        return std::nullopt;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        std::size_t dash = item.find('-');
        auto first = ParseUnsigned(item.substr(0, dash), max);
        auto last =
            dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1), max);
        if (!first || !last || *last < *first)
            return std::nullopt;
        for (std::uint64_t n = *first; n <= *last; ++n)
            numbers.push_back(static_cast<std::uint32_t>(n));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

OptionChange ParseOptionFields(const std::vector<std::pair<std::string, std::string>>& fields)
{
    OptionChange change;
    for (const auto& [key, value] : fields) {
        const std::string option = "--" + key;
        if (key == "rdp") {
            change.readProtection = static_cast<int>(FieldNumber(option, value, 2));
        } else if (key == "wrp") {
            change.protectedUnits.emplace();
            if (value != "none") {
                // Write Protect names units in one byte; the layout bounds them further.
                auto units = ParseNumberList(value, 255);
                if (!units)
                    throw OptionFieldError("bad list for --wrp: " + value +
                                           " (sector or page-group numbers, e.g. 0-3,8, or none)");
                change.protectedUnits = *units;
            }
        } else if (key == "iwdg") {
            if (value != "hw" && value != "sw")
                throw OptionFieldError("bad value for --iwdg: " + value + " (hw or sw)");
            change.fields.emplace_back(key, value == "hw" ? 1 : 0);
        } else if (key == "stop-reset" || key == "standby-reset" || key == "vdda") {
            change.fields.emplace_back(key, OnOffValue(option, value) ? 1 : 0);
        } else if (key == "boot1") {
            change.fields.emplace_back(key, FieldNumber(option, value, 1));
        } else if (key == "data0" || key == "data1" || key == "user") {
            change.fields.emplace_back(key, FieldNumber(option, value, 0xFF));
        } else {
            throw OptionFieldError("unknown option field: " + key);
        }
    }
    return change;
}

bool LocksForever(const OptionChange& change)
{
    return change.readProtection == 2;
}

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
            throw OptionFieldError(where + "expected key = value, found \"" + line + "\"");
        std::pair<std::string, std::string> field{Trim(line.substr(0, equals)),
                                                  Trim(line.substr(equals + 1))};
        for (const auto& earlier : file.fields)
            if (earlier.first == field.first)
                throw OptionFieldError(where + field.first + " is set twice");
        try {
            // Each line on its own, so that a bad value is reported with its line.
            ParseOptionFields({field});
        } catch (const OptionFieldError& e) {
            throw OptionFieldError(where + e.what());
        }
        file.fields.push_back(std::move(field));
    }
    file.change = ParseOptionFields(file.fields);
    file.locksForever = LocksForever(file.change);
    return file;
}
