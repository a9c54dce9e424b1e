// Reading ELF images and planning a stub with sections added at its end.
#include "tools/pack/elf/elf_image.h"

#include "tools/pack/base/little_endian.h"

#include <string.h>

namespace {

// The ELF constants this reader uses (the System V ABI's values), spelled
// here so that the packer builds where no <elf.h> is, on Windows too.
enum : uint32_t {
    EI_CLASS = 4, EI_DATA = 5, ELFCLASS64 = 2, ELFDATA2LSB = 1, EM_X86_64 = 62, ET_EXEC = 2, ET_DYN = 3,
    PT_DYNAMIC = 2, PT_INTERP = 3, SHT_NULL = 0, SHT_PROGBITS = 1, SHT_DYNAMIC = 6, SHT_NOBITS = 8, SHT_DYNSYM = 11,
    DT_NULL = 0, DT_NEEDED = 1, DT_SONAME = 14, SHN_UNDEF = 0, SHN_LORESERVE = 0xFF00, STT_FUNC = 2, STB_GLOBAL = 1,
    STB_WEAK = 2,
};
const size_t ELF_HEADER_SIZE = 64, ELF_PHDR_SIZE = 56, ELF_SHDR_SIZE = 64, ELF_DYN_SIZE = 16, ELF_SYM_SIZE = 24;
// The literal is split because a hex escape takes as many hex digits as follow it, and the E would
// be read as one of them.
const char ELF_MAGIC[] = "\x7f" "ELF";

// Subtracting after the first comparison keeps a huge offset or size from wrapping around. With
// total 100, offset 90 and size 20, the test is 20 <= 10 and fails; offset 100 with size 0 passes.
bool elf_in(uint64_t offset, uint64_t size, size_t total)
{
    return offset <= total && size <= total - offset;
}

// Gives an empty string for an offset outside the table or a table outside the file. The table is
// checked here again because elf_read accepts SHT_NOBITS and SHT_NULL sections without a range
// check, and a link can name one of those. A last string without its zero byte ends at the table's
// end.
std::string elf_string(const uint8_t* data, size_t size, const ElfSection& table, uint64_t at)
{
    if (at >= table.size || !elf_in(table.offset, table.size, size))
        return std::string();
    const char* start = (const char*)data + table.offset + at;
    size_t room = (size_t)(table.size - at);
    return std::string(start, strnlen(start, room));
}

// The section's link is the index of the string table its values point into. A bad link or range
// leaves needed and soname as they were and is not reported as an error.
void elf_read_dynamic(const uint8_t* data, size_t size, ElfImage& image, const ElfSection& dynamic)
{
    if (dynamic.link >= image.sections.size() || !elf_in(dynamic.offset, dynamic.size, size))
        return;
    const ElfSection& strings = image.sections[dynamic.link];
    for (uint64_t at = 0; at + ELF_DYN_SIZE <= dynamic.size; at += ELF_DYN_SIZE) {
        const uint8_t* entry = data + dynamic.offset + at;
        uint64_t tag = le_read64(entry);
        uint64_t value = le_read64(entry + 8);
        // DT_NULL ends the list even when the section has room for more entries, so what follows
        // it is not read as tags.
        if (tag == DT_NULL)
            break;
        if (tag == DT_NEEDED)
            image.needed.push_back(elf_string(data, size, strings, value));
        else if (tag == DT_SONAME)
            image.soname = elf_string(data, size, strings, value);
    }
}

// Collects names as elf_read_dynamic does, through the string table that link names, and likewise
// adds nothing when the link or range is bad.
void elf_read_exports(const uint8_t* data, size_t size, ElfImage& image, const ElfSection& symbols)
{
    if (symbols.link >= image.sections.size() || !elf_in(symbols.offset, symbols.size, size))
        return;
    const ElfSection& strings = image.sections[symbols.link];
    for (uint64_t at = 0; at + ELF_SYM_SIZE <= symbols.size; at += ELF_SYM_SIZE) {
        const uint8_t* symbol = data + symbols.offset + at;
        // The byte holds the binding in its upper four bits and the type in its lower four: 0x12
        // is a global function, 0x22 a weak one.
        uint8_t info = symbol[4];
        uint16_t section = le_read16(symbol + 6);
        int bind = (info >> 4);
        // A symbol with section SHN_UNDEF is one the image imports, so it must not count as an
        // export.
        if (section == SHN_UNDEF || (info & 0xF) != STT_FUNC || (bind != STB_GLOBAL && bind != STB_WEAK))
            continue;
        image.exports.push_back(elf_string(data, size, strings, le_read32(symbol)));
    }
}

}  // namespace

bool elf_has_magic(const uint8_t* data, size_t size)
{
    return size >= 4 && memcmp(data, ELF_MAGIC, 4) == 0;
}

// Starts from an empty image, so nothing of an earlier read survives. After an error the image may
// be partly filled; use it only when the returned string is empty.
std::string elf_read(const uint8_t* data, size_t size, ElfImage& image)
{
    image = ElfImage();
    if (!elf_has_magic(data, size))
        return "is no ELF image";
    if (size < ELF_HEADER_SIZE || data[EI_CLASS] != ELFCLASS64 || data[EI_DATA] != ELFDATA2LSB)
        return "is no 64-bit little-endian ELF image";
    image.type = le_read16(data + 16);
    image.machine = le_read16(data + 18);
    if (image.machine != EM_X86_64)
        return "is an ELF image for another machine than x86-64 (machine " + std::to_string(image.machine) + ")";
    if (image.type != ET_EXEC && image.type != ET_DYN)
        return "is an ELF image that is neither a program nor a shared object (type " + std::to_string(image.type) +
               ")";
    uint64_t phoff = le_read64(data + 32);
    uint64_t shoff = le_read64(data + 40);
    uint16_t phentsize = le_read16(data + 54);
    uint16_t phnum = le_read16(data + 56);
    uint16_t shentsize = le_read16(data + 58);
    uint16_t shnum = le_read16(data + 60);
    image.names_index = le_read16(data + 62);
    // The entry size is checked only when there are entries. Past this test the loop below can
    // read each header without checking again.
    if (phnum > 0 && (phentsize != ELF_PHDR_SIZE || !elf_in(phoff, (uint64_t)phnum * phentsize, size)))
        return "has a program header table that runs past the end of the file";
    for (uint16_t i = 0; i < phnum; i++) {
        uint32_t type = le_read32(data + phoff + (uint64_t)i * phentsize);
        image.has_interpreter |= type == PT_INTERP;
        image.has_dynamic |= type == PT_DYNAMIC;
    }
    // An image without a section table is accepted, with sections, needed and exports left empty.
    // elf_plan_packed refuses such a stub.
    if (shnum == 0)
        return std::string();
    // names_index < shnum is what lets this function and elf_plan_packed index sections with it
    // directly.
    if (shentsize != ELF_SHDR_SIZE || !elf_in(shoff, (uint64_t)shnum * shentsize, size) ||
        image.names_index >= shnum)
        return "has a section header table that runs past the end of the file";
    for (uint16_t i = 0; i < shnum; i++) {
        const uint8_t* header = data + shoff + (uint64_t)i * shentsize;
        ElfSection section;
        // Holds the name's offset as decimal text for now, since the name table's own header may
        // come later in the table. The loop after this one turns it back into a number and looks
        // it up.
        section.name = std::to_string(le_read32(header));  // resolved below
        section.type = le_read32(header + 4);
        section.flags = le_read64(header + 8);
        section.offset = le_read64(header + 24);
        section.size = le_read64(header + 32);
        section.link = le_read32(header + 40);
        // SHT_NOBITS sections take up no bytes in the file, so their size may rightly exceed it.
        if (section.type != SHT_NOBITS && section.type != SHT_NULL && !elf_in(section.offset, section.size, size))
            return "has a section that runs past the end of the file";
        image.sections.push_back(section);
    }
    ElfSection names = image.sections[image.names_index];
    for (size_t i = 0; i < image.sections.size(); i++)
        image.sections[i].name = elf_string(data, size, names, std::stoull(image.sections[i].name));
    // A separate pass, because a section's link may name a string table that stands later in the
    // list.
    for (const ElfSection& section : image.sections) {
        if (section.type == SHT_DYNAMIC)
            elf_read_dynamic(data, size, image, section);
        else if (section.type == SHT_DYNSYM)
            elf_read_exports(data, size, image, section);
    }
    return std::string();
}

// Works on a prefix of the file, so a program header beyond the given bytes is passed over instead
// of being an error. For an ET_DYN image, size must reach the PT_INTERP header for program to
// become true.
bool elf_head_kind(const uint8_t* data, size_t size, bool& program)
{
    program = false;
    if (!elf_has_magic(data, size) || size < ELF_HEADER_SIZE)
        return false;
    uint16_t type = le_read16(data + 16);
    uint64_t phoff = le_read64(data + 32);
    uint16_t phentsize = le_read16(data + 54);
    uint16_t phnum = le_read16(data + 56);
    program = type == ET_EXEC;
    for (uint16_t i = 0; !program && phentsize == ELF_PHDR_SIZE && i < phnum; i++) {
        uint64_t at = phoff + (uint64_t)i * phentsize;
        program = at <= size && size - at >= 4 && le_read32(data + at) == PT_INTERP;
    }
    return true;
}

// A position-independent program and a shared object are both ET_DYN; the interpreter tells them
// apart.
bool elf_is_program(const ElfImage& image)
{
    return image.type == ET_EXEC || image.has_interpreter;
}

// The first match wins when names repeat. The pointer leads into image.sections, so it is valid
// only while that vector lives unchanged.
const ElfSection* elf_find_section(const ElfImage& image, const std::string& name)
{
    for (const ElfSection& section : image.sections)
        if (section.name == name)
            return &section;
    return nullptr;
}

namespace {

// Rounds up to a multiple of to, which must not be zero: 1000 to 16 gives 1015 / 16 * 16 = 1008,
// and 1008 stays 1008.
uint64_t elf_align(uint64_t value, uint64_t to)
{
    return (value + to - 1) / to * to;
}

// Requires to >= from; the difference is unsigned and would wrap otherwise.
void elf_pad(std::vector<uint8_t>& bytes, uint64_t from, uint64_t to)
{
    bytes.insert(bytes.end(), (size_t)(to - from), 0);
}

// The flags and address stay zero, so the section is not marked as part of the memory image.
void elf_put_section(std::vector<uint8_t>& out, uint32_t name, uint64_t offset, uint64_t size)
{
    uint8_t header[64] = {0};
    le_write32(header, name);
    le_write32(header + 4, SHT_PROGBITS);
    le_write64(header + 24, offset);
    le_write64(header + 32, size);
    le_write64(header + 48, 1);  // alignment
    out.insert(out.end(), header, header + sizeof header);
}

}  // namespace

// Only computes offsets and builds the pieces; nothing is written. A stub of 1000 bytes and one
// added section of 20 put that section at 1008 and the payload at 1040. With a payload of 100
// bytes the name table starts at 1140, and if it is 50 bytes long, the header table follows at
// 1192 after two bytes of padding.
std::string elf_plan_packed(const uint8_t* stub_data, size_t stub_size, const ElfImage& stub,
                            const std::vector<ElfAddedSection>& added, const std::string& payload_name,
                            uint64_t payload_size, ElfPackedLayout& layout)
{
    layout = ElfPackedLayout();
    if (stub.sections.empty())
        return "has no section header table";
    // The extra one is the payload's section.
    size_t count = stub.sections.size() + added.size() + 1;
    // Section indexes from SHN_LORESERVE up are reserved, and the count must also fit the header's
    // 16-bit field.
    if (count >= SHN_LORESERVE)
        return "has too many sections to add the payload's";
    const ElfSection& names = stub.sections[stub.names_index];
    // New names go after the stub's own, so the name offsets in the copied section headers stay
    // right.
    std::vector<uint8_t> name_table(stub_data + names.offset, stub_data + names.offset + names.size);
    std::vector<uint32_t> name_at;
    // Runs one step past the added sections to append payload_name, whose offset is therefore
    // name_at.back().
    for (size_t i = 0; i <= added.size(); i++) {
        name_at.push_back((uint32_t)name_table.size());
        const std::string& name = i < added.size() ? added[i].name : payload_name;
        name_table.insert(name_table.end(), name.begin(), name.end());
        name_table.push_back(0);
    }

    uint64_t offset = elf_align(stub_size, 16);
    elf_pad(layout.before_payload, stub_size, offset);
    std::vector<uint64_t> added_at;
    for (const ElfAddedSection& section : added) {
        added_at.push_back(offset);
        layout.before_payload.insert(layout.before_payload.end(), section.bytes.begin(), section.bytes.end());
        uint64_t end = offset + section.bytes.size();
        offset = elf_align(end, 16);
        elf_pad(layout.before_payload, end, offset);
    }
    layout.payload_offset = offset;
    uint64_t names_offset = offset + payload_size;
    layout.tail = name_table;
    uint64_t table_offset = elf_align(names_offset + name_table.size(), 8);
    elf_pad(layout.tail, names_offset + name_table.size(), table_offset);

    uint64_t shoff = le_read64(stub_data + 40);
    // The stub's headers keep their order and come first, so section indexes held in link fields
    // and in the ELF header still hold. Only the name table's header changes, to point at the
    // longer copy behind the payload.
    for (size_t i = 0; i < stub.sections.size(); i++) {
        const uint8_t* header = stub_data + shoff + i * ELF_SHDR_SIZE;
        size_t at = layout.tail.size();
        layout.tail.insert(layout.tail.end(), header, header + ELF_SHDR_SIZE);
        if (i == stub.names_index) {
            le_write64(layout.tail.data() + at + 24, names_offset);
            le_write64(layout.tail.data() + at + 32, name_table.size());
        }
    }
    for (size_t i = 0; i < added.size(); i++)
        elf_put_section(layout.tail, name_at[i], added_at[i], added[i].bytes.size());
    elf_put_section(layout.tail, name_at.back(), layout.payload_offset, payload_size);

    // Two fields change, the section table's offset at 40 and its count at 60. The program
    // headers' place and the name table's index stay as the stub has them.
    layout.header.assign(stub_data, stub_data + ELF_HEADER_SIZE);
    le_write64(layout.header.data() + 40, table_offset);
    le_write16(layout.header.data() + 60, (uint16_t)count);
    return std::string();
}

// Reads three pieces: the ELF header, the section table and the name table. offset and size are
// meaningful only when the result is empty and found is true.
std::string elf_locate_section(const ElfReadFn& read, uint64_t file_size, const std::string& name, bool& found,
                               uint64_t& offset, uint64_t& size)
{
    found = false;
    uint8_t header[64];
    if (file_size < sizeof header || read(0, header, sizeof header) != sizeof header)
        return "is too short for an ELF header";
    if (!elf_has_magic(header, sizeof header) || header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB)
        return "is no 64-bit little-endian ELF image";
    uint64_t shoff = le_read64(header + 40);
    uint16_t shentsize = le_read16(header + 58);
    uint16_t shnum = le_read16(header + 60);
    uint16_t names_index = le_read16(header + 62);
    if (shnum == 0)
        return std::string();
    if (shentsize != ELF_SHDR_SIZE || names_index >= shnum || shoff > file_size ||
        (uint64_t)shnum * shentsize > file_size - shoff)
        return "has a section header table that runs past the end of the file";
    // Both factors are bounded by now, the count by 16 bits and the entry size at 64, so this
    // stays below 4 MiB.
    std::vector<uint8_t> table((size_t)shnum * shentsize);
    if (read(shoff, table.data(), table.size()) != table.size())
        return "shrank while it was read";
    const uint8_t* names_header = table.data() + (size_t)names_index * shentsize;
    uint64_t names_offset = le_read64(names_header + 24);
    uint64_t names_size = le_read64(names_header + 32);
    // The 64 MiB limit bounds the buffer allocated below, whatever size the header states.
    if (names_offset > file_size || names_size > file_size - names_offset || names_size > (64u << 20))
        return "has a section-name table that runs past the end of the file";
    std::vector<uint8_t> names((size_t)names_size);
    if (!names.empty() && read(names_offset, names.data(), names.size()) != names.size())
        return "shrank while it was read";
    for (uint16_t i = 0; i < shnum; i++) {
        const uint8_t* entry = table.data() + (size_t)i * shentsize;
        uint32_t at = le_read32(entry);
        // The comparison includes the terminating zero, so a name that merely begins with the
        // wanted one does not match: for "abc" four bytes are compared, and "abcd" differs in the
        // last. The room left in the table is checked first.
        if (at >= names.size() || names.size() - at < name.size() + 1 ||
            memcmp(names.data() + at, name.c_str(), name.size() + 1) != 0)
            continue;
        offset = le_read64(entry + 24);
        size = le_read64(entry + 32);
        // Checked before found is set, so a caller never gets a range outside the file as found.
        if (le_read32(entry + 4) == SHT_NOBITS || offset > file_size || size > file_size - offset)
            return "has a '" + name + "' section that runs past the end of the file";
        found = true;
        return std::string();
    }
    return std::string();
}
