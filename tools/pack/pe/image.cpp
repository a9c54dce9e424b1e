// PE32+ header reading and the payload section's placement, on bytes only.
#include "tools/pack/pe/image.h"

#include "payload/payload_format.h"
#include "tools/pack/base/little_endian.h"

#include <string.h>

#include <algorithm>

namespace {

// Plans and writes the headers of a stub that gets a payload section, and optionally new
// resources, behind its own sections. Reading the stub checks its layout and fills a PeStub, the
// state that planning and header writing share. Planning with a resource size fixes every offset
// and address, and the header writer then puts those numbers into a copy of the stub's headers, so
// it must run after the plan for the same size. A stub with symbols also needs pe_check_symbols
// before that. The checksum functions work on a running sum that can be fed in pieces or merged
// from separate regions.
const uint32_t COFF_SYMBOL_SIZE = 18;
const uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
const uint32_t SCN_MEM_READ = 0x40000000;

// The file offset of the payload is rounded to this even where the stub's file alignment is
// smaller, such as 512.
enum { PE_PAGE_SIZE = 4096 };

// The division form needs a nonzero alignment; an exact multiple is unchanged, and 513 at 512
// becomes 1024.
uint64_t pe_align(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

const char* const PE_TRAILING_DATA = "has data after its last section (a signature or appended data)";

// Clearing the lowest set bit leaves zero only for a power of two: 0x600 & 0x5FF is 0x400, so
// 0x600 fails.
bool pe_power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// All 8 bytes are compared with the zero-padded name, so a longer name that merely starts the same
// does not match.
bool pe_is_payload_section(const PeSection& section)
{
    char name[8] = {0};
    memcpy(name, PAYLOAD_SECTION_NAME, sizeof PAYLOAD_SECTION_NAME - 1);
    return memcmp(section.name, name, 8) == 0;
}

bool pe_is_resource_section(const PeSection& section)
{
    char name[8] = {0};
    memcpy(name, PE_RESOURCE_SECTION_NAME, sizeof PE_RESOURCE_SECTION_NAME - 1);
    return memcmp(section.name, name, 8) == 0;
}

// A section without file data yields 0 whatever its offset says, so it never moves a maximum taken
// over the ends.
uint64_t pe_raw_end(const PeSection& section)
{
    return section.raw_size == 0 ? 0 : (uint64_t)section.raw_offset + section.raw_size;
}

// The scan stops at 8 because a full-length name has no NUL.
std::string pe_section_label(const PeSection& section)
{
    size_t n = 0;
    while (n < 8 && section.name[n] != 0)
        n++;
    return "section '" + std::string(section.name, n) + "'";
}

// The fixed headers up to the section table.
std::string pe_read_fixed(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, PeStub& stub,
                          uint16_t& section_count)
{
    PeHeaders h;
    std::string problem = pe_read_headers(prefix, prefix_size, h);
    if (!problem.empty())
        return problem;
    if (h.machine != PE_MACHINE_AMD64)
        return "is not an x86-64 image";
    section_count = h.section_count;
    stub.symbol_offset = h.symbol_table;
    // Each symbol record takes 18 bytes and the string table follows directly: 100 symbols at
    // 0x4000 put it at 0x4708. The value has meaning only when symbol_offset is nonzero.
    stub.string_table_offset = stub.symbol_offset + (uint64_t)COFF_SYMBOL_SIZE * h.symbol_count;
    uint32_t optional_size = h.optional_size;
    uint64_t opt = h.optional_offset;
    // The whole optional header must lie in the prefix; the reads below depend on this.
    if (optional_size < OPT_DATA_DIRECTORIES || opt + optional_size > prefix_size || h.magic != PE_MAGIC_PE32_PLUS)
        return "is not a PE32+ image";
    stub.optional_offset = (uint32_t)opt;
    stub.section_table_offset = (uint32_t)(opt + optional_size);
    uint64_t rva_count = le_read32(prefix + opt + OPT_RVA_COUNT);
    // Unlike a capped count, a stored count that does not fit is refused, so rva_count can later
    // bound directory reads by itself.
    if (OPT_DATA_DIRECTORIES + 8 * rva_count > optional_size)
        return "has more data directories than its optional header holds";
    stub.rva_count = (uint32_t)rva_count;
    if (rva_count > DIRECTORY_SECURITY) {
        const uint8_t* security = prefix + opt + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_SECURITY;
        // The packed file would no longer match the signature, and the
        // certificate lies after the sections where the payload goes.
        if (le_read32(security) != 0 || le_read32(security + 4) != 0)
            return "carries a certificate table (it is signed); use an unsigned stub";
    }
    stub.file_alignment = le_read32(prefix + opt + OPT_FILE_ALIGNMENT);
    stub.section_alignment = le_read32(prefix + opt + OPT_SECTION_ALIGNMENT);
    if (!pe_power_of_two(stub.file_alignment) || stub.file_alignment < 512 || stub.file_alignment > 65536 ||
        !pe_power_of_two(stub.section_alignment) || stub.section_alignment < stub.file_alignment)
        return "has an invalid file or section alignment";
    // The prefix must hold all the headers, so a caller that reads too little gets this refusal
    // even for a sound file.
    stub.size_of_headers = le_read32(prefix + opt + OPT_SIZE_OF_HEADERS);
    if (stub.size_of_headers > file_size || stub.size_of_headers > prefix_size)
        return "has headers that run past the end of the file";
    // With the table inside the headers, and the headers inside the prefix, pe_read_sections needs
    // no bounds checks of its own.
    if (stub.section_table_offset + (uint64_t)PE_SECTION_HEADER_SIZE * section_count > stub.size_of_headers)
        return "has a section table outside its headers";
    return std::string();
}

std::string pe_read_sections(const uint8_t* prefix, uint16_t section_count, PeStub& stub)
{
    for (uint16_t i = 0; i < section_count; i++) {
        PeSection section = pe_read_section(prefix + stub.section_table_offset + PE_SECTION_HEADER_SIZE * i);
        if (section.raw_size != 0 && section.raw_offset < stub.size_of_headers)
            return "has a " + pe_section_label(section) + " whose data overlaps the headers";
        if (pe_raw_end(section) > stub.file_size)
            return "has a " + pe_section_label(section) + " that runs past the end of the file";
        // Only the last section may be an earlier payload; this lets the code drop it by count
        // alone.
        if (pe_is_payload_section(section) && i + 1 != section_count)
            return "has a '" PAYLOAD_SECTION_NAME "' section that is not the last";
        stub.sections.push_back(section);
    }
    stub.has_payload = section_count > 0 && pe_is_payload_section(stub.sections.back());
    size_t trailing = stub.has_payload ? 1 : 0;
    for (size_t i = 0; i < stub.sections.size(); i++) {
        if (!pe_is_resource_section(stub.sections[i]))
            continue;
        // The resource section must stand last, or next to last when a payload follows. With five
        // sections and a payload, that is index 3.
        if (i + 1 + trailing != stub.sections.size())
            return "has a '" PE_RESOURCE_SECTION_NAME "' section that is not the last but the payload";
        stub.has_resources = true;
    }
    return std::string();
}

// Subtracting counts works only because pe_read_sections has fixed the order: kept sections, then
// resources, then payload.
size_t pe_kept_sections(const PeStub& stub)
{
    return stub.sections.size() - (stub.has_payload ? 1 : 0) - (stub.has_resources ? 1 : 0);
}

// Whether a new resource tree replaces the stub's own in place.
bool pe_rewrites_resources(const PeStub& stub)
{
    // With a resource size of 0 this is false, so the first plan in pe_read_stub does not depend
    // on own_resources, which is set after it.
    return stub.own_resources >= 0 && stub.resource_size > 0;
}

// The sections copied as they are: all kept ones, or those in front of the
// stub's own resource section when that is rewritten.
size_t pe_copied_sections(const PeStub& stub)
{
    return pe_rewrites_resources(stub) ? (size_t)stub.own_resources : pe_kept_sections(stub);
}

// A directory past the stub's count reads as 0, the same as an empty one.
uint32_t pe_directory(const uint8_t* headers, const PeStub& stub, uint32_t index)
{
    return index < stub.rva_count ? le_read32(headers + stub.optional_offset + OPT_DATA_DIRECTORIES + 8 * index) : 0;
}

// The stub's own resource section can be rewritten in place when the
// resource directory names it and the one section after it (before an
// earlier resource section or payload) is the base relocations, which
// nothing else points into. A symbol table numbers the sections, so an
// unstripped stub keeps its layout.
int pe_find_own_resources(const PeStub& stub)
{
    size_t kept = pe_kept_sections(stub);
    uint32_t resources = pe_directory(stub.headers.data(), stub, DIRECTORY_RESOURCE);
    uint32_t relocations = pe_directory(stub.headers.data(), stub, DIRECTORY_BASE_RELOCATION);
    if (stub.has_resources || stub.symbol_offset != 0 || kept < 2 || resources == 0 || relocations == 0)
        return -1;
    const PeSection& own = stub.sections[kept - 2];
    const PeSection& last = stub.sections[kept - 1];
    // The directories must start exactly where the two sections do, and the resources' data must
    // end before the relocations' data, so that both can be laid out anew.
    if (own.virtual_address != resources || last.virtual_address != relocations || last.raw_size == 0 ||
        pe_raw_end(own) > last.raw_offset)
        return -1;
    return (int)(kept - 2);
}

}  // namespace

// Where the kept sections end, in the file and in memory, and whether the
// resource section of resource_size bytes (if any) and the payload fit
// behind them.
std::string pe_plan_resources(PeStub& stub, uint32_t resource_size)
{
    // pe_read_stub plans with 0; a later call with the real size replaces the offsets and can take
    // the in-place way, since own_resources is known by then.
    stub.resource_size = resource_size;
    size_t kept = pe_kept_sections(stub);
    size_t copied = pe_copied_sections(stub);
    // Three file ends are tracked: data_end over all sections, all_kept_end over the stub's own,
    // and kept_end over those copied unchanged. They differ when an earlier payload or a rewritten
    // resource section is present.
    uint64_t data_end = stub.size_of_headers;
    uint64_t kept_end = stub.size_of_headers;
    uint64_t all_kept_end = stub.size_of_headers;
    uint64_t virtual_end = pe_align(stub.size_of_headers, stub.section_alignment);
    for (size_t i = 0; i < stub.sections.size(); i++) {
        const PeSection& section = stub.sections[i];
        data_end = std::max(data_end, pe_raw_end(section));
        if (i < kept)
            all_kept_end = std::max(all_kept_end, pe_raw_end(section));
        if (i < copied) {
            kept_end = std::max(kept_end, pe_raw_end(section));
            // The larger of the two sizes is taken, so the next section cannot overlap this one in
            // memory.
            uint64_t span = std::max(section.virtual_size, section.raw_size);
            virtual_end = std::max(virtual_end, (uint64_t)section.virtual_address + span);
        }
    }
    if (stub.symbol_offset == 0 && stub.file_size > data_end)
        return PE_TRAILING_DATA;
    // The table must start exactly where the section data ends. It is moved behind the payload
    // later, and a gap would hold bytes that no section accounts for.
    if (stub.symbol_offset != 0 && stub.symbol_offset != data_end)
        return "has a symbol table that does not follow its last section";
    // The 4 bytes are the string table's length, whose value pe_check_symbols takes as an
    // argument.
    if (stub.symbol_offset != 0 && stub.string_table_offset + 4 > stub.file_size)
        return "has a symbol table that runs past the end of the file";
    // Sections to be replaced must have their data behind everything kept, or cutting the file at
    // the kept end would lose kept bytes.
    for (size_t i = kept; i < stub.sections.size(); i++) {
        const PeSection& section = stub.sections[i];
        if (section.raw_size != 0 && section.raw_offset < all_kept_end)
            return "has a '" + std::string(pe_is_payload_section(section) ? PAYLOAD_SECTION_NAME
                                                                          : PE_RESOURCE_SECTION_NAME) +
                   "' section whose data is not the last in the file";
    }
    if (resource_size > 0 && stub.rva_count <= DIRECTORY_RESOURCE)
        return "has no resource data directory";
    uint64_t table_end = stub.section_table_offset + (uint64_t)PE_SECTION_HEADER_SIZE * stub.sections.size();
    // Take a stub of four sections ending in resources and relocations. Rewritten in place, 2 are
    // copied and 3 added, making 5, one more header. If the resources are appended instead, 4 are
    // copied and 2 added, making 6, two more.
    uint64_t new_count = copied + 1 + (resource_size > 0 ? 1 : 0) + (pe_rewrites_resources(stub) ? 1 : 0);
    uint64_t new_end = stub.section_table_offset + (uint64_t)PE_SECTION_HEADER_SIZE * new_count;
    if (new_end > table_end) {
        const char* more = new_end - table_end > PE_SECTION_HEADER_SIZE ? "two more section headers"
                                                                         : "one more section header";
        // This test comes before the scan because stub.headers holds just size_of_headers bytes.
        if (new_end > stub.size_of_headers)
            return std::string("has no room for ") + more;
        // The bytes after the table may hold something a linker put there.
        for (uint64_t i = table_end; i < new_end; i++) {
            if (stub.headers[i] != 0)
                return std::string("has no room for ") + more + " (the bytes after the table are in use)";
        }
    }
    // This is the length to take over unchanged, before kept_end moves on past the new sections.
    stub.copy_size = kept_end;
    if (resource_size > 0) {
        // With kept_end 0x2A10 and a file alignment of 0x200, the resources go to 0x2C00. A size
        // of 0x345 takes 0x400 there, so kept_end becomes 0x3000.
        uint64_t resource_offset = pe_align(kept_end, stub.file_alignment);
        uint64_t resource_address = pe_align(virtual_end, stub.section_alignment);
        if (resource_address + resource_size > UINT32_MAX)
            return "leaves no room for a section within 4 GiB";
        stub.resource_offset = (uint32_t)resource_offset;
        stub.resource_address = (uint32_t)resource_address;
        kept_end = resource_offset + pe_align(resource_size, stub.file_alignment);
        virtual_end = resource_address + resource_size;
    }
    // The relocations stood behind the old resources, so they move behind the new ones in the file
    // and in memory. Their contents stay valid because nothing in front of the resources has
    // changed address.
    if (pe_rewrites_resources(stub)) {
        const PeSection& relocations = stub.sections[(size_t)stub.own_resources + 1];
        uint64_t relocation_address = pe_align(virtual_end, stub.section_alignment);
        if (kept_end > UINT32_MAX || relocation_address > UINT32_MAX)
            return "leaves no room for a section within 4 GiB";
        stub.relocation_offset = (uint32_t)kept_end;
        stub.relocation_address = (uint32_t)relocation_address;
        kept_end += pe_align(relocations.raw_size, stub.file_alignment);
        virtual_end = relocation_address + std::max(relocations.virtual_size, relocations.raw_size);
    }
    // The payload starts on a page in the file as well as in memory, so that
    // a loader can map it straight from the file: Wine reads a section that
    // is not page-aligned in the file into memory at every load, the whole
    // payload in every process. A page is a multiple of any valid alignment.
    uint64_t payload_offset = pe_align(kept_end, std::max<uint32_t>(stub.file_alignment, PE_PAGE_SIZE));
    // In memory the section alignment alone decides, while the file offset above may skip up to a
    // page of padding.
    uint64_t payload_address = pe_align(virtual_end, stub.section_alignment);
    if (payload_offset > UINT32_MAX || payload_address > UINT32_MAX)
        return "leaves no room for a section within 4 GiB";
    stub.payload_offset = (uint32_t)payload_offset;
    stub.payload_address = (uint32_t)payload_address;
    return std::string();
}

// Needs only the part of the headers up to the two subsystem bytes; -1 covers both a damaged
// header and a PE32 image.
int pe_subsystem(const uint8_t* prefix, size_t prefix_size)
{
    PeHeaders h;
    if (!pe_read_headers(prefix, prefix_size, h).empty() || h.optional_offset + OPT_SUBSYSTEM + 2 > prefix_size ||
        h.magic != PE_MAGIC_PE32_PLUS)
        return -1;
    return le_read16(prefix + h.optional_offset + OPT_SUBSYSTEM);
}

// Any negative value is taken as the failure result of pe_subsystem.
std::string pe_launcher_kind(int subsystem)
{
    if (subsystem == PE_SUBSYSTEM_WINDOWS_GUI)
        return "windowed";
    if (subsystem == PE_SUBSYSTEM_WINDOWS_CUI)
        return "console";
    if (subsystem < 0)
        return "not a PE32+ image";
    return "subsystem " + std::to_string(subsystem);
}

// The steps build on each other: the fixed headers bound the section table, the sections feed the
// plan, and the search for rewritable resources needs both the saved headers and the sections. On
// a problem the stub is left partly filled.
std::string pe_read_stub(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, PeStub& stub)
{
    stub = PeStub();
    stub.file_size = file_size;
    // Capping the prefix at the file size keeps bytes of a larger buffer from being read as part
    // of the file.
    prefix_size = (size_t)std::min<uint64_t>(prefix_size, file_size);
    uint16_t section_count = 0;
    std::string problem = pe_read_fixed(prefix, prefix_size, file_size, stub, section_count);
    if (problem.empty()) {
        // The copy stays within the prefix because pe_read_fixed has checked size_of_headers
        // against it.
        stub.headers.assign(prefix, prefix + stub.size_of_headers);
        problem = pe_read_sections(prefix, section_count, stub);
    }
    if (problem.empty())
        problem = pe_plan_resources(stub, 0);
    if (problem.empty())
        stub.own_resources = pe_find_own_resources(stub);
    return problem;
}

// Meant for a stub with a symbol table. The string table must end exactly at the end of the file;
// the symbol size set here then tells pe_payload_headers that the check was made.
std::string pe_check_symbols(PeStub& stub, uint32_t string_table_size)
{
    if (string_table_size < 4 || stub.string_table_offset + string_table_size != stub.file_size)
        return PE_TRAILING_DATA;
    stub.symbol_size = stub.file_size - stub.symbol_offset;
    return std::string();
}

// Where the padded payload ends, and where a stub's symbol table then begins.
uint64_t pe_payload_end(const PeStub& stub, uint64_t payload_size)
{
    return stub.payload_offset + pe_align(payload_size, stub.file_alignment);
}

// Works on a copy of the stub's headers, taken once the refusals are past, so headers is untouched
// when a message is returned. The section slots are filled in order, with kept as the next free
// index.
std::string pe_payload_headers(const PeStub& stub, uint64_t payload_size, std::vector<uint8_t>& headers)
{
    // The section records the exact payload size as its virtual size and the padded one as its raw
    // size: 0x12345 bytes at an alignment of 0x200 take 0x12400.
    uint64_t raw_size = pe_align(payload_size, stub.file_alignment);
    uint64_t image_size = pe_align(stub.payload_address + payload_size, stub.section_alignment);
    if (stub.symbol_offset != 0 && stub.symbol_size == 0)
        return "has a symbol table that was not checked";
    uint64_t payload_end = pe_payload_end(stub, payload_size);
    // PE offsets and sizes are 32 bits wide, so the symbol table moved behind the payload must fit
    // too.
    if (payload_size == 0 || payload_end + stub.symbol_size > UINT32_MAX || image_size > UINT32_MAX)
        return "a payload of " + std::to_string(payload_size) + " bytes does not fit in a PE section";
    // The data directory still names the old resource section's place.
    if (stub.has_resources && stub.resource_size == 0)
        return "has a '" PE_RESOURCE_SECTION_NAME "' section that was not written anew";
    headers = stub.headers;
    // When resources are rewritten this is the index of the stub's own resource section, so the
    // slot below takes its place in the table.
    size_t kept = pe_copied_sections(stub);
    uint8_t* opt = headers.data() + stub.optional_offset;
    uint64_t resource_raw = pe_align(stub.resource_size, stub.file_alignment);
    uint64_t moved_raw = 0;
    if (stub.resource_size > 0) {
        uint8_t* slot = headers.data() + stub.section_table_offset + PE_SECTION_HEADER_SIZE * kept;
        // In the stub's own section's place it keeps that section's name.
        char name[8] = {0};
        if (pe_rewrites_resources(stub))
            memcpy(name, stub.sections[kept].name, 8);
        else
            memcpy(name, PE_RESOURCE_SECTION_NAME, sizeof PE_RESOURCE_SECTION_NAME - 1);
        memset(slot, 0, PE_SECTION_HEADER_SIZE);
        memcpy(slot, name, 8);
        le_write32(slot + SECTION_VIRTUAL_SIZE, stub.resource_size);
        le_write32(slot + SECTION_VIRTUAL_ADDRESS, stub.resource_address);
        le_write32(slot + SECTION_RAW_SIZE, (uint32_t)resource_raw);
        le_write32(slot + SECTION_RAW_OFFSET, stub.resource_offset);
        le_write32(slot + SECTION_CHARACTERISTICS, SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ);
        // The directory must follow the section, or a reader would look for resources at the old
        // address.
        uint8_t* directory = opt + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_RESOURCE;
        le_write32(directory, stub.resource_address);
        le_write32(directory + 4, stub.resource_size);
        kept++;
    }
    if (pe_rewrites_resources(stub)) {
        // The relocations' header as it was, at their new place.
        const PeSection& relocations = stub.sections[(size_t)stub.own_resources + 1];
        uint8_t* slot = headers.data() + stub.section_table_offset + PE_SECTION_HEADER_SIZE * kept;
        // The relocations keep their table index; size, name and flags stay, and just the two
        // positions change. The source is stub.headers, which the writes above have not altered.
        memcpy(slot, stub.headers.data() + stub.section_table_offset +
                         PE_SECTION_HEADER_SIZE * ((size_t)stub.own_resources + 1),
               PE_SECTION_HEADER_SIZE);
        le_write32(slot + SECTION_VIRTUAL_ADDRESS, stub.relocation_address);
        le_write32(slot + SECTION_RAW_OFFSET, stub.relocation_offset);
        // The directory's size field is left alone, as the relocation data itself does not change.
        le_write32(opt + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_BASE_RELOCATION, stub.relocation_address);
        moved_raw = relocations.raw_size;
        kept++;
    }
    uint8_t* slot = headers.data() + stub.section_table_offset + PE_SECTION_HEADER_SIZE * kept;
    // The slot may hold an earlier resource or payload header, so it is cleared before the fields
    // are set.
    memset(slot, 0, PE_SECTION_HEADER_SIZE);
    memcpy(slot, PAYLOAD_SECTION_NAME, sizeof PAYLOAD_SECTION_NAME - 1);
    le_write32(slot + SECTION_VIRTUAL_SIZE, (uint32_t)payload_size);
    le_write32(slot + SECTION_VIRTUAL_ADDRESS, stub.payload_address);
    le_write32(slot + SECTION_RAW_SIZE, (uint32_t)raw_size);
    le_write32(slot + SECTION_RAW_OFFSET, stub.payload_offset);
    le_write32(slot + SECTION_CHARACTERISTICS, SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ);

    // The stub keeps no signature offset; going back 24 bytes from the optional header gives it.
    uint32_t pe_offset = stub.optional_offset - COFF_END;
    // kept counts the sections before the payload, so the payload adds one.
    le_write16(headers.data() + pe_offset + COFF_SECTION_COUNT, (uint16_t)(kept + 1));
    if (stub.symbol_offset != 0)
        le_write32(headers.data() + pe_offset + COFF_SYMBOL_TABLE, (uint32_t)payload_end);
    le_write32(opt + OPT_SIZE_OF_IMAGE, (uint32_t)image_size);
    // The sections being replaced are taken out of the total before the new ones go in: 0x5000,
    // less 0x800 replaced, plus a payload of 0x2000, gives 0x6800. A stub that states less than is
    // replaced starts from 0, and the result is capped to fit the field.
    uint64_t initialized = le_read32(opt + OPT_SIZE_OF_INITIALIZED_DATA);
    uint64_t replaced = 0;
    for (size_t i = pe_copied_sections(stub); i < stub.sections.size(); i++)
        replaced += stub.sections[i].raw_size;
    initialized = (initialized >= replaced ? initialized - replaced : 0) + raw_size + resource_raw + moved_raw;
    le_write32(opt + OPT_SIZE_OF_INITIALIZED_DATA, (uint32_t)std::min<uint64_t>(initialized, UINT32_MAX));
    // The field stays zero until pe_store_checksum fills it in.
    le_write32(opt + OPT_CHECKSUM, 0);
    return std::string();
}

uint64_t pe_checksum_field_offset(const PeStub& stub)
{
    return (uint64_t)stub.optional_offset + OPT_CHECKSUM;
}

// Begins a sum at file offset 0. Bytes must then be fed in file order, through pe_checksum_update
// or pe_checksum_zeros, because parity and the field's place both follow from the offset.
PeChecksum pe_checksum_start(const PeStub& stub)
{
    PeChecksum checksum;
    checksum.field_offset = pe_checksum_field_offset(stub);
    return checksum;
}

namespace {

// Adds one byte, pairing it with its neighbour into a little-endian word. A negative pending means
// the next byte is a low one.
void pe_checksum_byte(PeChecksum& checksum, uint32_t byte)
{
    // The unsigned difference wraps to a huge number before the field, so this single comparison
    // covers both sides. The four field bytes count as zero, whatever they hold.
    if (checksum.offset - checksum.field_offset < 4)
        byte = 0;
    checksum.offset++;
    if (checksum.pending < 0) {
        checksum.pending = (int)byte;
        return;
    }
    checksum.sum += (uint32_t)checksum.pending | (byte << 8);
    // The carry goes back in at the bottom: 0xFFFF + 2 = 0x10001 folds to 2.
    checksum.sum = (checksum.sum & 0xFFFF) + (checksum.sum >> 16);
    checksum.pending = -1;
}

// Whole words clear of the checksum field, summed wide and folded once: the
// end-around carry makes the fold's order free.
void pe_checksum_words(PeChecksum& checksum, const uint8_t* data, size_t size)
{
    // Size must be even and no low byte may be pending, since bytes are taken in pairs; the
    // caller's masking sees to both.
    uint64_t sum = checksum.sum;
    for (size_t i = 0; i < size; i += 2)
        sum += (uint32_t)data[i] | ((uint32_t)data[i + 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    checksum.sum = (uint32_t)sum;
    checksum.offset += size;
}

}  // namespace

// Splits the input into runs of whole words and single bytes. With the field at 0x158 and the sum
// at 0x100, a block of 0x200 bytes goes as 0x58 bytes of words, four single bytes in the field,
// then words again. Blocks can be cut anywhere, since an odd byte waits in pending.
void pe_checksum_update(PeChecksum& checksum, const uint8_t* data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        uint64_t run = 0;
        if (checksum.pending < 0) {
            run = size - i;
            uint64_t field_end = checksum.field_offset + 4;
            // A run that would reach the field is cut short in front of it; inside the field it
            // becomes 0, which sends the bytes one by one.
            if (checksum.offset < field_end && checksum.offset + run > checksum.field_offset)
                run = checksum.offset < checksum.field_offset ? checksum.field_offset - checksum.offset : 0;
            // An odd last byte is left over for the byte path, which stores it as pending.
            run &= ~(uint64_t)1;
        }
        if (run > 0) {
            pe_checksum_words(checksum, data + i, (size_t)run);
            i += (size_t)run;
        } else {
            pe_checksum_byte(checksum, data[i++]);
        }
    }
}

// Zero words add nothing to the sum, so any length of padding costs no loop. With a low byte
// pending and a count of 5, one zero completes the word and the other four only advance the
// offset.
void pe_checksum_zeros(PeChecksum& checksum, uint64_t count)
{
    if (count > 0 && checksum.pending >= 0) {
        pe_checksum_byte(checksum, 0);
        count--;
    }
    checksum.offset += count & ~(uint64_t)1;
    if (count & 1)
        pe_checksum_byte(checksum, 0);
}

// A word split at the region's end counts its low byte here and its high
// byte in checksum: the sum is the same either way.
void pe_checksum_merge(PeChecksum& checksum, const PeChecksum& region)
{
    // Only sums are joined. The region's length is not added to checksum.offset, so checksum must
    // pass over that span itself, for example with pe_checksum_zeros, or pe_checksum_finish adds
    // too small a file size.
    uint64_t sum = (uint64_t)checksum.sum + region.sum + (region.pending >= 0 ? (uint32_t)region.pending : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    checksum.sum = (uint32_t)sum;
}

PeChecksum pe_checksum_region(const PeStub& stub, uint64_t offset, const uint8_t* data, size_t size)
{
    // Words go from the file's start: at an odd offset the first byte is
    // the high byte of a word whose low byte the checksum holds.
    PeChecksum region = pe_checksum_start(stub);
    // For offset 0x1001 the region starts at 0x1000 and one zero stands in for the low byte, so
    // the first data byte becomes the high one. Field bytes are still recognised, because the
    // offset is the real file offset.
    region.offset = offset & ~(uint64_t)1;
    pe_checksum_zeros(region, offset & 1);
    pe_checksum_update(region, data, size);
    return region;
}

// A file of odd length ends in a lone low byte, added as it is. The sum is folded to 16 bits and
// the file size added: sum 0x1234, pending 0x56 and size 0x2001 give 0x128A + 0x2001 = 0x328B.
uint32_t pe_checksum_finish(const PeChecksum& checksum)
{
    uint32_t sum = checksum.sum;
    if (checksum.pending >= 0) {
        sum += (uint32_t)checksum.pending;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + (uint32_t)checksum.offset;
}

// Call this after the last change to the summed bytes. The vector may hold the headers alone or a
// whole image, since the field's offset counts from the file's start.
void pe_store_checksum(const PeStub& stub, std::vector<uint8_t>& headers, uint32_t checksum)
{
    le_write32(headers.data() + pe_checksum_field_offset(stub), checksum);
}
