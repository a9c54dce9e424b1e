// The record a cache directory carries of what was unpacked into it (the
// payload's key, each entry's name and size) and the check of a listing of
// the directory against it. Portable: names are UTF-16 code units in
// uint16_t, whatever the width of wchar_t.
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
    bool failed; // an allocation failed: the record is unusable
};

void cache_record_start(CacheRecordWriter* writer, const char key[PAYLOAD_KEY_LENGTH + 1]);
void cache_record_add(CacheRecordWriter* writer, const uint16_t* name, size_t units, uint64_t size);
// Puts the count in place; false when the record could not be made whole.
bool cache_record_finish(CacheRecordWriter* writer);
void cache_record_free(CacheRecordWriter* writer);

// A record read back, with every file and every directory above one ready
// for lookup. Opaque.
struct CacheTree;

// Null when data is no well-formed record of key (another version, a
// damaged or cut record) or memory is short.
CacheTree* cache_tree_parse(const unsigned char* data, size_t size, const char key[PAYLOAD_KEY_LENGTH + 1]);
// One item of the listing: its path below the cache directory ("\"
// between levels), whether it is a directory, and a file's size. False
// when the record has no such item, has it as the other kind or with
// another size, or it was listed already.
bool cache_tree_visit(CacheTree* tree, const uint16_t* path, size_t units, bool directory, uint64_t size);
// True when every item of the record has been listed.
bool cache_tree_complete(const CacheTree* tree);
void cache_tree_free(CacheTree* tree);
