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

OptionBytes DefaultBytes()
{
    return EncodeOptionBytes(OptionSettings{});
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

OptionBytes ChangeOptionFields(const OptionBytes& current,
                               const std::vector<std::pair<std::string, std::string>>& fields)
{
    OptionSettings s = DecodeOptionBytes(current);
    OptionBytes next = current;
    std::uint8_t configBits = 0;  // the bits of byte 2 that a named field sets
    std::vector<std::size_t> valueBytes;
    for (const auto& [key, value] : fields) {
        const std::string option = "--" + key;
        if (key == "rdp") {
            s.readProtection = static_cast<std::int32_t>(FieldNumber(option, value, 2));
            valueBytes.push_back(0);
        } else if (key == "wrp") {
            s.sectorProtect.fill(1);
            if (value != "none") {
                auto sectors = ParseNumberList(value, kSectorCount - 1);
                if (!sectors)
                    throw OptionFieldError("bad sector list for --wrp: " + value +
                                           " (sectors 0 to 15, e.g. 0-3,8, or none)");
                for (std::uint32_t k : *sectors)
                    s.sectorProtect[k] = 0;
            }
            valueBytes.push_back(8);
            valueBytes.push_back(10);
        } else if (key == "iwdg") {
            if (value != "hw" && value != "sw")
                throw OptionFieldError("bad value for --iwdg: " + value + " (hw or sw)");
            s.watchdog = value == "hw" ? 1 : 0;
            configBits |= 0x01;
        } else if (key == "stop-reset") {
            s.stopReset = OnOffValue(option, value) ? 0 : 1;
            configBits |= 0x02;
        } else if (key == "standby-reset") {
            s.standbyReset = OnOffValue(option, value) ? 0 : 1;
            configBits |= 0x04;
        } else if (key == "boot1") {
            s.bootMode = static_cast<std::int32_t>(FieldNumber(option, value, 1));
            configBits |= 0x10;
        } else if (key == "vdda") {
            s.vddaMonitor = OnOffValue(option, value) ? 1 : 0;
            configBits |= 0x20;
        } else if (key == "data0") {
            s.userData1 = static_cast<std::int32_t>(FieldNumber(option, value, 0xFF));
            valueBytes.push_back(4);
        } else if (key == "data1") {
            s.userData2 = static_cast<std::int32_t>(FieldNumber(option, value, 0xFF));
            valueBytes.push_back(6);
        } else if (key == "user") {
            // The whole byte: the named bits below still win over it.
            next[2] = static_cast<std::uint8_t>(FieldNumber(option, value, 0xFF));
        } else {
            throw OptionFieldError("unknown option field: " + key);
        }
    }
    // Only the named fields change: what the settings do not model keeps its bits.
    OptionBytes encoded = EncodeOptionBytes(s);
    for (std::size_t i : valueBytes)
        next[i] = encoded[i];
    next[2] = static_cast<std::uint8_t>((next[2] & ~configBits) | (encoded[2] & configBits));
    // Complements and copies follow their value bytes, so that the record stays one the chip
    // takes.
    for (std::size_t i = 0; i < 12; i += 2)
        next[i + 1] = static_cast<std::uint8_t>(~next[i]);
    for (std::size_t i = 0; i < 4; ++i)
        next[16 + i] = next[i];
    return next;
}

bool LocksForever(const OptionBytes& record)
{
    return record[0] == 0xCC && record[1] == 0x33;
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
            file.locksForever |= LocksForever(ChangeOptionFields(DefaultBytes(), {field}));
        } catch (const OptionFieldError& e) {
            throw OptionFieldError(where + e.what());
        }
        file.fields.push_back(std::move(field));
    }
    return file;
}

OptionBytes ApplyOptionsFile(const OptionsFile& file, const OptionBytes& current)
{
    return ChangeOptionFields(current, file.fields);
}
