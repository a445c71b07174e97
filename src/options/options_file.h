// Option fields by name, and the settings file made of them: the fields that `options set`
// changes, each as `name = value`, and the file of such lines that a production run applies to
// every board.
//
// Offers: kOptionFieldNames; ParseOptionFields, which makes a layout codec's OptionChange of them,
// and LocksForever; OptionsFile with ReadOptionsFile and ParseOptionsText; OptionFieldError;
// ParseUnsigned and ParseNumberList, the numbers these take.
// Called by: the production library (a run's options file), the command line (`options set`).
// Threads: pure, or reading one file: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options/options.h"

// A value, a name or a file that is refused; the text says which and why (with the file and line
// where there is one).
class OptionFieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decimal, or hexadecimal after 0x, at most `max`; nullopt for anything else.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max = 0xFFFFFFFFu);
// "0-3,8": sorted, each number once, none above `max`; nullopt for anything else.
std::optional<std::vector<std::uint32_t>> ParseNumberList(std::string_view text, std::uint32_t max);

// The fields by their names (the command line's options without the dashes).
inline constexpr std::array<std::string_view, 10> kOptionFieldNames = {
    "rdp", "wrp", "iwdg", "stop-reset", "standby-reset", "boot1", "vdda", "data0", "data1", "user"};
// The change the named fields make, each value checked as far as it can be without a layout;
// which fields a layout has, and how many units it protects, its codec checks. Throws
// OptionFieldError for an unknown name or a bad value ("bad value for --iwdg: x (hw or sw)").
OptionChange ParseOptionFields(const std::vector<std::pair<std::string, std::string>>& fields);
// True when `change` sets read protection level 2, which nothing can undo.
bool LocksForever(const OptionChange& change);

// `key = value` lines with the fields above; blank lines and lines starting with # are skipped.
struct OptionsFile {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // in file order
    OptionChange change;                                      // what they make
    bool locksForever = false;                                // rdp = 2
};
// Throws OptionFieldError naming the file and, for a line's fault, the line.
OptionsFile ReadOptionsFile(const std::string& path);
// The same from the file's text; `path` names it in the errors.
OptionsFile ParseOptionsText(const std::string& content, const std::string& path);
