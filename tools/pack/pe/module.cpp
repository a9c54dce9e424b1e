// A PE image's kind, export names and imported DLLs, read from its headers
// and its export, import and delay-import directories.
#include "tools/pack/pe/module.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/image.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

// Offsets in the export, import and delay-import tables.
enum : uint32_t {
    // Byte offsets into three record types of 40, 20 and 32 bytes; the *_SIZE entries are also the
    // strides by which the descriptor loops step from one record to the next.
    EXPORT_ORDINAL_BASE = 16,
    EXPORT_ADDRESS_COUNT = 20,
    EXPORT_NAME_COUNT = 24,
    EXPORT_ADDRESSES = 28,
    EXPORT_NAMES = 32,
    EXPORT_SIZE = 40,
    IMPORT_LOOKUP_TABLE = 0,
    IMPORT_NAME = 12,
    IMPORT_ADDRESS_TABLE = 16,
    IMPORT_SIZE = 20,
    // A lookup entry points at a 16-bit hint that stands before the name, so an entry of 0x3000
    // has its name at 0x3002.
    IMPORT_HINT_SIZE = 2,
    DELAY_ATTRIBUTES = 0,
    DELAY_NAME = 4,
    DELAY_SIZE = 32,
};

// Bounds for what a damaged file could make endless.
const size_t PE_NAME_MAX = 1024;
const size_t PE_FIRST_READ = 4096;
// Bounds the export counts and the loops that run until a zero entry: entry 65535 is still read,
// and reaching index 65536 is an error.
const uint32_t PE_TABLE_MAX = 65536;
const uint32_t PE_SECTIONS_MAX = 96;
// A delay-import descriptor whose attributes lack this bit holds virtual
// addresses instead of RVAs (an old linker's form).
const uint32_t DELAY_RVA_BASED = 1;
// An import lookup entry with its top bit set names an ordinal, not a
// name: the entries are 64 bits wide in PE32+, 32 bits in PE32.
const uint64_t IMPORT_BY_ORDINAL = 1ull << 63;
const uint64_t IMPORT_BY_ORDINAL_PE32 = 1ull << 31;
// Where the PE32 optional header differs: a 32-bit image base, and the
// data directories 16 bytes earlier.
const uint32_t OPT32_IMAGE_BASE = 28;
const uint32_t OPT32_RVA_COUNT = 92;
const uint32_t OPT32_DATA_DIRECTORIES = 96;
// Clears bit 31 and everything above it, so a 64-bit lookup entry and a 32-bit one give the same
// 31-bit RVA.
const uint32_t IMPORT_NAME_RVA_MASK = 0x7FFFFFFF;

// What the readers below need to turn an RVA into file bytes. pe_read_view fills all but the first
// two members, so until it has succeeded no RVA can be resolved. The reader is held by reference
// and must outlive the view.
struct PeView {
    const PeReadFn& read;
    uint64_t file_size;
    uint32_t size_of_headers = 0;
    uint64_t image_base = 0;
    bool pe32 = false;  // a PE32 (x86) image: 32-bit lookup entries
    std::vector<PeSection> sections;
};

bool pe_read_exact(const PeView& view, uint64_t offset, uint8_t* buffer, size_t size)
{
    // Comparing size with what is left after offset, rather than adding the two, keeps a huge
    // offset from wrapping round. A short read counts as failure.
    return offset <= view.file_size && size <= view.file_size - offset && view.read(offset, buffer, size) == size;
}

// The file offset of an RVA, or false when no section's raw data holds it.
bool pe_rva_offset(const PeView& view, uint64_t rva, uint64_t& offset)
{
    // The headers are mapped at the image's start just as they lie in the file, so below this
    // limit RVA and file offset are the same number.
    if (rva < view.size_of_headers) {
        offset = rva;
        return true;
    }
    for (const PeSection& s : view.sections) {
        // A section can be larger in memory than in the file. With virtual_address 0x2000,
        // virtual_size 0x3000 and raw_size 0x1000, RVA 0x3500 lies 0x1500 into the section, where
        // there are no file bytes, so the lookup fails there and tries no later section.
        uint64_t span = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva - s.virtual_address < span) {
            uint64_t into = rva - s.virtual_address;
            if (into >= s.raw_size)
                return false;
            offset = (uint64_t)s.raw_offset + into;
            return true;
        }
    }
    return false;
}

// Maps just the first byte; the others are taken from the file bytes that follow it.
bool pe_read_rva(const PeView& view, uint64_t rva, uint8_t* buffer, size_t size)
{
    uint64_t offset = 0;
    return pe_rva_offset(view, rva, offset) && pe_read_exact(view, offset, buffer, size);
}

// A NUL-terminated name at rva; false when it is missing, empty or too long.
bool pe_read_name(const PeView& view, uint64_t rva, std::string& name)
{
    uint64_t offset = 0;
    if (!pe_rva_offset(view, rva, offset) || offset >= view.file_size)
        return false;
    char buffer[PE_NAME_MAX];
    // The length of a name is not known beforehand, so a full buffer is asked for, or less near
    // the end of the file. A short read is fine here as long as the NUL is among the bytes got.
    // The longest name that passes has 1023 characters.
    size_t want = (size_t)std::min<uint64_t>(sizeof buffer, view.file_size - offset);
    size_t got = view.read(offset, (uint8_t*)buffer, want);
    const char* end = (const char*)memchr(buffer, 0, got);
    if (end == nullptr || end == buffer)
        return false;
    name.assign(buffer, (size_t)(end - buffer));
    return true;
}

// Each name once: a table may hold 65535 of them, so the names met are
// kept in a hash set rather than searched for in the list.
void pe_add_import(PeModule& module, std::unordered_set<std::string>& seen, const std::string& name)
{
    // The set is shared by the import and the delay-import pass, so a DLL found in both is listed
    // once, at its first place. Names are compared byte for byte: a different case makes a
    // different name.
    if (seen.insert(name).second)
        module.imports.push_back(name);
}

uint32_t pe_directory_rva(const uint8_t* directories, uint32_t rva_count, uint32_t index)
{
    // An entry is 8 bytes, the RVA and then the size, and the size is not used. A directory the
    // header does not have gives 0, which the table readers take as "no table".
    return index < rva_count ? le_read32(directories + 8 * index) : 0;
}

// The functions taken from the DLL of this name so far; index keeps where
// each name's are, so that a table of many DLLs is read in linear time.
PeImportedDll& pe_imported_dll(PeModule& module, std::unordered_map<std::string, size_t>& index,
                               const std::string& name)
{
    // The list's present size is the index a new name will get, so the push_back below must follow
    // at once for the map to hold. Two descriptors of one DLL end up in the same entry. The
    // reference returned is good until the next new name, since push_back may move the list.
    auto found = index.emplace(name, module.import_functions.size());
    if (found.second)
        module.import_functions.push_back({name, {}});
    return module.import_functions[found.first->second];
}

// The functions of one import descriptor's lookup table (its address table
// where a linker left the lookup table out).
std::string pe_read_import_functions(const PeView& view, const uint8_t* descriptor, PeImportedDll& dll)
{
    uint32_t table = le_read32(descriptor + IMPORT_LOOKUP_TABLE);
    if (table == 0)
        table = le_read32(descriptor + IMPORT_ADDRESS_TABLE);
    // A descriptor with neither table skips the loop and adds no functions, which is not an error.
    for (uint32_t i = 0; table != 0; i++) {
        if (i == PE_TABLE_MAX)
            return "has an import lookup table without an end";
        uint8_t e[8];
        size_t width = view.pe32 ? 4 : 8;
        if (!pe_read_rva(view, (uint64_t)table + width * i, e, width))
            return "has an import lookup table outside its sections";
        uint64_t entry = view.pe32 ? le_read32(e) : le_read64(e);
        // A zero entry ends the table, whichever width the entries have.
        if (entry == 0)
            break;
        PeImportedFunction function;
        if ((entry & (view.pe32 ? IMPORT_BY_ORDINAL_PE32 : IMPORT_BY_ORDINAL)) != 0) {
            function.by_ordinal = true;
            // The ordinal is the low 16 bits: 0x8000000000000010 in PE32+ and 0x80000010 in PE32
            // both give 16.
            function.ordinal = (uint16_t)entry;
        } else if (!pe_read_name(view, (entry & IMPORT_NAME_RVA_MASK) + IMPORT_HINT_SIZE, function.name)) {
            return "has an imported function whose name cannot be read";
        }
        dll.functions.push_back(std::move(function));
    }
    return std::string();
}

std::string pe_read_imports(const PeView& view, uint32_t rva, PeModule& module, std::unordered_set<std::string>& seen)
{
    std::unordered_map<std::string, size_t> index;
    for (uint32_t i = 0; rva != 0; i++) {
        if (i == PE_TABLE_MAX)
            return "has an import table without an end";
        uint8_t d[IMPORT_SIZE];
        if (!pe_read_rva(view, (uint64_t)rva + (uint64_t)i * IMPORT_SIZE, d, sizeof d))
            return "has an import table outside its sections";
        uint32_t name_rva = le_read32(d + IMPORT_NAME);
        // A descriptor without a name ends the table; its other fields are not looked at.
        if (name_rva == 0)
            return std::string();
        std::string name;
        if (!pe_read_name(view, name_rva, name))
            return "has an import whose DLL name cannot be read";
        // Entered before the functions are read, so the module already lists this DLL when its
        // lookup table turns out to be damaged.
        pe_add_import(module, seen, name);
        std::string problem = pe_read_import_functions(view, d, pe_imported_dll(module, index, name));
        if (!problem.empty())
            return problem;
    }
    return std::string();
}

// Records the DLL names alone: functions of delayed imports do not appear in import_functions.
std::string pe_read_delay_imports(const PeView& view, uint32_t rva, PeModule& module,
                                  std::unordered_set<std::string>& seen)
{
    for (uint32_t i = 0; rva != 0; i++) {
        if (i == PE_TABLE_MAX)
            return "has a delay-import table without an end";
        uint8_t d[DELAY_SIZE];
        if (!pe_read_rva(view, (uint64_t)rva + (uint64_t)i * DELAY_SIZE, d, sizeof d))
            return "has a delay-import table outside its sections";
        uint64_t name_ref = le_read32(d + DELAY_NAME);
        if (name_ref == 0)
            return std::string();
        // Turns a virtual address into an RVA: with image base 0x400000, 0x403010 becomes 0x3010.
        // Subtracting the smaller of the two stops an address below the base at 0 instead of
        // letting it wrap.
        if ((le_read32(d + DELAY_ATTRIBUTES) & DELAY_RVA_BASED) == 0)
            name_ref -= std::min(name_ref, view.image_base);
        std::string name;
        if (!pe_read_name(view, name_ref, name))
            return "has a delayed import whose DLL name cannot be read";
        pe_add_import(module, seen, name);
    }
    return std::string();
}

std::string pe_read_exports(const PeView& view, uint32_t rva, PeModule& module)
{
    if (rva == 0)
        return std::string();
    uint8_t d[EXPORT_SIZE];
    if (!pe_read_rva(view, rva, d, sizeof d))
        return "has an export table outside its sections";
    uint32_t count = le_read32(d + EXPORT_NAME_COUNT);
    uint32_t names = le_read32(d + EXPORT_NAMES);
    // Both counts are checked before anything is allocated or looped over, which keeps the address
    // table below at 256 KiB or less.
    if (count > PE_TABLE_MAX)
        return "has an export table of more than " + std::to_string(PE_TABLE_MAX) + " names";
    uint32_t address_count = le_read32(d + EXPORT_ADDRESS_COUNT);
    if (address_count > PE_TABLE_MAX)
        return "has an export table of more than " + std::to_string(PE_TABLE_MAX) + " addresses";
    std::vector<uint8_t> addresses(4ull * address_count);
    // An image may have no addresses at all, and then the table's RVA need not point anywhere, so
    // it is not resolved.
    if (address_count > 0 && !pe_read_rva(view, le_read32(d + EXPORT_ADDRESSES), addresses.data(), addresses.size()))
        return "has an export address table outside its sections";
    module.export_ordinal_base = le_read32(d + EXPORT_ORDINAL_BASE);
    // Zero entries are kept too, because the position in the list is the ordinal less the base;
    // pe_exports_function relies on that.
    for (uint32_t i = 0; i < address_count; i++)
        module.export_addresses.push_back(le_read32(&addresses[4ull * i]));
    for (uint32_t i = 0; i < count; i++) {
        uint8_t p[4];
        std::string name;
        if (!pe_read_rva(view, (uint64_t)names + 4ull * i, p, 4) || !pe_read_name(view, le_read32(p), name))
            return "has an export name that cannot be read";
        module.exports.push_back(name);
    }
    return std::string();
}

// Extends h to the first min(end, file_size, PE_HEADER_LIMIT) bytes.
size_t pe_read_more(const PeReadFn& read, uint64_t file_size, uint64_t end, std::vector<uint8_t>& h)
{
    // May move h's storage, so pointers into h must be taken after the last call.
    size_t want = (size_t)std::min<uint64_t>(std::min<uint64_t>(end, file_size), PE_HEADER_LIMIT);
    size_t have = h.size();
    if (want <= have)
        return have;
    h.resize(want);
    size_t got = read(have, h.data() + have, want - have);
    // Cuts off what a short read did not deliver, so the size returned counts real bytes and
    // callers can check offsets against it.
    h.resize(have + got);
    return h.size();
}

// The directories pe_read_module reads, by their RVAs.
struct PeTables {
    uint32_t exports = 0;
    uint32_t imports = 0;
    uint32_t delay_imports = 0;
};

// Reads the headers into module and view; tables_readable is false for an
// image whose tables are not read (neither PE32+ x86-64 nor PE32 x86).
std::string pe_read_view(const PeReadFn& read, uint64_t file_size, PeModule& module, PeView& view, PeTables& tables,
                         bool& tables_readable)
{
    tables_readable = false;
    // Clears what an earlier read left, so even a failed call leaves nothing of another image in
    // module.
    module = PeModule();
    // A first page holds the headers of nearly every image; more is read
    // only when they go on, so that a tree of files named *.dll is cheap.
    size_t want = (size_t)std::min<uint64_t>(file_size, PE_FIRST_READ);
    std::vector<uint8_t> h(want);
    if (read(0, h.data(), want) != want || !pe_has_dos_header(h.data(), want))
        return PE_NO_MZ_HEADER;
    uint64_t pe = pe_signature_offset(h.data());
    // The signature may lie beyond the first page. A position past PE_HEADER_LIMIT is not read
    // for; pe_read_headers then gets the bytes at hand.
    if (pe + COFF_END <= PE_HEADER_LIMIT && pe + COFF_END > want)
        want = pe_read_more(read, file_size, pe + COFF_END, h);
    if (pe + COFF_END <= want) {
        // The optional header and the section table follow the COFF header, and their sizes come
        // from two 16-bit fields. An optional header of 224 bytes and 5 sections of 40 bytes need
        // 424 bytes after COFF_END.
        uint64_t end = pe + COFF_END + le_read16(&h[pe + COFF_OPTIONAL_SIZE]) +
                       (uint64_t)le_read16(&h[pe + COFF_SECTION_COUNT]) * PE_SECTION_HEADER_SIZE;
        if (end > want)
            want = pe_read_more(read, file_size, end, h);
    }
    PeHeaders headers;
    std::string problem = pe_read_headers(h.data(), want, headers);
    if (!problem.empty())
        return problem;
    module.machine = headers.machine;
    module.characteristics = headers.characteristics;
    uint32_t section_count = headers.section_count;
    uint64_t optional_size = headers.optional_size;
    uint64_t opt = headers.optional_offset;
    if (opt + 2 > want || opt + optional_size > want)
        return "has headers that run past the file";
    module.magic = headers.magic;
    // Magic and machine must agree. Another pairing is no error: the caller gets an empty problem,
    // the machine, magic and characteristics, and tables_readable still false.
    view.pe32 = module.magic == PE_MAGIC_PE32 && module.machine == PE_MACHINE_I386;
    if (!view.pe32 && (module.magic != PE_MAGIC_PE32_PLUS || module.machine != PE_MACHINE_AMD64))
        return std::string();
    uint32_t directories = view.pe32 ? OPT32_DATA_DIRECTORIES : (uint32_t)OPT_DATA_DIRECTORIES;
    if (optional_size < directories)
        return view.pe32 ? "has an optional header too short for PE32" : "has an optional header too short for PE32+";
    const uint8_t* o = &h[opt];
    view.image_base = view.pe32 ? le_read32(o + OPT32_IMAGE_BASE) : le_read64(o + OPT_IMAGE_BASE);
    view.size_of_headers = le_read32(o + OPT_SIZE_OF_HEADERS);
    // The count in the file is capped by what the optional header has room for: 224 bytes in PE32
    // leave (224 - 96) / 8 = 16 entries, whatever larger number is stated.
    uint32_t rva_count = std::min<uint64_t>(le_read32(o + (view.pe32 ? OPT32_RVA_COUNT : (uint32_t)OPT_RVA_COUNT)),
                                            (optional_size - directories) / 8);
    uint64_t table = headers.section_table_offset;
    if (section_count > PE_SECTIONS_MAX || pe_section_table_end(headers) > want)
        return "has a section table past its headers";
    for (uint32_t i = 0; i < section_count; i++)
        view.sections.push_back(pe_read_section(&h[table + (uint64_t)i * PE_SECTION_HEADER_SIZE]));
    tables.exports = pe_directory_rva(o + directories, rva_count, DIRECTORY_EXPORT);
    tables.imports = pe_directory_rva(o + directories, rva_count, DIRECTORY_IMPORT);
    tables.delay_imports = pe_directory_rva(o + directories, rva_count, DIRECTORY_DELAY_IMPORT);
    tables_readable = true;
    return std::string();
}

std::string pe_read_tables(const PeReadFn& read, uint64_t file_size, PeModule& module, bool with_exports)
{
    PeView view{read, file_size};
    PeTables tables;
    bool readable = false;
    std::string problem = pe_read_view(read, file_size, module, view, tables, readable);
    // An image of another kind ends here with an empty problem and empty lists, so callers tell it
    // apart by machine and magic.
    if (!problem.empty() || !readable)
        return problem;
    std::unordered_set<std::string> seen;
    if (with_exports)
        problem = pe_read_exports(view, tables.exports, module);
    // The first problem stops the reading and is returned; what was read up to then stays in
    // module.
    if (problem.empty())
        problem = pe_read_imports(view, tables.imports, module, seen);
    if (problem.empty())
        problem = pe_read_delay_imports(view, tables.delay_imports, module, seen);
    return problem;
}

}  // namespace

std::string pe_read_module(const PeReadFn& read, uint64_t file_size, PeModule& module)
{
    return pe_read_tables(read, file_size, module, true);
}

// Leaves the export lists empty, so pe_exports_function answers false for whatever it is asked
// about such a module.
std::string pe_read_imports_only(const PeReadFn& read, uint64_t file_size, PeModule& module)
{
    return pe_read_tables(read, file_size, module, false);
}

// Works on header bytes already in memory and returns the file ranges around the import and
// delay-import tables. headers must hold at least the first page, or the whole file if that is
// smaller, because pe_read_view fails on a short first read and the result is then empty.
std::vector<PeRange> pe_import_ranges(const uint8_t* headers, size_t size, uint64_t file_size)
{
    std::vector<PeRange> ranges;
    PeReadFn read = [&](uint64_t offset, uint8_t* buffer, size_t want) -> size_t {
        if (offset >= size)
            return 0;
        size_t n = (size_t)std::min<uint64_t>(want, size - offset);
        memcpy(buffer, headers + offset, n);
        return n;
    };
    PeModule module;
    PeView view{read, file_size};
    PeTables tables;
    bool readable = false;
    if (!pe_read_view(read, file_size, module, view, tables, readable).empty() || !readable)
        return ranges;
    for (uint32_t rva : {tables.imports, tables.delay_imports}) {
        uint64_t offset = 0;
        if (rva == 0 || !pe_rva_offset(view, rva, offset))
            continue;
        for (const PeSection& s : view.sections) {
            uint64_t start = s.raw_offset, end = (uint64_t)s.raw_offset + s.raw_size;
            if (offset < start || offset >= end)
                continue;
            // Takes up to PE_IMPORT_WINDOW bytes on either side of the table's start, clipped to
            // the section's raw data and the end of the file. The inner min keeps the subtraction
            // from going below zero. Tables that lie close together give overlapping ranges, which
            // are not merged.
            start = std::max(start, offset - std::min<uint64_t>(offset, PE_IMPORT_WINDOW));
            end = std::min(std::min(end, offset + PE_IMPORT_WINDOW), file_size);
            if (start < end)
                ranges.push_back({start, end - start});
            break;
        }
    }
    return ranges;
}

PeReadFn pe_memory_reader(const std::vector<uint8_t>& bytes)
{
    // Captures the vector by reference, so bytes must outlive the reader and is not copied.
    return [&bytes](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        if (offset >= bytes.size())
            return 0;
        size_t n = (size_t)std::min<uint64_t>(size, bytes.size() - offset);
        memcpy(buffer, bytes.data() + offset, n);
        return n;
    };
}

bool pe_exports_function(const PeModule& module, const PeImportedFunction& function)
{
    if (!function.by_ordinal)
        return std::find(module.exports.begin(), module.exports.end(), function.name) != module.exports.end();
    // With base 5, ordinal 7 is entry 2. An ordinal below the base would wrap to a huge index, so
    // the return tests for that as well. An address of 0 marks an unused ordinal, which counts as
    // not exported.
    uint64_t index = (uint64_t)function.ordinal - module.export_ordinal_base;
    return function.ordinal >= module.export_ordinal_base && index < module.export_addresses.size() &&
           module.export_addresses[(size_t)index] != 0;
}
