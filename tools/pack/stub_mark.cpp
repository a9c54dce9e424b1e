// Finding the launcher's mark section in a PE image and reading its fields.
#include "tools/pack/stub_mark.h"

#include "tools/pack/pe_image.h"

#include <string.h>

#include <vector>

namespace {

// Offsets after the PE format's own layout; the COFF header's are from the
// "PE\0\0" signature.
enum : uint32_t {
    DOS_LFANEW = 0x3C,
    COFF_SECTION_COUNT = 6,
    COFF_OPTIONAL_SIZE = 20,
    COFF_END = 24,
    SECTION_VIRTUAL_SIZE = 8,
    SECTION_RAW_SIZE = 16,
    SECTION_RAW_OFFSET = 20,
};
// The PE format allows at most this many sections.
const uint32_t STUB_MARK_SECTION_LIMIT = 96;

// A read that delivers fewer bytes than asked counts as a failure, so callers never look at a
// partly filled buffer.
bool stub_mark_read_exact(const PeReadFn& read, uint64_t offset, uint8_t* buffer, size_t size)
{
    return read(offset, buffer, size) == size;
}

// Accepts space to tilde; control characters, DEL and bytes from 0x80 up are refused.
bool stub_mark_text_char(uint8_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::string stub_mark_parse(const uint8_t* data, size_t size, StubMark& mark)
{
    // Checked first because the reads below use fixed offsets; data longer than the mark is
    // accepted.
    if (size < STUB_MARK_SIZE)
        return "has a launcher mark of " + std::to_string(size) + " bytes, less than " +
               std::to_string(STUB_MARK_SIZE);
    if (memcmp(data, STUB_MARK_MAGIC, 8) != 0)
        return "has a launcher mark section without its magic";
    const uint8_t* text = data + STUB_MARK_VERSION_OFFSET;
    size_t length = 0;
    while (length < STUB_MARK_VERSION_SIZE && text[length] != 0)
        length++;
    // A length equal to the field's size means that no zero was found within it.
    if (length == 0 || length == STUB_MARK_VERSION_SIZE)
        return "has a launcher mark whose version is empty or unterminated";
    for (size_t i = 0; i < length; i++)
        if (!stub_mark_text_char(text[i]))
            return "has a launcher mark whose version holds a byte that is not printable text";
    // mark is written only after every check has passed, so a refused mark leaves it as the caller
    // gave it.
    mark.present = true;
    mark.format = pe_read_u32(data + 8);
    mark.launcher_version.assign((const char*)text, length);
    return "";
}

std::string stub_mark_read(const PeReadFn& read, uint64_t file_size, StubMark& mark)
{
    mark = StubMark();
    uint8_t dos[4];
    if (!stub_mark_read_exact(read, DOS_LFANEW, dos, 4))
        return "is not a PE file (too short)";
    // Held in 64 bits so that adding to an offset near 4 GiB cannot wrap and slip under file_size.
    uint64_t pe_offset = pe_read_u32(dos);
    uint8_t coff[COFF_END];
    if (pe_offset + sizeof(coff) > file_size || !stub_mark_read_exact(read, pe_offset, coff, sizeof(coff)) ||
        memcmp(coff, "PE\0\0", 4) != 0)
        return "is not a PE file (no PE header)";
    uint32_t count = pe_read_u16(coff + COFF_SECTION_COUNT);
    // Refusing a larger count also bounds the buffer allocated for the headers below.
    if (count > STUB_MARK_SECTION_LIMIT)
        return "has " + std::to_string(count) + " sections, more than a PE image may have";
    // The section table follows the optional header, whose size differs between images and is
    // therefore taken from the COFF header.
    uint64_t table = pe_offset + COFF_END + pe_read_u16(coff + COFF_OPTIONAL_SIZE);
    std::vector<uint8_t> headers((size_t)count * PE_SECTION_HEADER_SIZE);
    if (table + headers.size() > file_size || !stub_mark_read_exact(read, table, headers.data(), headers.size()))
        return "has a section table that runs past the end of the file";
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* h = headers.data() + (size_t)i * PE_SECTION_HEADER_SIZE;
        // All eight bytes of the name must match; the first section that does decides the result.
        if (memcmp(h, STUB_MARK_SECTION, 8) != 0)
            continue;
        uint32_t size = pe_read_u32(h + SECTION_VIRTUAL_SIZE);
        uint32_t raw_size = pe_read_u32(h + SECTION_RAW_SIZE);
        uint64_t raw_offset = pe_read_u32(h + SECTION_RAW_OFFSET);
        // The raw size may include file padding and the virtual size may exceed what is stored, so
        // the smaller one counts. The cap after it keeps the read within data; a size below the
        // mark's is left for stub_mark_parse to refuse.
        if (size > raw_size)
            size = raw_size;
        if (size > STUB_MARK_SIZE)
            size = STUB_MARK_SIZE;
        uint8_t data[STUB_MARK_SIZE];
        if (raw_offset + size > file_size || !stub_mark_read_exact(read, raw_offset, data, size))
            return "has a launcher mark section that runs past the end of the file";
        return stub_mark_parse(data, size, mark);
    }
    // No section matched: this is not an error, and mark.present is still false from the reset at
    // the top.
    return "";
}
