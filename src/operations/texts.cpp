/*
 * Passes texts through one replaceable translation function, or returns them unchanged while none
 * is set.
 */
#include <atomic>

#include "operations/operations.h"

namespace op_texts {

namespace {
std::atomic<Translation> translation{nullptr};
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
