// Fuzz target: the cache record's parser, its header's reader (the proof
// that a sweep and the collection of old versions ask for), the items and
// paths its quick check reads, and the listing's check against it. The record is read from a directory the user's own processes can
// write, so every byte of it may be anything.
//
// Input: a 16-bit LE record length, the record (its key must be
// "0123456789abcdef" to get past the header), then listing items: one
// flag byte (bit 0: a directory), a 16-bit LE count of units, the UTF-16LE
// units, a 64-bit LE size.
#include "launcher/cache_record.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

static const char FUZZ_KEY[] = "0123456789abcdef";
static const uint16_t FUZZ_PRODUCT[] = {'t', 'o', 'o', 'l'};

static uint64_t fuzz_le(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t record_size = (size_t)fuzz_le(data, 2);
    if (record_size > size - 2)
        record_size = size - 2;
    // A copy of its own, so that a read past the record is seen as one.
    std::vector<unsigned char> record(data + 2, data + 2 + record_size);
    CacheRecordHeader header;
    if (cache_record_read_header(record.data(), record.size(), &header))
        cache_record_names_product(&header, FUZZ_PRODUCT, sizeof FUZZ_PRODUCT / sizeof FUZZ_PRODUCT[0]);
    CacheTree* tree = cache_tree_parse(record.data(), record.size(), FUZZ_KEY);
    if (tree == nullptr)
        return 0;
    // Every item's path, in a buffer of its size and in one a unit short.
    for (size_t i = 0; i < cache_tree_items(tree); i++) {
        CacheTreeItem item = cache_tree_item(tree, i);
        if (item.directory && item.size != 0)
            abort();
        // The record is at most 64 KB here: no path is longer.
        std::vector<uint16_t> path(0x10000);
        size_t units = cache_tree_item_path(tree, i, path.data(), path.size());
        if (units == 0 || cache_tree_item_path(tree, i, path.data(), units) != 0 ||
            cache_tree_item_path(tree, i, path.data(), units + 1) != units)
            abort();
    }
    size_t at = 2 + record_size;
    while (size - at >= 3) {
        bool directory = data[at] & 1;
        size_t units = (size_t)fuzz_le(data + at + 1, 2);
        at += 3;
        if ((size - at) / 2 < units || size - at - 2 * units < 8)
            break;
        std::vector<uint16_t> path(units);
        for (size_t i = 0; i < units; i++)
            path[i] = (uint16_t)fuzz_le(data + at + 2 * i, 2);
        at += 2 * units;
        uint64_t file_size = fuzz_le(data + at, 8);
        at += 8;
        cache_tree_visit(tree, path.data(), units, directory, file_size);
    }
    cache_tree_complete(tree);
    cache_tree_free(tree);
    return 0;
}
