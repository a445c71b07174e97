// The ELF reader: the loadable segments of a linked executable, through libelf.
// Our headers first: libelf's global Elf would otherwise be shadowed by ImageFormat::Elf.
#include "images/images.h"
#include "images/readers.h"

#include <gelf.h>
#include <libelf.h>

#include <memory>

namespace images_detail {
namespace {

ImageError Refusal(ImageErrorKind kind, std::string reason)
{
    return ImageError{kind, 0, std::move(reason)};
}

std::string LibelfReason()
{
    const char* text = elf_errmsg(-1);
    return text != nullptr ? text : "unknown libelf error";
}

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

std::optional<ImageError> ReadElf(std::span<const std::uint8_t> fileBytes, ImageBuilder& builder)
{
    // The library's version handshake is process-wide; a function-local static does it once,
    // safely from any thread.
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    if (!ready)
        return Refusal(ImageErrorKind::Format, "libelf does not support this ELF version");
    // libelf may write into a memory image it reads, so it gets a copy of its own.
    std::vector<char> copy(fileBytes.begin(), fileBytes.end());
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(copy.data(), copy.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        return Refusal(ImageErrorKind::Format, "not an ELF file");
    GElf_Ehdr header;
    if (gelf_getehdr(elf.get(), &header) == nullptr)
        return Refusal(ImageErrorKind::Format, "ELF header: " + LibelfReason());
    std::size_t count = 0;
    if (elf_getphdrnum(elf.get(), &count) != 0)
        return Refusal(ImageErrorKind::Format, "program headers: " + LibelfReason());

    bool loadable = false;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr)
            return Refusal(ImageErrorKind::Format,
                           "program header " + std::to_string(i) + ": " + LibelfReason());
        if (segment.p_type != PT_LOAD)
            continue;
        loadable = true;
        const std::string where = "segment " + std::to_string(i) + ": ";
        if (segment.p_offset > fileBytes.size() ||
            segment.p_filesz > fileBytes.size() - segment.p_offset)
            return Refusal(ImageErrorKind::Format,
                           where + "its bytes lie past the end of the file");
        // Only the bytes in the file go to flash; the rest of the memory size is zeroed RAM, and
        // a segment of RAM alone has none.
        if (segment.p_filesz == 0)
            continue;
        if (auto error = builder.Add(
                segment.p_paddr, fileBytes.subspan(segment.p_offset, segment.p_filesz), 0, where))
            return error;
    }
    if (!loadable)
        return Refusal(ImageErrorKind::NoData,
                       header.e_type == ET_REL
                           ? "no loadable segments: an object file, not a linked executable"
                           : "no loadable segments");
    return std::nullopt;
}

}  // namespace images_detail
