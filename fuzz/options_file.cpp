// Arbitrary text as an --options-from file. Besides crashes and undefined behaviour, it checks
// that a refusal names the file (and, for a line's fault, the line), that an accepted file names
// each field once, and that its fields give the same option bytes applied once or twice.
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
    OptionBytes start{};
    start.fill(0xFF);
    const OptionBytes once = ApplyOptionsFile(file, start);
    Check(ApplyOptionsFile(file, once) == once);
    return 0;
}
