#include <atomic>
#include <string_view>
#include <vector>

#include "operations/operations.h"

namespace op_texts {

namespace {
std::atomic<Translation> translation{nullptr};

// The conversions of a printf format in order, "%%" left out; a '%' that starts none is kept
// as it stands, so that it matches nothing.
std::vector<std::string> Conversions(std::string_view format)
{
    std::vector<std::string> found;
    for (std::size_t at = format.find('%'); at != std::string_view::npos;
         at = format.find('%', at)) {
        std::size_t end = format.find_first_of("diouxXcsfFeEgGaApn%", at + 1);
        if (end == std::string_view::npos ||
            format.substr(at + 1, end - at - 1).find_first_not_of("#0- +'123456789.hlLqjzt") !=
                std::string_view::npos) {
            found.emplace_back(format.substr(at));
            break;
        }
        if (!(format[end] == '%' && end == at + 1))
            found.emplace_back(format.substr(at, end - at + 1));
        at = end + 1;
    }
    return found;
}

std::string Joined(const std::vector<std::string>& conversions)
{
    std::string text;
    for (const std::string& c : conversions)
        text += (text.empty() ? "" : " ") + c;
    return text.empty() ? "none" : text;
}
}  // namespace

std::string PlaceholderMismatch(const char* text, const std::string& translated)
{
    const auto want = Conversions(text), have = Conversions(translated);
    if (want == have)
        return {};
    return "\"" + translated + "\" has the placeholders " + Joined(have) + " where \"" + text +
           "\" has " + Joined(want);
}

std::string TrFormat(const char* text)
{
    std::string translated = Tr(text);
    return PlaceholderMismatch(text, translated).empty() ? translated : std::string(text);
}

void SetTranslation(Translation t)
{
    translation.store(t);
}

std::string Tr(const char* text)
{
    // Loaded once, so the null test and the call use the same function.
    const Translation t = translation.load();
    return t ? t(text) : std::string(text);
}

}  // namespace op_texts
