// Finding the launcher's mark section in a PE image and reading its fields.
#include "tools/pack/pe/stub_mark.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/headers.h"
#include "tools/pack/pe/image.h"

#include <algorithm>

#include <string.h>

#include <vector>

namespace {

// Decides whether a PE image carries a launcher mark this packer can work with. stub_mark_problem
// calls stub_mark_read, which walks the section table and passes the first section with the mark's
// name to stub_mark_parse. Input comes through the read function, and a short read of the mark
// counts as failure.
bool stub_mark_read_exact(const PeReadFn& read, uint64_t offset, uint8_t* buffer, size_t size)
{
    return read(offset, buffer, size) == size;
}

bool stub_mark_text_char(uint8_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::string stub_mark_parse(const uint8_t* data, size_t size, StubMark& mark)
{
    // This makes the fixed offsets read below valid.
    if (size < STUB_MARK_SIZE)
        return "has a launcher mark of " + std::to_string(size) + " bytes, less than " +
               std::to_string(STUB_MARK_SIZE);
    if (memcmp(data, STUB_MARK_MAGIC, 8) != 0)
        return "has a launcher mark section without its magic";
    const uint8_t* text = data + STUB_MARK_VERSION_OFFSET;
    size_t length = 0;
    // The size bound stops the scan when there is no terminator; length then equals the field size
    // and is refused below.
    while (length < STUB_MARK_VERSION_SIZE && text[length] != 0)
        length++;
    if (length == 0 || length == STUB_MARK_VERSION_SIZE)
        return "has a launcher mark whose version is empty or unterminated";
    for (size_t i = 0; i < length; i++)
        if (!stub_mark_text_char(text[i]))
            return "has a launcher mark whose version holds a byte that is not printable text";
    // mark is filled only after the checks pass, so a refused mark leaves it as it was.
    mark.present = true;
    mark.format = le_read32(data + 8);
    mark.launcher_version.assign((const char*)text, length);
    return "";
}

std::string stub_mark_read(const PeReadFn& read, uint64_t file_size, StubMark& mark)
{
    mark = StubMark();
    // The headers and the section table lie in the image's first bytes.
    std::vector<uint8_t> prefix((size_t)std::min<uint64_t>(file_size, PE_HEADER_LIMIT));
    // Shrinking to what was really read makes the later tests against prefix.size() hold for a
    // short read too.
    prefix.resize(read(0, prefix.data(), prefix.size()));
    PeHeaders h;
    std::string problem = pe_read_headers(prefix.data(), prefix.size(), h);
    if (!problem.empty())
        return problem;
    if (pe_section_table_end(h) > prefix.size())
        return "has a section table that runs past the end of the file";
    for (uint32_t i = 0; i < h.section_count; i++) {
        PeSection section = pe_read_section(prefix.data() + h.section_table_offset + (size_t)i * PE_SECTION_HEADER_SIZE);
        if (memcmp(section.name, STUB_MARK_SECTION, 8) != 0)
            continue;
        // The cap keeps the read within data. A section smaller than the mark is still read, and
        // stub_mark_parse then refuses it by size.
        uint32_t size = std::min<uint32_t>(std::min(section.virtual_size, section.raw_size), STUB_MARK_SIZE);
        uint8_t data[STUB_MARK_SIZE];
        if ((uint64_t)section.raw_offset + size > file_size ||
            !stub_mark_read_exact(read, section.raw_offset, data, size))
            return "has a launcher mark section that runs past the end of the file";
        return stub_mark_parse(data, size, mark);
    }
    // Having no mark section is not an error here: the reason is empty and mark.present stays
    // false.
    return "";
}

std::string stub_mark_problem(const PeReadFn& read, uint64_t file_size)
{
    StubMark mark;
    std::string problem = stub_mark_read(read, file_size, mark);
    if (!problem.empty())
        return problem;
    // Must come before the format test, since stub_mark_read also succeeds without a mark and
    // format then holds nothing read from the file.
    if (!mark.present)
        return "has no launcher mark (a '" STUB_MARK_SECTION "' section): it is not a molber launcher";
    // Only an exact match passes, so older and newer formats are both refused.
    if (mark.format != STUB_MARK_FORMAT)
        return "is a launcher of format " + std::to_string(mark.format) + " (version " + mark.launcher_version +
               "); this packer writes format " + std::to_string(STUB_MARK_FORMAT);
    return "";
}
