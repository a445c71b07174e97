// Little 64-bit ELF executables for tests of hostile files: a header, program headers as given,
// then the payload they point into.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <vector>

struct ElfSegment {
    std::uint64_t paddr;
    std::uint64_t offset;  // into the payload
    std::uint64_t size;
};

inline std::vector<std::uint8_t> MakeElf64(const std::vector<ElfSegment>& segments,
                                           const std::vector<std::uint8_t>& payload)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    // More than 0xFFFF headers would need the count in section 0; the tests stay below.
    header.e_phnum = static_cast<Elf64_Half>(segments.size());
    const std::uint64_t data = sizeof header + segments.size() * sizeof(Elf64_Phdr);
    std::vector<std::uint8_t> file(data + payload.size());
    std::memcpy(file.data(), &header, sizeof header);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Elf64_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_flags = PF_R | PF_X;
        p.p_offset = data + segments[i].offset;
        p.p_vaddr = p.p_paddr = segments[i].paddr;
        p.p_filesz = p.p_memsz = segments[i].size;
        std::memcpy(file.data() + sizeof header + i * sizeof p, &p, sizeof p);
    }
    std::memcpy(file.data() + data, payload.data(), payload.size());
    return file;
}
