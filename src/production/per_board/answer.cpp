// The per-board program's answer and the checks on the bytes it asks for.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "production/per_board/per_board.h"

namespace production::per_board {
namespace {

// Returns -1 for a character that is not a hex digit; callers test for it before using the value.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Hex32(std::uint64_t n)
{
    // Room for "0x", 16 digits and the terminator. Short values are padded to eight digits, while
    // a flash end past 32 bits prints in full.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(n));
    return text;
}

std::uint32_t ParseAddress(const nlohmann::json& value, std::size_t index)
{
    // Positions count from 1 in the order the program listed its writes.
    const std::string where = "write " + std::to_string(index + 1) + ": ";
    // A JSON number is taken at face value, while text is read as hex even without a prefix: 10 is
    // ten, "10" is sixteen. Negative and fractional numbers are not unsigned and fail the string
    // test below.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > 0xFFFFFFFFu)
            throw PerBoardError(where + "address " + std::to_string(n) + " is past 32 bits");
        return static_cast<std::uint32_t>(n);
    }
    if (!value.is_string())
        throw PerBoardError(where + "address is not a hex text or a number");
    const std::string& s = value.get_ref<const std::string&>();
    std::string_view digits = s;
    // A bare "0x" keeps its prefix and then fails on the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    // The limit of eight digits keeps the shifts below from dropping any bits.
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; }))
        throw PerBoardError(where + "address \"" + s + "\" is not a 32-bit hex number");
    std::uint32_t n = 0;
    for (char c : digits)
        n = n << 4 | static_cast<std::uint32_t>(HexDigit(c));
    return n;
}

std::vector<std::uint8_t> ParseData(const nlohmann::json& value, std::size_t index)
{
    const std::string where = "write " + std::to_string(index + 1) + ": ";
    if (!value.is_string())
        throw PerBoardError(where + "data is not a hex text");
    const std::string& s = value.get_ref<const std::string&>();
    // Refusing empty data matters later: the overlap check and the printed ranges count on at
    // least one byte per write.
    if (s.empty() || s.size() % 2)
        throw PerBoardError(where + "data needs an even, non-zero number of hex digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            throw PerBoardError(where + "data has a character that is not a hex digit");
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

}  // namespace

Answer ParsePerBoardAnswer(std::string_view text)
{
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        throw PerBoardError("not JSON");
    if (!doc.is_object())
        throw PerBoardError("not a JSON object");
    Answer answer;
    for (auto& [key, value] : doc.items()) {
        if (key == "note") {
            if (!value.is_string())
                throw PerBoardError("the note is not a text");
            answer.note = value.get<std::string>();
        } else if (key == "writes") {
            if (!value.is_array())
                throw PerBoardError("the writes are not a list");
            for (std::size_t i = 0; i < value.size(); ++i) {
                const nlohmann::json& w = value[i];
                if (!w.is_object())
                    throw PerBoardError("write " + std::to_string(i + 1) + " is not an object");
                for (auto& [field, unused] : w.items())
                    if (field != "address" && field != "data")
                        throw PerBoardError("write " + std::to_string(i + 1) +
                                            " has an unknown field \"" + field + "\"");
                if (!w.contains("address") || !w.contains("data"))
                    throw PerBoardError("write " + std::to_string(i + 1) +
                                        " needs an address and data");
                answer.writes.push_back({ParseAddress(w["address"], i), ParseData(w["data"], i)});
            }
        } else {
            throw PerBoardError("an unknown field \"" + key + "\"");
        }
    }
    std::sort(answer.writes.begin(), answer.writes.end(),
              [](const Write& a, const Write& b) { return a.address < b.address; });
    for (std::size_t i = 1; i < answer.writes.size(); ++i) {
        const Write& before = answer.writes[i - 1];
        if (std::uint64_t(before.address) + before.data.size() > answer.writes[i].address)
            throw PerBoardError("the writes at " + Hex32(before.address) + " and " +
                                Hex32(answer.writes[i].address) + " overlap");
    }
    // Thousands of two-byte writes are one block to the flash, and one row in the record.
    std::vector<Write> merged;
    for (Write& w : answer.writes) {
        if (!merged.empty() &&
            std::uint64_t(merged.back().address) + merged.back().data.size() == w.address)
            merged.back().data.insert(merged.back().data.end(), w.data.begin(), w.data.end());
        else
            merged.push_back(std::move(w));
    }
    answer.writes = std::move(merged);
    if (answer.writes.size() > kMaxWrites)
        throw PerBoardError(std::to_string(answer.writes.size()) +
                            " separate writes (after merging those that touch); at most " +
                            std::to_string(kMaxWrites) + " are taken");
    return answer;
}

// Stops at the first write that fails and reports it; each write is tested against the flash
// bounds before the taken ranges.
std::string CheckPerBoardWrites(const Answer& answer, std::uint32_t flashAddress,
                                std::uint32_t flashSize,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& taken)
{
    const std::uint64_t flashEnd = std::uint64_t(flashAddress) + flashSize;
    for (const Write& w : answer.writes) {
        // end is one past the last byte, so end - 1 in the message needs non-empty data, which
        // ParseData ensures.
        const std::uint64_t first = w.address, end = first + w.data.size();
        const std::string range = Hex32(first) + ".." + Hex32(end - 1);
        if (first < flashAddress || end > flashEnd)
            return "write at " + range + " lies outside the flash (" + Hex32(flashAddress) + ".." +
                   Hex32(flashEnd - 1) + ")";
        // Both ranges are half-open, so a write ending exactly where a taken range starts is
        // accepted. The larger of the two starts is the first shared address.
        for (auto [tFirst, tEnd] : taken)
            if (first < tEnd && tFirst < end)
                return "write at " + range + " overlaps the image or the serial number at " +
                       Hex32(std::max(first, tFirst));
    }
    return {};
}

// Produces one compact line ending in a newline, with keys in the order they are set here.
std::string FactsJson(const BoardFacts& f)
{
    nlohmann::ordered_json o;
    o["uid"] = f.uid;
    o["port"] = f.port;
    o["station"] = f.station;
    // Without a serial number the key is still present, as null, which keeps it distinct from
    // serial 0.
    o["serial"] = f.serial ? nlohmann::ordered_json(*f.serial) : nlohmann::ordered_json();
    o["firmware"] = {{"file", f.firmwareFile}, {"sha256", f.firmwareSha256}};
    o["flash"] = {{"address", Hex32(f.flashAddress)}, {"size", f.flashSize}};
    // A file name that is not UTF-8 must not stop the board.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace production::per_board
