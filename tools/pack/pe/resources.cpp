// The resource tree's reader and writer, on bytes only.
#include "tools/pack/pe/resources.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/image.h"

#include <string.h>

#include <algorithm>

namespace {

// Turns the resource directory of a PE image into a flat list of entries, and lays such a list out
// again as a new section. res_find works from the headers and gives the place of the section;
// res_read takes that section's bytes and recurses from the root table, with one ResReader
// carrying the current path's keys and the running totals. res_write sorts the entries, assigns
// offsets to tables, strings and data, and only then fills the bytes. The helpers at the end
// search or edit the list between reading and writing. Functions that can fail return a reason,
// empty on success.
enum : uint32_t {
    RES_TABLE_SIZE = 16,
    RES_TABLE_NAMED_COUNT = 12,
    RES_TABLE_ID_COUNT = 14,
    RES_ENTRY_SIZE = 8,
    RES_DATA_ENTRY_SIZE = 16,
    RES_HIGH_BIT = 0x80000000u,
    RES_LEVELS = 3,
    // Directory entries visited in all: shared subdirectories are read once
    // per reference, so this bounds the walk whatever the file does.
    RES_MAX_VISITS = 4 * RES_MAX_ENTRIES,
    RES_DIRECTORY_INDEX = 2,
};

// Rounds v up to a multiple of a by integer division: 13 with a = 8 gives 20 / 8 * 8 = 16, while
// 16 stays 16. a must not be zero.
size_t res_align(size_t v, size_t a)
{
    return (v + a - 1) / a * a;
}

struct ResReader {
    const uint8_t* section;
    size_t size;
    uint32_t section_rva;
    // Table and name offsets in the tree count from here, while data entries hold RVAs, which
    // count from section_rva.
    size_t root;  // the root table's offset in the section
    std::vector<ResEntry>* entries;
    uint64_t data_bytes = 0;
    uint32_t visits = 0;
    // The keys on the path from the root to the entry being read, one slot per level; siblings
    // overwrite each other's slot.
    ResKey keys[RES_LEVELS];
};

bool res_inside(const ResReader& r, uint64_t offset, uint64_t count)
{
    // Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow.
    return offset <= r.size && count <= r.size - offset;
}

std::string res_read_key(const ResReader& r, uint32_t field, int level, ResKey& key)
{
    // The slot still holds the previous sibling's key. Text left in it would make a numeric key
    // compare as a string.
    key = ResKey();
    if ((field & RES_HIGH_BIT) == 0) {
        if (field > 0xFFFF)
            return "has a resource id above 65535";
        key.id = (uint16_t)field;
        return std::string();
    }
    if (level == RES_LEVELS - 1)
        return "has a resource language given as a name";
    // With the high bit set, the rest of the field is an offset from the root to a 16-bit length
    // and that many UTF-16 units. A five-unit name takes 2 + 10 bytes, and the length must be
    // inside the section before it can be read.
    uint64_t at = r.root + (field & ~RES_HIGH_BIT);
    if (!res_inside(r, at, 2))
        return "has a resource name outside its section";
    uint32_t length = le_read16(r.section + at);
    if (length == 0 || !res_inside(r, at + 2, 2ull * length))
        return "has a resource name that is empty or runs outside its section";
    if (length > RES_MAX_NAME_UNITS)
        return "has a resource name longer than " + std::to_string(RES_MAX_NAME_UNITS) + " characters";
    for (uint32_t i = 0; i < length; i++)
        key.text += (char16_t)le_read16(r.section + at + 2 + 2 * i);
    return std::string();
}

// Copies one leaf's data into a new entry under the keys now in r.keys, so the three levels above
// must have been read first.
std::string res_read_data(ResReader& r, uint64_t at)
{
    if (!res_inside(r, at, RES_DATA_ENTRY_SIZE))
        return "has a resource data entry outside its section";
    uint32_t rva = le_read32(r.section + at);
    uint32_t size = le_read32(r.section + at + 4);
    // The first test keeps rva - section_rva from wrapping below zero; the difference is the
    // data's offset in the section.
    if (rva < r.section_rva || !res_inside(r, rva - r.section_rva, size))
        return "has resource data outside the resource section";
    // Both limits are tested before the copy is made. data_bytes is 64 bits wide, so adding a
    // 32-bit size cannot wrap, and data shared by several entries counts once per copy.
    if (r.entries->size() >= RES_MAX_ENTRIES || r.data_bytes + size > RES_MAX_DATA_BYTES)
        return "has more resources than the packer takes";
    r.data_bytes += size;
    ResEntry entry;
    entry.type = r.keys[0];
    entry.name = r.keys[1];
    entry.language = r.keys[2].id;
    entry.codepage = le_read32(r.section + at + 8);
    const uint8_t* data = r.section + (rva - r.section_rva);
    entry.data.assign(data, data + size);
    r.entries->push_back(std::move(entry));
    return std::string();
}

// Reads one table and, depth first, what its entries lead to. The first problem found ends the
// whole walk.
std::string res_read_table(ResReader& r, uint64_t at, int level)
{
    if (!res_inside(r, at, RES_TABLE_SIZE))
        return "has a resource table outside its section";
    // The named and id counts are only summed: the high bit of each key field tells which kind it
    // is.
    uint32_t count = (uint32_t)le_read16(r.section + at + RES_TABLE_NAMED_COUNT) +
                     le_read16(r.section + at + RES_TABLE_ID_COUNT);
    if (!res_inside(r, at + RES_TABLE_SIZE, (uint64_t)RES_ENTRY_SIZE * count))
        return "has a resource table whose entries run outside its section";
    for (uint32_t i = 0; i < count; i++) {
        // The counter lives in the reader and is not reset per table, so tables that are empty or
        // referred to many times use up the same allowance.
        if (++r.visits > RES_MAX_VISITS)
            return "has more resources than the packer takes";
        const uint8_t* e = r.section + at + RES_TABLE_SIZE + RES_ENTRY_SIZE * i;
        std::string problem = res_read_key(r, le_read32(e), level, r.keys[level]);
        if (!problem.empty())
            return problem;
        uint32_t offset = le_read32(e + 4);
        bool is_table = (offset & RES_HIGH_BIT) != 0;
        // Levels 0 and 1 must lead to tables and level 2 to data. This also stops the recursion at
        // three levels when a table refers back to itself or to the root.
        if (is_table != (level < (int)RES_LEVELS - 1))
            return "has a resource tree that is not three levels deep";
        uint64_t target = r.root + (offset & ~RES_HIGH_BIT);
        problem = is_table ? res_read_table(r, target, level + 1) : res_read_data(r, target);
        if (!problem.empty())
            return problem;
    }
    return std::string();
}

// For messages only: an id becomes decimal digits, and units outside ASCII become '?', so
// different names can give the same text.
std::string res_key_text(const ResKey& key)
{
    if (key.text.empty())
        return std::to_string(key.id);
    std::string text;
    for (char16_t c : key.text)
        text += c < 0x80 ? (char)c : '?';
    return text;
}

// Orders by type, then name, then language, which puts entries that share a table next to each
// other; res_write's grouping and its duplicate check rely on that.
bool res_entry_less(const ResEntry& a, const ResEntry& b)
{
    if (!(a.type == b.type))
        return a.type < b.type;
    if (!(a.name == b.name))
        return a.name < b.name;
    return a.language < b.language;
}

// One directory table to write: its keys and what each leads to.
struct ResTable {
    std::vector<ResKey> keys;
    // Tables before leaf_tables_start hold indexes into the table list here; the later ones hold
    // indexes into the sorted entries.
    std::vector<size_t> children;  // tables, or leaf indexes at the last level
    size_t offset = 0;
};

}  // namespace

bool operator==(const ResKey& a, const ResKey& b)
{
    // An id counts only when the text is empty, so two equal strings match whatever their ids
    // hold.
    return a.text == b.text && (!a.text.empty() || a.id == b.id);
}

bool operator<(const ResKey& a, const ResKey& b)
{
    if (a.text.empty() != b.text.empty())
        return !a.text.empty();
    if (!a.text.empty())
        return a.text < b.text;
    return a.id < b.id;
}

ResKey res_id(uint16_t id)
{
    ResKey key;
    key.id = id;
    return key;
}

ResKey res_name(const std::u16string& text)
{
    ResKey key;
    key.text = text;
    return key;
}

std::string res_find(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, ResPlace& place)
{
    place = ResPlace();
    // Later bounds tests use prefix_size alone, so it must not exceed the file.
    prefix_size = (size_t)std::min<uint64_t>(prefix_size, file_size);
    PeHeaders h;
    std::string problem = pe_read_headers(prefix, prefix_size, h);
    if (!problem.empty())
        return problem;
    uint32_t section_count = h.section_count;
    uint32_t optional_size = h.optional_size;
    uint64_t opt = h.optional_offset;
    if (opt + optional_size > prefix_size || optional_size < 2)
        return "has an optional header that runs past the end of the file";
    uint32_t directories = h.magic == PE_MAGIC_PE32_PLUS ? (uint32_t)OPT_DATA_DIRECTORIES
                           : h.magic == PE_MAGIC_PE32    ? (uint32_t)OPT32_DATA_DIRECTORIES
                                                         : 0;
    if (directories == 0 || optional_size < directories)
        return "is neither a PE32 nor a PE32+ image";
    // The directory count is the 32-bit field just before the directories. It is capped at 16, the
    // number the format defines, so a larger value does not demand more room. A count of 3 needs
    // 24 bytes after the fixed fields, which covers index 2 read below.
    uint64_t rva_count = le_read32(prefix + opt + directories - 4);
    if (directories + 8 * std::min<uint64_t>(rva_count, 16) > optional_size)
        return "has more data directories than its optional header holds";
    if (rva_count <= RES_DIRECTORY_INDEX)
        return std::string();
    place.directory_rva = le_read32(prefix + opt + directories + 8 * RES_DIRECTORY_INDEX);
    if (place.directory_rva == 0)
        return std::string();
    if (pe_section_table_end(h) > prefix_size)
        return "has a section table that runs past the end of the file";
    for (uint32_t i = 0; i < section_count; i++) {
        PeSection s = pe_read_section(prefix + h.section_table_offset + PE_SECTION_HEADER_SIZE * i);
        uint32_t virtual_size = s.virtual_size;
        uint32_t address = s.virtual_address;
        uint32_t raw_size = s.raw_size;
        uint32_t raw_offset = s.raw_offset;
        // Bytes past the virtual size are not part of the section's contents, and those past the
        // raw size are not in the file. Raw 0x600 with virtual 0x5A4 gives 0x5A4; a virtual size
        // of zero falls back to the raw size.
        uint32_t mapped = virtual_size == 0 ? raw_size : std::min(raw_size, virtual_size);
        // Subtracting after the comparison avoids address + mapped, which could wrap in 32 bits.
        if (place.directory_rva < address || place.directory_rva - address >= mapped)
            continue;
        if ((uint64_t)raw_offset + mapped > file_size)
            return "has a resource section that runs past the end of the file";
        place.present = true;
        place.section_rva = address;
        place.section_offset = raw_offset;
        place.section_size = mapped;
        return std::string();
    }
    return "has a resource directory outside its sections' data";
}

std::string res_read(const uint8_t* section, size_t section_size, uint32_t section_rva, uint32_t directory_rva,
                     std::vector<ResEntry>& entries)
{
    // Entries read before a problem stay in the list, so its contents count only when the returned
    // reason is empty.
    entries.clear();
    if (directory_rva < section_rva || directory_rva - section_rva >= section_size)
        return "has a resource directory outside its section";
    ResReader r{section, section_size, section_rva, directory_rva - section_rva, &entries};
    return res_read_table(r, r.root, 0);
}

std::string res_write(const std::vector<ResEntry>& given, uint32_t section_rva, std::vector<uint8_t>& bytes,
                      std::vector<size_t>* placed)
{
    // Sorting indexes rather than entries keeps the way back to the caller's order, which placed
    // needs.
    std::vector<size_t> order(given.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return res_entry_less(given[a], given[b]); });
    std::vector<ResEntry> entries;
    entries.reserve(given.size());
    for (size_t i : order)
        entries.push_back(given[i]);
    // Sorting has made equal keys neighbours, so comparing each entry with the one before finds
    // every duplicate.
    for (size_t i = 1; i < entries.size(); i++) {
        const ResEntry& a = entries[i - 1];
        const ResEntry& b = entries[i];
        if (a.type == b.type && a.name == b.name && a.language == b.language)
            return "resource " + res_key_text(b.type) + "/" + res_key_text(b.name) + " appears twice";
    }
    // Tables in the order they are written: the root, the types' tables,
    // then the names' tables (one per type and name, holding languages).
    size_t type_count = 0;
    // The types are counted first so that their tables take indexes 1 to type_count, ahead of the
    // language tables appended later. For type/name pairs 3/1, 3/2 and 14/1 that is two types,
    // tables 1 and 2, with language tables 3, 4 and 5.
    for (size_t i = 0; i < entries.size(); i++)
        type_count += i == 0 || !(entries[i].type == entries[i - 1].type) ? 1 : 0;
    std::vector<ResTable> tables(1 + type_count);
    size_t leaf_tables_start = tables.size();
    size_t type_table = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const ResEntry& e = entries[i];
        bool new_type = i == 0 || !(e.type == entries[i - 1].type);
        if (new_type) {
            type_table++;
            tables[0].keys.push_back(e.type);
            tables[0].children.push_back(type_table);
        }
        // new_type matters here: 3/1 and 14/1 share a name but need separate language tables.
        if (new_type || !(e.name == entries[i - 1].name)) {
            tables[type_table].keys.push_back(e.name);
            // The size before emplace_back is the index the new table is about to get.
            tables[type_table].children.push_back(tables.size());
            tables.emplace_back();
        }
        tables.back().keys.push_back(res_id(e.language));
        tables.back().children.push_back(i);
    }

    // For 3/1, 3/2 and 14/1 with one language each, the tables start at 0, 32, 64, 88, 112 and 136
    // and end at 160. With no entries, only an empty 16-byte root remains.
    size_t at = 0;
    for (ResTable& t : tables) {
        t.offset = at;
        at += RES_TABLE_SIZE + RES_ENTRY_SIZE * t.keys.size();
    }
    std::vector<size_t> string_offsets;
    for (size_t t = 0; t < leaf_tables_start; t++) {
        for (const ResKey& key : tables[t].keys) {
            // Ids get a slot too, though they take no space, so that key_index in the filling loop
            // can advance once per key.
            string_offsets.push_back(at);
            if (!key.text.empty())
                at += 2 + 2 * key.text.size();
        }
    }
    at = res_align(at, 8);
    size_t data_entries = at;
    at += RES_DATA_ENTRY_SIZE * entries.size();
    std::vector<size_t> data_offsets;
    for (const ResEntry& e : entries) {
        at = res_align(at, 8);
        data_offsets.push_back(at);
        at += e.data.size();
    }
    // Data entries store section_rva plus an offset in 32 bits; this test keeps that sum and the
    // casts below from losing bits.
    if (at > UINT32_MAX - section_rva)
        return "the resources do not fit in a section";
    if (placed != nullptr) {
        placed->assign(given.size(), 0);
        // order[k] is the caller's index of the k-th sorted entry. If 14/1 is given before 3/1,
        // order is {1, 0} and placed[1] gets the first data offset.
        for (size_t k = 0; k < order.size(); k++)
            (*placed)[order[k]] = data_offsets[k];
    }
    // Zero filling supplies the padding and the header and data entry fields that are not written
    // below.
    bytes.assign(res_align(at, 8), 0);

    size_t key_index = 0;
    for (size_t t = 0; t < tables.size(); t++) {
        const ResTable& table = tables[t];
        uint32_t named = 0;
        // The sort put string keys ahead of ids, as the format wants, so the two counts are enough
        // to describe the split.
        for (const ResKey& key : table.keys)
            named += key.text.empty() ? 0 : 1;
        le_write16(&bytes[0] + table.offset + RES_TABLE_NAMED_COUNT, named);
        le_write16(&bytes[0] + table.offset + RES_TABLE_ID_COUNT, (uint32_t)table.keys.size() - named);
        for (size_t k = 0; k < table.keys.size(); k++) {
            const ResKey& key = table.keys[k];
            size_t e = table.offset + RES_TABLE_SIZE + RES_ENTRY_SIZE * k;
            uint32_t field = key.id;
            // Language keys are always ids and were given no string slots. The tables must be
            // visited here in the order that filled string_offsets.
            if (t < leaf_tables_start) {
                size_t s = string_offsets[key_index++];
                if (!key.text.empty()) {
                    field = RES_HIGH_BIT | (uint32_t)s;
                    le_write16(&bytes[0] + s, (uint32_t)key.text.size());
                    for (size_t c = 0; c < key.text.size(); c++)
                        le_write16(&bytes[0] + s + 2 + 2 * c, key.text[c]);
                }
            }
            le_write32(&bytes[0] + e, field);
            // The high bit marks a subtable, and its absence a data entry. Both offsets count from
            // the root, which is the start of bytes.
            size_t child = table.children[k];
            if (t < leaf_tables_start)
                le_write32(&bytes[0] + e + 4, RES_HIGH_BIT | (uint32_t)tables[child].offset);
            else
                le_write32(&bytes[0] + e + 4, (uint32_t)(data_entries + RES_DATA_ENTRY_SIZE * child));
        }
    }
    for (size_t i = 0; i < entries.size(); i++) {
        size_t d = data_entries + RES_DATA_ENTRY_SIZE * i;
        // This field is an RVA, unlike the offsets in the tables: data at offset 0xD0 of a section
        // mapped at 0x5000 is stored as 0x50D0.
        le_write32(&bytes[0] + d, section_rva + (uint32_t)data_offsets[i]);
        le_write32(&bytes[0] + d + 4, (uint32_t)entries[i].data.size());
        le_write32(&bytes[0] + d + 8, entries[i].codepage);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!entries[i].data.empty())
            memcpy(bytes.data() + data_offsets[i], entries[i].data.data(), entries[i].data.size());
    }
    return std::string();
}

// The pointers lead into entries and last only until that vector is changed or destroyed. Types
// given as strings do not match.
std::vector<const ResEntry*> res_of_type(const std::vector<ResEntry>& entries, uint16_t type)
{
    std::vector<const ResEntry*> found;
    for (const ResEntry& e : entries) {
        if (e.type == res_id(type))
            found.push_back(&e);
    }
    return found;
}

// Language is ignored, so with several languages the first in list order wins; null means there is
// none.
const ResEntry* res_find_entry(const std::vector<ResEntry>& entries, const ResKey& type, const ResKey& name)
{
    for (const ResEntry& e : entries) {
        if (e.type == type && e.name == name)
            return &e;
    }
    return nullptr;
}

void res_remove_type(std::vector<ResEntry>& entries, uint16_t type)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const ResEntry& e) { return e.type == res_id(type); }),
                  entries.end());
}

// type, name and bytes must not refer into entries, because the erase moves or destroys elements
// before they are copied. The new entry goes to the end with codepage 0; res_write sorts anyway.
void res_set(std::vector<ResEntry>& entries, const ResKey& type, const ResKey& name, const std::vector<uint8_t>& bytes)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const ResEntry& e) { return e.type == type && e.name == name; }),
                  entries.end());
    if (bytes.empty())
        return;
    ResEntry entry;
    entry.type = type;
    entry.name = name;
    entry.data = bytes;
    entries.push_back(std::move(entry));
}
