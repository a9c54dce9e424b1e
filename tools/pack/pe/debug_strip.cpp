// Dropping the trailing debug sections of a PE image and updating its headers.
#include "tools/pack/pe/debug_strip.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/headers.h"
#include "tools/pack/pe/image.h"

#include <string.h>

#include <algorithm>

namespace {

// Removes trailing debug sections from a PE image held in memory, giving a shorter copy with its
// headers patched. A cheap look at the first bytes tells whether the full work may pay off. The
// strip itself first proves the layout: it reads the headers, counts debug sections back from the
// end of the table, and checks that the file data, data directories and symbol table agree with a
// plain cut. Nothing is copied until those checks have passed, and the input is not modified. The
// checksum comes last, since it covers the patched headers.
const uint32_t COFF_SYMBOL_SIZE = 18;
const uint32_t PE_DIRECTORIES_MAX = 16;

// Rounds up by integer division, so alignment must not be zero but need not be a power of two:
// 1000 at 512 gives 1511 / 512 = 2, hence 1024.
uint64_t pe_align_up(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The section's full name: its 8 bytes, or "/N", the offset of a longer one
// in the string table that follows the symbols. Empty when it cannot be read.
std::string pe_section_name(const std::vector<uint8_t>& image, const PeSection& section, uint64_t strings)
{
    std::string name(section.name, strnlen(section.name, 8));
    // A lone "/" or an image without a symbol table has no long name to look up, so the raw field
    // is the answer.
    if (name.size() < 2 || name[0] != '/' || strings == 0)
        return name;
    uint64_t offset = 0;
    // At most seven digits follow the slash, so the offset stays below ten million and cannot
    // overflow.
    for (size_t i = 1; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9')
            return std::string();
        offset = offset * 10 + (uint64_t)(name[i] - '0');
    }
    if (strings + offset >= image.size())
        return std::string();
    const char* text = (const char*)image.data() + strings + offset;
    // The string may lack its NUL at the end of the image; the length is bounded by the bytes
    // left, and by 256.
    return std::string(text, strnlen(text, (size_t)std::min<uint64_t>(image.size() - strings - offset, 256)));
}

// rfind from position 0 can match only at the start, which makes it a prefix test.
bool pe_is_debug_name(const std::string& name)
{
    return name.rfind(".debug", 0) == 0;
}

}  // namespace

bool pe_may_have_debug(const uint8_t* prefix, size_t prefix_size)
{
    PeHeaders h;
    if (!pe_read_headers(prefix, prefix_size, h).empty() || pe_section_table_end(h) > prefix_size)
        return false;
    for (uint16_t i = 0; i < h.section_count; i++) {
        const uint8_t* name = prefix + h.section_table_offset + (size_t)i * PE_SECTION_HEADER_SIZE;
        // A "/N" name counts as a maybe: its text lies in the string table, which the prefix need
        // not reach. pe_strip_debug resolves it later.
        if (memcmp(name, ".debug", 6) == 0 || name[0] == '/')
            return true;
    }
    return false;
}

bool pe_strip_debug(const std::vector<uint8_t>& image, std::vector<uint8_t>& out)
{
    out.clear();
    PeHeaders h;
    if (!pe_read_headers(image.data(), image.size(), h).empty() || pe_section_table_end(h) > image.size() ||
        h.section_count == 0 || h.optional_size < OPT_DATA_DIRECTORIES ||
        h.optional_offset + h.optional_size > image.size() || h.magic != PE_MAGIC_PE32_PLUS)
        return false;
    const uint8_t* opt = image.data() + h.optional_offset;
    uint32_t section_alignment = le_read32(opt + OPT_SECTION_ALIGNMENT);
    uint32_t file_alignment = le_read32(opt + OPT_FILE_ALIGNMENT);
    uint32_t size_of_headers = le_read32(opt + OPT_SIZE_OF_HEADERS);
    // The count is capped at 16 before the directory array is measured against the optional
    // header, so a larger stored number is not itself a reason to refuse.
    uint32_t rva_count = std::min<uint32_t>(le_read32(opt + OPT_RVA_COUNT), PE_DIRECTORIES_MAX);
    if (section_alignment == 0 || file_alignment == 0 || size_of_headers > image.size() ||
        OPT_DATA_DIRECTORIES + 8ull * rva_count > h.optional_size)
        return false;
    // A signed image would no longer match its signature.
    if (rva_count > DIRECTORY_SECURITY && le_read32(opt + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_SECURITY) != 0)
        return false;
    uint64_t strings = h.symbol_table == 0 ? 0 : h.symbol_table + (uint64_t)COFF_SYMBOL_SIZE * h.symbol_count;
    std::vector<PeSection> sections;
    for (uint16_t i = 0; i < h.section_count; i++)
        sections.push_back(pe_read_section(image.data() + h.section_table_offset + (size_t)i * PE_SECTION_HEADER_SIZE));
    size_t kept = sections.size();
    // Walks back from the last section while names are debug ones: .text, .data, .debug_info,
    // .debug_line leaves kept at 2. Nothing to drop, or nothing left, ends the work.
    while (kept > 0 && pe_is_debug_name(pe_section_name(image, sections[kept - 1], strings)))
        kept--;
    if (kept == sections.size() || kept == 0)
        return false;
    uint64_t kept_data_end = size_of_headers;
    uint64_t virtual_end = 0;
    for (size_t i = 0; i < kept; i++) {
        // A debug section in front of a kept one would leave a hole in the address space if it
        // were removed, so such an image is refused.
        if (pe_is_debug_name(pe_section_name(image, sections[i], strings)))
            return false;
        if (sections[i].raw_size != 0)
            kept_data_end = std::max<uint64_t>(kept_data_end, (uint64_t)sections[i].raw_offset + sections[i].raw_size);
        // Either size may be the larger, so the greater one decides how far the section reaches in
        // memory.
        virtual_end = std::max<uint64_t>(virtual_end, (uint64_t)sections[i].virtual_address +
                                                          std::max(sections[i].virtual_size, sections[i].raw_size));
    }
    // The debug data must be all that follows the kept data, up to the
    // symbol table (and its string table) or the end of the file.
    uint64_t data_end = kept_data_end;
    for (size_t i = kept; i < sections.size(); i++) {
        const PeSection& s = sections[i];
        if (s.raw_size != 0 && s.raw_offset < kept_data_end)
            return false;
        if ((uint64_t)s.raw_offset + s.raw_size > image.size())
            return false;
        if (s.raw_size != 0)
            data_end = std::max<uint64_t>(data_end, (uint64_t)s.raw_offset + s.raw_size);
        // No table the loader reads may lie in what goes.
        for (uint32_t d = 0; d < rva_count; d++) {
            uint32_t rva = le_read32(opt + OPT_DATA_DIRECTORIES + 8 * d);
            // Comparing before subtracting keeps the unsigned difference from wrapping for a
            // directory below the section.
            if (rva != 0 && rva >= s.virtual_address && rva - s.virtual_address < std::max(s.virtual_size, s.raw_size))
                return false;
        }
    }
    uint64_t file_end = h.symbol_table != 0 ? h.symbol_table : image.size();
    // The string table starts with its own length, those 4 bytes included. It must end exactly at
    // the end of the file, or the cut would also lose appended data.
    if (h.symbol_table != 0 && (h.symbol_table < data_end || strings + 4 > image.size() ||
                                strings + le_read32(image.data() + strings) != image.size()))
        return false;
    if (data_end != file_end && h.symbol_table == 0)
        return false;
    // The last kept section keeps its padding up to the file alignment, unless the file ends
    // before that boundary.
    uint64_t end = pe_align_up(kept_data_end, file_alignment);
    if (end > image.size())
        end = kept_data_end;
    // The headers themselves must stay whole.
    if (end < pe_section_table_end(h) || end < h.optional_offset + h.optional_size)
        return false;
    out.assign(image.begin(), image.begin() + (size_t)end);
    uint8_t* o = out.data() + h.optional_offset;
    // These writes rely on the check above that the cut lies beyond the section table and the
    // optional header.
    le_write16(out.data() + h.pe_offset + COFF_SECTION_COUNT, (uint16_t)kept);
    le_write32(out.data() + h.pe_offset + COFF_SYMBOL_TABLE, 0);
    le_write32(out.data() + h.pe_offset + COFF_SYMBOL_COUNT, 0);
    memset(out.data() + h.section_table_offset + kept * PE_SECTION_HEADER_SIZE, 0,
           (sections.size() - kept) * PE_SECTION_HEADER_SIZE);
    // With sections ending at 0x6234 and an alignment of 0x1000, the image size becomes 0x7000.
    le_write32(o + OPT_SIZE_OF_IMAGE, (uint32_t)pe_align_up(virtual_end, section_alignment));
    // A checksum of zero stays unset; any other is computed anew.
    if (le_read32(o + OPT_CHECKSUM) != 0) {
        PeStub stub;
        // The checksum functions take nothing but the optional header's offset from the stub, so
        // the rest can keep its defaults.
        stub.optional_offset = (uint32_t)h.optional_offset;
        PeChecksum checksum = pe_checksum_start(stub);
        pe_checksum_update(checksum, out.data(), out.size());
        pe_store_checksum(stub, out, pe_checksum_finish(checksum));
    }
    return true;
}
