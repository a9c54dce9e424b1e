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

// One file of the record, or one directory above a file, known by its
// parent and its own level's name: every path is found level by level, so
// no name is hashed or compared more than once per use, however deep.
struct CacheNode {
    size_t offset; // the level's units in names
    uint64_t size;
    uint32_t parent; // node index + 1; 0 for the top
    uint32_t hash;
    uint16_t units;
    bool directory;
    bool visited;
};

struct CacheTree {
    uint16_t* names;
    CacheNode* nodes;
    size_t node_count;
    size_t node_capacity;
    // Open addressing, kept at most half full: node index + 1, 0 for a
    // free slot.
    uint32_t* slots;
    size_t slot_mask;
    size_t visited;
};

static uint32_t hash_level(uint32_t parent, const uint16_t* units, size_t count)
{
    uint64_t h = 0xCBF29CE484222325ULL ^ parent;
    h *= 0x100000001B3ULL;
    for (size_t i = 0; i < count; i++) {
        h ^= units[i];
        h *= 0x100000001B3ULL;
    }
    return (uint32_t)(h ^ (h >> 32));
}

// The slot that holds the level below parent, or the free slot where it
// belongs.
static uint32_t* find_slot(const CacheTree* tree, uint32_t parent, const uint16_t* name, size_t units, uint32_t hash)
{
    for (size_t i = hash & tree->slot_mask;; i = (i + 1) & tree->slot_mask) {
        uint32_t* slot = &tree->slots[i];
        if (*slot == 0)
            return slot;
        const CacheNode* node = &tree->nodes[*slot - 1];
        if (node->hash == hash && node->parent == parent && node->units == units &&
            memcmp(tree->names + node->offset, name, units * sizeof *name) == 0)
            return slot;
    }
}

// Room for one more node, the table kept at most half full; both double,
// so the whole parse stays linear.
static bool reserve_node(CacheTree* tree)
{
    if (tree->node_count == UINT32_MAX - 1)
        return false;
    if (tree->node_count == tree->node_capacity) {
        size_t capacity = tree->node_capacity * 2;
        CacheNode* grown = (CacheNode*)realloc(tree->nodes, capacity * sizeof(CacheNode));
        if (grown == nullptr)
            return false;
        tree->nodes = grown;
        tree->node_capacity = capacity;
    }
    if (2 * (tree->node_count + 1) <= tree->slot_mask + 1)
        return true;
    size_t slot_count = 2 * (tree->slot_mask + 1);
    uint32_t* slots = (uint32_t*)calloc(slot_count, sizeof(uint32_t));
    if (slots == nullptr)
        return false;
    free(tree->slots);
    tree->slots = slots;
    tree->slot_mask = slot_count - 1;
    for (size_t n = 0; n < tree->node_count; n++) {
        size_t i = tree->nodes[n].hash & tree->slot_mask;
        while (slots[i] != 0)
            i = (i + 1) & tree->slot_mask;
        slots[i] = (uint32_t)(n + 1);
    }
    return true;
}

// The node of the level below parent, added when new; 0 when the name is
// there already as the other kind, or as a file twice.
static uint32_t insert_level(CacheTree* tree, uint32_t parent, size_t offset, size_t units, bool directory,
                             uint64_t size)
{
    const uint16_t* name = tree->names + offset;
    uint32_t hash = hash_level(parent, name, units);
    uint32_t* slot = find_slot(tree, parent, name, units, hash);
    if (*slot != 0)
        return directory && tree->nodes[*slot - 1].directory ? *slot : 0;
    if (!reserve_node(tree))
        return 0;
    // The table may have grown: the free slot is found again.
    slot = find_slot(tree, parent, name, units, hash);
    tree->nodes[tree->node_count] = CacheNode{offset, size, parent, hash, (uint16_t)units, directory, false};
    *slot = (uint32_t)++tree->node_count;
    return *slot;
}

// Every level non-empty; each directory above the file goes in as well.
static bool insert_file(CacheTree* tree, size_t offset, size_t units, uint64_t size)
{
    const uint16_t* name = tree->names + offset;
    uint32_t parent = 0;
    size_t level_start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && name[i] != '\\')
            continue;
        if (i == level_start)
            return false;
        bool last = i == units;
        parent = insert_level(tree, parent, offset + level_start, i - level_start, !last, last ? size : 0);
        if (parent == 0)
            return false;
        level_start = i + 1;
    }
    return true;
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

// The names take the record's own room; the nodes and the table start at
// one per file and grow with the directories found.
static bool allocate_tree(CacheTree* tree, size_t size, uint32_t count)
{
    tree->node_capacity = (size_t)count + 16;
    size_t slots = 16;
    while (slots < 2 * tree->node_capacity)
        slots *= 2;
    tree->slot_mask = slots - 1;
    tree->names = (uint16_t*)malloc(size / 2 * sizeof(uint16_t) + 1);
    tree->nodes = (CacheNode*)malloc(tree->node_capacity * sizeof(CacheNode));
    tree->slots = (uint32_t*)calloc(slots, sizeof(uint32_t));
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
    uint32_t node = 0;
    size_t level_start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && path[i] != '\\')
            continue;
        size_t length = i - level_start;
        const uint16_t* level = path + level_start;
        uint32_t* slot = find_slot(tree, node, level, length, hash_level(node, level, length));
        if (*slot == 0 || (i < units && !tree->nodes[*slot - 1].directory))
            return false;
        node = *slot;
        level_start = i + 1;
    }
    CacheNode* found = &tree->nodes[node - 1];
    if (found->visited || found->directory != directory || (!directory && found->size != size))
        return false;
    found->visited = true;
    tree->visited++;
    return true;
}

bool cache_tree_complete(const CacheTree* tree)
{
    return tree->visited == tree->node_count;
}

size_t cache_tree_items(const CacheTree* tree)
{
    return tree->node_count;
}

CacheTreeItem cache_tree_item(const CacheTree* tree, size_t index)
{
    const CacheNode* node = &tree->nodes[index];
    return CacheTreeItem{node->directory, node->directory ? 0 : node->size};
}

// A file's node follows the directories above it, and an entry's nodes go
// in before the next entry's: the first file node is the first entry's.
size_t cache_tree_first_file(const CacheTree* tree, uint16_t* out, size_t capacity)
{
    for (size_t i = 0; i < tree->node_count; i++) {
        if (!tree->nodes[i].directory)
            return cache_tree_item_path(tree, i, out, capacity);
    }
    return 0;
}

size_t cache_tree_item_path(const CacheTree* tree, size_t index, uint16_t* out, size_t capacity)
{
    size_t units = 0;
    for (uint32_t n = (uint32_t)index + 1; n != 0; n = tree->nodes[n - 1].parent)
        units += tree->nodes[n - 1].units + (units != 0);
    if (units + 1 > capacity)
        return 0;
    out[units] = 0;
    size_t end = units;
    for (uint32_t n = (uint32_t)index + 1; n != 0; n = tree->nodes[n - 1].parent) {
        const CacheNode* node = &tree->nodes[n - 1];
        if (end != units)
            out[--end] = '\\';
        end -= node->units;
        memcpy(out + end, tree->names + node->offset, node->units * sizeof *out);
    }
    return units;
}
