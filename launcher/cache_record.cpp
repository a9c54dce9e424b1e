// The cache record's format and the listing's check against it.
// Layout, little-endian: "MOLBERCR", a 32-bit version, the 16 key
// characters, a 16-bit count of the product's units and the units, a
// 32-bit entry count, then per entry a 64-bit size, a 16-bit count of name
// units and the units. Version 1, the launcher's before, had no product.
#include "launcher/cache_record.h"

#include <stdlib.h>
#include <string.h>

static const char RECORD_MAGIC[8] = {'M', 'O', 'L', 'B', 'E', 'R', 'C', 'R'};
enum {
    RECORD_VERSION = 2,
    RECORD_VERSION_WITHOUT_PRODUCT = 1,
    RECORD_KEY_OFFSET = 8 + 4,
    RECORD_PRODUCT_OFFSET = RECORD_KEY_OFFSET + PAYLOAD_KEY_LENGTH,
    RECORD_ENTRY_FIXED = 8 + 2,
    RECORD_NAME_MAX_UNITS = 0xFFFF,
};

static void put_le(unsigned char* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++, value >>= 8)
        p[i] = (unsigned char)value;
}

static uint64_t get_le(const unsigned char* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

static unsigned char* writer_room(CacheRecordWriter* writer, size_t bytes)
{
    if (writer->failed)
        return nullptr;
    if (writer->capacity - writer->size < bytes) {
        size_t capacity = writer->capacity == 0 ? 65536 : writer->capacity;
        while (capacity - writer->size < bytes)
            capacity *= 2;
        unsigned char* grown = (unsigned char*)realloc(writer->data, capacity);
        if (grown == nullptr) {
            writer->failed = true;
            return nullptr;
        }
        writer->data = grown;
        writer->capacity = capacity;
    }
    unsigned char* room = writer->data + writer->size;
    writer->size += bytes;
    return room;
}

void cache_record_start(CacheRecordWriter* writer, const char key[PAYLOAD_KEY_LENGTH + 1], const uint16_t* product,
                        size_t product_units)
{
    *writer = CacheRecordWriter{};
    if (product_units > CACHE_RECORD_PRODUCT_MAX_UNITS) {
        writer->failed = true;
        return;
    }
    writer->count_offset = RECORD_PRODUCT_OFFSET + 2 + 2 * product_units;
    unsigned char* header = writer_room(writer, writer->count_offset + 4);
    if (header == nullptr)
        return;
    memcpy(header, RECORD_MAGIC, sizeof RECORD_MAGIC);
    put_le(header + 8, RECORD_VERSION, 4);
    memcpy(header + RECORD_KEY_OFFSET, key, PAYLOAD_KEY_LENGTH);
    put_le(header + RECORD_PRODUCT_OFFSET, product_units, 2);
    for (size_t i = 0; i < product_units; i++)
        put_le(header + RECORD_PRODUCT_OFFSET + 2 + 2 * i, product[i], 2);
    put_le(header + writer->count_offset, 0, 4);
}

void cache_record_add(CacheRecordWriter* writer, const uint16_t* name, size_t units, uint64_t size)
{
    if (units == 0 || units > RECORD_NAME_MAX_UNITS || writer->count == UINT32_MAX) {
        writer->failed = true;
        return;
    }
    unsigned char* entry = writer_room(writer, RECORD_ENTRY_FIXED + 2 * units);
    if (entry == nullptr)
        return;
    put_le(entry, size, 8);
    put_le(entry + 8, units, 2);
    for (size_t i = 0; i < units; i++)
        put_le(entry + RECORD_ENTRY_FIXED + 2 * i, name[i], 2);
    writer->count++;
}

bool cache_record_finish(CacheRecordWriter* writer)
{
    if (writer->failed || writer->data == nullptr)
        return false;
    put_le(writer->data + writer->count_offset, writer->count, 4);
    return true;
}

void cache_record_free(CacheRecordWriter* writer)
{
    free(writer->data);
    *writer = CacheRecordWriter{};
}

// One file of the record, or one directory above a file. A directory's
// name is a prefix of the first file's below it, in the same storage.
struct CacheNode {
    size_t offset;
    size_t units;
    uint64_t size;
    bool directory;
    bool visited;
};

struct CacheTree {
    uint16_t* names;
    CacheNode* nodes;
    size_t node_count;
    size_t node_capacity;
    // Open addressing: node index + 1, 0 for a free slot.
    size_t* slots;
    size_t slot_mask;
    size_t visited;
};

static size_t hash_units(const uint16_t* units, size_t count)
{
    uint64_t h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < count; i++) {
        h ^= units[i];
        h *= 0x100000001B3ULL;
    }
    return (size_t)(h ^ (h >> 29));
}

static bool same_units(const uint16_t* a, size_t a_units, const uint16_t* b, size_t b_units)
{
    return a_units == b_units && memcmp(a, b, a_units * sizeof *a) == 0;
}

// The slot that holds the name, or the free slot where it belongs.
static size_t* find_slot(const CacheTree* tree, const uint16_t* name, size_t units)
{
    size_t i = hash_units(name, units) & tree->slot_mask;
    for (;; i = (i + 1) & tree->slot_mask) {
        size_t* slot = &tree->slots[i];
        if (*slot == 0)
            return slot;
        const CacheNode* node = &tree->nodes[*slot - 1];
        if (same_units(tree->names + node->offset, node->units, name, units))
            return slot;
    }
}

// False when the name is there already: as a file twice, or as a file and
// a directory.
static bool insert_node(CacheTree* tree, size_t offset, size_t units, bool directory, uint64_t size)
{
    size_t* slot = find_slot(tree, tree->names + offset, units);
    if (*slot != 0) {
        const CacheNode* existing = &tree->nodes[*slot - 1];
        return directory && existing->directory;
    }
    if (tree->node_count == tree->node_capacity)
        return false;
    tree->nodes[tree->node_count] = CacheNode{offset, units, size, directory, false};
    *slot = ++tree->node_count;
    return true;
}

// Every level non-empty; each directory above the file goes in as well.
static bool insert_file(CacheTree* tree, size_t offset, size_t units, uint64_t size)
{
    const uint16_t* name = tree->names + offset;
    size_t level_start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && name[i] != '\\')
            continue;
        if (i == level_start)
            return false;
        if (i < units && !insert_node(tree, offset, i, true, 0))
            return false;
        level_start = i + 1;
    }
    return insert_node(tree, offset, units, false, size);
}

void cache_tree_free(CacheTree* tree)
{
    if (tree == nullptr)
        return;
    free(tree->names);
    free(tree->nodes);
    free(tree->slots);
    free(tree);
}

static bool is_key_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool cache_record_read_header(const unsigned char* data, size_t size, CacheRecordHeader* header)
{
    if (size < RECORD_PRODUCT_OFFSET || memcmp(data, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0)
        return false;
    uint32_t version = (uint32_t)get_le(data + 8, 4);
    if (version != RECORD_VERSION && version != RECORD_VERSION_WITHOUT_PRODUCT)
        return false;
    for (size_t i = 0; i < PAYLOAD_KEY_LENGTH; i++) {
        if (!is_key_digit(data[RECORD_KEY_OFFSET + i]))
            return false;
        header->key[i] = (char)data[RECORD_KEY_OFFSET + i];
    }
    header->key[PAYLOAD_KEY_LENGTH] = 0;
    header->version = version;
    header->product = data + RECORD_PRODUCT_OFFSET;
    header->product_units = 0;
    size_t count_offset = RECORD_PRODUCT_OFFSET;
    if (version == RECORD_VERSION) {
        if (size - RECORD_PRODUCT_OFFSET < 2)
            return false;
        header->product_units = (size_t)get_le(data + RECORD_PRODUCT_OFFSET, 2);
        header->product = data + RECORD_PRODUCT_OFFSET + 2;
        if (header->product_units > CACHE_RECORD_PRODUCT_MAX_UNITS)
            return false;
        count_offset += 2 + 2 * header->product_units;
    }
    return size >= count_offset && size - count_offset >= 4;
}

bool cache_record_names_product(const CacheRecordHeader* header, const uint16_t* product, size_t units)
{
    if (header->version != RECORD_VERSION || header->product_units != units)
        return false;
    for (size_t i = 0; i < units; i++) {
        if (get_le(header->product + 2 * i, 2) != product[i])
            return false;
    }
    return true;
}

// The header of this version for key; *entries is where the entries begin.
static bool header_matches(const unsigned char* data, size_t size, const char* key, uint32_t* count,
                           size_t* entries)
{
    CacheRecordHeader header;
    if (!cache_record_read_header(data, size, &header) || header.version != RECORD_VERSION ||
        memcmp(header.key, key, PAYLOAD_KEY_LENGTH) != 0)
        return false;
    size_t count_offset = (size_t)(header.product - data) + 2 * header.product_units;
    *count = (uint32_t)get_le(data + count_offset, 4);
    *entries = count_offset + 4;
    return true;
}

// Sizes the arrays from the data: no more units than bytes, and at most one
// directory per name unit besides each file.
static bool allocate_tree(CacheTree* tree, size_t size, uint32_t count)
{
    size_t name_units = size / 2;
    tree->node_capacity = (size_t)count + name_units;
    size_t slots = 16;
    while (slots < 2 * tree->node_capacity)
        slots *= 2;
    tree->slot_mask = slots - 1;
    tree->names = (uint16_t*)malloc(name_units * sizeof(uint16_t) + 1);
    tree->nodes = (CacheNode*)malloc(tree->node_capacity * sizeof(CacheNode) + 1);
    tree->slots = (size_t*)calloc(slots, sizeof(size_t));
    return tree->names != nullptr && tree->nodes != nullptr && tree->slots != nullptr;
}

static bool read_entries(CacheTree* tree, const unsigned char* data, size_t size, size_t at, uint32_t count)
{
    size_t stored = 0;
    for (uint32_t e = 0; e < count; e++) {
        if (size - at < RECORD_ENTRY_FIXED)
            return false;
        uint64_t file_size = get_le(data + at, 8);
        size_t units = (size_t)get_le(data + at + 8, 2);
        at += RECORD_ENTRY_FIXED;
        if ((size - at) / 2 < units)
            return false;
        for (size_t i = 0; i < units; i++)
            tree->names[stored + i] = (uint16_t)get_le(data + at + 2 * i, 2);
        at += 2 * units;
        if (!insert_file(tree, stored, units, file_size))
            return false;
        stored += units;
    }
    // Nothing may follow the last entry: a record cut or padded is not ours.
    return at == size;
}

CacheTree* cache_tree_parse(const unsigned char* data, size_t size, const char key[PAYLOAD_KEY_LENGTH + 1])
{
    uint32_t count = 0;
    size_t entries = 0;
    if (!header_matches(data, size, key, &count, &entries) || count == 0 ||
        count > (size - entries) / (RECORD_ENTRY_FIXED + 2))
        return nullptr;
    CacheTree* tree = (CacheTree*)calloc(1, sizeof(CacheTree));
    if (tree == nullptr)
        return nullptr;
    if (!allocate_tree(tree, size, count) || !read_entries(tree, data, size, entries, count)) {
        cache_tree_free(tree);
        return nullptr;
    }
    return tree;
}

bool cache_tree_visit(CacheTree* tree, const uint16_t* path, size_t units, bool directory, uint64_t size)
{
    size_t* slot = find_slot(tree, path, units);
    if (*slot == 0)
        return false;
    CacheNode* node = &tree->nodes[*slot - 1];
    if (node->visited || node->directory != directory || (!directory && node->size != size))
        return false;
    node->visited = true;
    tree->visited++;
    return true;
}

bool cache_tree_complete(const CacheTree* tree)
{
    return tree->visited == tree->node_count;
}
