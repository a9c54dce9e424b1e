// The PE header reader every caller shares, on bytes only.
#include "tools/pack/pe/headers.h"

#include "tools/pack/base/little_endian.h"

#include <string.h>

// Turns the first bytes of a file into header fields and section records, each read being preceded
// by a bounds check here or left to the caller. The DOS header leads to the signature, the
// signature to the file header, and the optional header's size to the section table.
bool pe_has_dos_header(const uint8_t* prefix, size_t prefix_size)
{
    return prefix_size >= DOS_MIN_SIZE && prefix[0] == 'M' && prefix[1] == 'Z';
}

uint64_t pe_signature_offset(const uint8_t* prefix)
{
    // Reads four bytes at 0x3C, so pe_has_dos_header must have succeeded first.
    return le_read32(prefix + DOS_LFANEW);
}

std::string pe_read_headers(const uint8_t* prefix, size_t prefix_size, PeHeaders& headers)
{
    headers = PeHeaders();
    if (!pe_has_dos_header(prefix, prefix_size))
        return PE_NO_MZ_HEADER;
    uint64_t pe = pe_signature_offset(prefix);
    // The 64-bit sum cannot wrap, and this one check covers the signature and every file header
    // field read below.
    if (pe + COFF_END > prefix_size || memcmp(prefix + pe, "PE\0\0", 4) != 0)
        return PE_NO_SIGNATURE;
    headers.pe_offset = pe;
    headers.machine = le_read16(prefix + pe + COFF_MACHINE);
    headers.section_count = le_read16(prefix + pe + COFF_SECTION_COUNT);
    headers.symbol_table = le_read32(prefix + pe + COFF_SYMBOL_TABLE);
    headers.symbol_count = le_read32(prefix + pe + COFF_SYMBOL_COUNT);
    headers.optional_size = le_read16(prefix + pe + COFF_OPTIONAL_SIZE);
    headers.characteristics = le_read16(prefix + pe + COFF_CHARACTERISTICS);
    headers.optional_offset = pe + COFF_END;
    // The table's place follows from the stated size and is not checked against prefix_size;
    // callers compare pe_section_table_end themselves.
    headers.section_table_offset = headers.optional_offset + headers.optional_size;
    if (headers.optional_offset + 2 <= prefix_size)
        headers.magic = le_read16(prefix + headers.optional_offset + OPT_MAGIC);
    return std::string();
}

uint64_t pe_section_table_end(const PeHeaders& headers)
{
    return headers.section_table_offset + (uint64_t)PE_SECTION_HEADER_SIZE * headers.section_count;
}

PeSection pe_read_section(const uint8_t* entry)
{
    PeSection section;
    // An 8-character name fills the field without a terminating NUL, so readers must bound its
    // length.
    memcpy(section.name, entry, 8);
    section.virtual_size = le_read32(entry + SECTION_VIRTUAL_SIZE);
    section.virtual_address = le_read32(entry + SECTION_VIRTUAL_ADDRESS);
    section.raw_size = le_read32(entry + SECTION_RAW_SIZE);
    section.raw_offset = le_read32(entry + SECTION_RAW_OFFSET);
    section.characteristics = le_read32(entry + SECTION_CHARACTERISTICS);
    return section;
}
