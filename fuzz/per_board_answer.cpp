// Arbitrary bytes as the per-board program's answer. Besides crashes and undefined behaviour, it
// checks what an accepted answer promises: writes in address order, none overlapping, none empty,
// and the write check never passing a write outside the flash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "production/per_board/per_board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace production::per_board;
    Answer answer;
    try {
        answer = ParsePerBoardAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const PerBoardError&) {
        return 0;
    }
    for (std::size_t i = 0; i < answer.writes.size(); ++i) {
        const Write& w = answer.writes[i];
        if (w.data.empty())
            std::abort();
        if (i > 0 &&
            std::uint64_t(answer.writes[i - 1].address) + answer.writes[i - 1].data.size() >
                w.address)
            std::abort();
    }
    const std::uint32_t flash = 0x08000000, flashSize = 0x10000;
    if (CheckPerBoardWrites(answer, flash, flashSize, {{0x08000000, 0x08000400}}).empty())
        for (const Write& w : answer.writes)
            if (w.address < 0x08000400 ||
                std::uint64_t(w.address) + w.data.size() > flash + flashSize)
                std::abort();
    return 0;
}
