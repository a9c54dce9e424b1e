// The ELF format on bytes, for the Linux target: what a file is (a shared
// object, a program, the launcher stub), the libraries it needs, whether it
// exports run_code, and a stub's sections with new ones added at its end.
// Only 64-bit little-endian x86-64 images are read; everything is checked
// against the bytes that are really there.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// "\x7f" "ELF" at the start of a file.
bool elf_has_magic(const uint8_t* data, size_t size);

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

struct ElfImage {
    uint16_t type = 0;      // ET_EXEC or ET_DYN
    uint16_t machine = 0;
    bool has_interpreter = false;  // PT_INTERP: started through ld.so
    bool has_dynamic = false;
    std::vector<ElfSection> sections;
    uint16_t names_index = 0;      // e_shstrndx
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;
    std::vector<std::string> exports;  // defined global functions of .dynsym
};

// Reads the whole file's bytes. Returns why it is no 64-bit x86-64 ELF
// image this packer reads, or an empty string.
std::string elf_read(const uint8_t* data, size_t size, ElfImage& image);

// A program (an executable: ET_EXEC, or ET_DYN with an interpreter), rather
// than a shared object.
bool elf_is_program(const ElfImage& image);
const ElfSection* elf_find_section(const ElfImage& image, const std::string& name);

// From an image's first bytes (its header and program headers), whether it
// is an ELF image and then whether a program: false when it is no ELF image.
bool elf_head_kind(const uint8_t* data, size_t size, bool& program);

// A section to add to a stub: its name and bytes. The payload's bytes come
// last, written by the caller between the planned pieces.
struct ElfAddedSection {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The layout of a packed Linux executable: the stub's bytes with a new ELF
// header, the added sections, the payload (which must be the last added
// section, its bytes streamed), then a new section-name table and a new
// section header table that lists the stub's sections and the added ones.
// Nothing the stub maps moves: the loader sees the same image.
struct ElfPackedLayout {
    std::vector<uint8_t> header;        // the stub's first bytes as rewritten
    std::vector<uint8_t> before_payload;  // padding and the added sections
    uint64_t payload_offset = 0;
    // After the payload: the name table and the header table, with the
    // padding before each. Known once the payload's size is.
    std::vector<uint8_t> tail;
};
// Plans the stub (of stub_size bytes, whose parsed image is stub) with the
// added sections and a last one, payload_name, of payload_size bytes.
std::string elf_plan_packed(const uint8_t* stub_data, size_t stub_size, const ElfImage& stub,
                            const std::vector<ElfAddedSection>& added, const std::string& payload_name,
                            uint64_t payload_size, ElfPackedLayout& layout);

// Finds the section called name in a file of file_size bytes read through
// read (offset, buffer, size) -> bytes read, without reading the file whole.
// Returns why the file's section table cannot be read, or an empty string,
// with found false when no section has the name.
#include <functional>
using ElfReadFn = std::function<size_t(uint64_t, uint8_t*, size_t)>;
std::string elf_locate_section(const ElfReadFn& read, uint64_t file_size, const std::string& name, bool& found,
                               uint64_t& offset, uint64_t& size);
