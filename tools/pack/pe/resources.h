// The PE resource tree: read from an image's resource section and written
// anew as a section of its own. Portable and working on bytes only; the
// bytes read may come from any file, so every offset is checked.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A type, name or language key: a string when text is not empty, else id.
struct ResKey {
    uint16_t id = 0;
    std::u16string text;
};
bool operator==(const ResKey& a, const ResKey& b);
// The tree's own order: strings (by code unit) before ids (ascending).
bool operator<(const ResKey& a, const ResKey& b);

struct ResEntry {
    ResKey type;
    ResKey name;
    uint16_t language = 0;
    uint32_t codepage = 0;
    std::vector<uint8_t> data;
};

// Resource types the packer touches.
enum : uint16_t {
    RES_TYPE_ICON = 3,
    RES_TYPE_RCDATA = 10,
    RES_TYPE_GROUP_ICON = 14,
    RES_TYPE_VERSION = 16,
    RES_TYPE_MANIFEST = 24,
};

// Bounds on what a tree may hold, so that a hostile file cannot make the
// reader loop or allocate without end (subdirectories may be shared).
#define RES_MAX_ENTRIES 4096u
#define RES_MAX_DATA_BYTES (64u << 20)
// Each entry holds its keys' text: a name is an identifier, and longer
// ones shared by every entry would multiply out.
#define RES_MAX_NAME_UNITS 256u

// Where an image's resource directory lies: the section that holds it,
// whose raw bytes start at file offset section_offset.
struct ResPlace {
    bool present = false;
    uint32_t directory_rva = 0;
    uint32_t section_rva = 0;
    uint32_t section_offset = 0;
    uint32_t section_size = 0;  // the raw bytes that are also mapped
};

// Finds the resource directory of a PE32 or PE32+ image from prefix, its
// first min(file_size, PE_HEADER_LIMIT) bytes. An image without resources
// gives present = false. Returns why the headers cannot be read, or "".
std::string res_find(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, ResPlace& place);

// Reads the three-level tree (type, name, language) from section, the
// section_size bytes that map at section_rva, with the root at
// directory_rva. Every data entry must lie inside the section. Entries come
// in the order the tables list them. Returns why the tree is refused, or "".
std::string res_read(const uint8_t* section, size_t section_size, uint32_t section_rva, uint32_t directory_rva,
                     std::vector<ResEntry>& entries);

// The tree as a section's bytes that map at section_rva, its root at the
// start: directory tables, name strings, data entries, then the data, each
// item 8-byte aligned. Entries may come in any order; the same entries give
// the same bytes. With placed, where each entry's data starts in bytes, in
// the order entries gives them. Returns why it cannot be written (a key
// twice), or "".
std::string res_write(const std::vector<ResEntry>& entries, uint32_t section_rva, std::vector<uint8_t>& bytes,
                      std::vector<size_t>* placed = nullptr);

// The entries of one type, or the first entry of a type and name.
std::vector<const ResEntry*> res_of_type(const std::vector<ResEntry>& entries, uint16_t type);
const ResEntry* res_find_entry(const std::vector<ResEntry>& entries, const ResKey& type, const ResKey& name);
void res_remove_type(std::vector<ResEntry>& entries, uint16_t type);
// Every entry of type and name (in any language) goes; bytes, unless they
// are empty, take their place as one entry of language 0.
void res_set(std::vector<ResEntry>& entries, const ResKey& type, const ResKey& name, const std::vector<uint8_t>& bytes);
ResKey res_id(uint16_t id);
ResKey res_name(const std::u16string& text);
