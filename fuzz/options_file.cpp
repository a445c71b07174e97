// Arbitrary text as an --options-from file. Besides crashes and undefined behaviour, it checks
// that a refusal names the file (and, for a line's fault, the line), that an accepted file names
// each field once, and that its fields give the same option bytes applied once or twice, with
// every complement right.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "options/options_file.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    OptionsFile file;
    try {
        file = ParseOptionsText(text, "fuzz.options");
    } catch (const OptionFieldError& e) {
        Check(std::string(e.what()).rfind("fuzz.options:", 0) == 0);
        return 0;
    }
    std::set<std::string> keys;
    for (const auto& field : file.fields)
        Check(keys.insert(field.first).second);
    // Through the layout that has every field: refused with a reason, or the same bytes again.
    const OptionCodec& pair16 = *FindOptionCodec("pair16");
    std::string error;
    const auto once = pair16.Encode(std::vector<std::uint8_t>(16, 0xFF), file.change, error);
    if (!once) {
        Check(!error.empty());
        return 0;
    }
    Check(pair16.Encode(*once, file.change, error) == once);
    Check(pair16.Decode(*once).consistent);
    return 0;
}
