// The record a cache directory carries of what was unpacked into it (the
// payload's key, the product that made it, each entry's name and size) and
// the check of a listing of the directory against it. Portable: names are
// UTF-16 code units in uint16_t, whatever the width of wchar_t.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "payload/payload_key.h"

// The record's file at the top of a cache directory.
#define CACHE_RECORD_NAME L".molber-cache"

// The record as it is written, in memory. Grows on the heap.
struct CacheRecordWriter {
    unsigned char* data;
    size_t size;
    size_t capacity;
    uint32_t count;
    size_t count_offset;
    bool failed; // an allocation failed: the record is unusable
};

// The product names the folder its caches share on purpose: the cache's
// place as the packer stored it. At most CACHE_RECORD_PRODUCT_MAX_UNITS
// (a longer one fails the record). Until entries are added, data holds the
// header alone: the record of a population under way.
enum { CACHE_RECORD_PRODUCT_MAX_UNITS = 4095 };
void cache_record_start(CacheRecordWriter* writer, const char key[PAYLOAD_KEY_LENGTH + 1], const uint16_t* product,
                        size_t product_units);
void cache_record_add(CacheRecordWriter* writer, const uint16_t* name, size_t units, uint64_t size);
// Puts the count in place; false when the record could not be made whole.
bool cache_record_finish(CacheRecordWriter* writer);
void cache_record_free(CacheRecordWriter* writer);

// The longest header: what a reader of the header alone needs of a file.
enum { CACHE_RECORD_HEADER_MAX = 8 + 4 + PAYLOAD_KEY_LENGTH + 2 + 2 * CACHE_RECORD_PRODUCT_MAX_UNITS + 4 };

// A record's header, read without its entries: the proof that a launcher
// made the directory that carries it, and which product did.
struct CacheRecordHeader {
    // 2 for this launcher's; 1 for the one before, which names no product.
    uint32_t version;
    char key[PAYLOAD_KEY_LENGTH + 1];
    // The product's units, little-endian in the data; 0 units for version 1.
    const unsigned char* product;
    size_t product_units;
};
// False when data (a record, or only its start) does not begin with a
// well-formed header of either version: magic, a key of 16 hex digits, a
// product within bounds, the entry count's room.
bool cache_record_read_header(const unsigned char* data, size_t size, CacheRecordHeader* header);
// True when the header names this product, unit for unit (a record of
// version 1 names none).
bool cache_record_names_product(const CacheRecordHeader* header, const uint16_t* product, size_t units);

// A record read back, with every file and every directory above one ready
// for lookup. Opaque.
struct CacheTree;

// Null when data is no well-formed record of key (another version, a
// damaged or cut record, a population under way) or memory is short. The
// product is not asked: another product with the same payload has the
// same files.
CacheTree* cache_tree_parse(const unsigned char* data, size_t size, const char key[PAYLOAD_KEY_LENGTH + 1]);
// One item of the listing: its path below the cache directory ("\"
// between levels), whether it is a directory, and a file's size. False
// when the record has no such item, has it as the other kind or with
// another size, or it was listed already.
bool cache_tree_visit(CacheTree* tree, const uint16_t* path, size_t units, bool directory, uint64_t size);
// True when every item of the record has been listed.
bool cache_tree_complete(const CacheTree* tree);

// The record's items below the top, files and directories, each directory
// before everything below it: its kind and a file's size.
struct CacheTreeItem {
    bool directory;
    uint64_t size;
};
size_t cache_tree_items(const CacheTree* tree);
CacheTreeItem cache_tree_item(const CacheTree* tree, size_t index);
// The item's path below the top ("\" between levels), terminated; its
// units, or 0 when it needs more than capacity units with the terminator.
size_t cache_tree_item_path(const CacheTree* tree, size_t index, uint16_t* out, size_t capacity);
// The path of the first file the record names (the payload's first entry,
// which the population recorded first), terminated; its units, or 0 when
// it needs more than capacity units with the terminator.
size_t cache_tree_first_file(const CacheTree* tree, uint16_t* out, size_t capacity);
void cache_tree_free(CacheTree* tree);
