// The proof that a launcher made a directory where no access list can
// show it: the cache record at its top, read relative to the directory's
// handle.
#pragma once
#include "common/molber_windows.h"
#include "launcher/cache_record.h"

// The header of a record and the bytes it points into.
struct RecordProof {
    CacheRecordHeader header;
    unsigned char data[CACHE_RECORD_HEADER_MAX];
};

// True when the directory that handle holds has a plain file of the
// record's name at its top (opened relative to the handle, never through a
// link) that begins with a record's header, of this launcher or the one
// before; *proof then holds it.
bool record_proof_read(HANDLE directory, RecordProof* proof);
