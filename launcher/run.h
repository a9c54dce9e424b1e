// The run description: what this process does, filled once by main.cpp and
// handed by reference to the unpacking, the cache, the launch and the sweep.
// Nothing outside main.cpp's description and dispatch asks which role, entry
// or directory mode a run has; the steps take what the description says.
#pragma once
#include "common/molber_windows.h"
#include "common/wide.h"
#include "image_config/entry_record.h"
#include "payload/payload_format.h"
#include "payload/payload_key.h"

enum RunRole { RUN_ROLE_PARENT, RUN_ROLE_CHILD };
enum RunEntry { RUN_ENTRY_LIBRARY, RUN_ENTRY_PROGRAM };
enum RunDirectoryMode { RUN_DIRECTORY_PER_RUN, RUN_DIRECTORY_CACHED };

// Where the payload reader (payload_reader.h, one per process) stands. It is
// opened once, by the description; only a population that failed half-way
// reads it again from its start, for the per-run directory.
enum RunPayload { RUN_PAYLOAD_AT_START, RUN_PAYLOAD_FIRST_NAME_READ, RUN_PAYLOAD_READ_WHOLE, RUN_PAYLOAD_CLOSED };

// The cached mode's names: the folder of the <key> directories and this
// payload's own.
struct RunCache {
    wchar_t place[WIDE_PATH_CAPACITY];
    wchar_t directory[WIDE_PATH_CAPACITY];
    char key[PAYLOAD_KEY_LENGTH + 1];
    // The key is the one the image stores, not yet compared with the
    // payload's hash: a population compares it first.
    bool key_stored;
    // The product its records name: the place as the packer stored it,
    // the same for the versions that share the folder on purpose.
    const wchar_t* product;
    // This run put the directory in place: the old versions may go.
    bool populated;
    // Once the directory is checked ready: the first file its record names,
    // the payload's first entry (empty when the record names none), so a
    // warm run decodes nothing of the payload.
    wchar_t first_entry[PAYLOAD_NAME_CAPACITY];
};

struct Run {
    RunRole role;
    RunEntry entry;
    // The entry's fixed arguments (a program's), read from the image once.
    const EntryConfig* entry_config;
    RunDirectoryMode mode;
    // The run directory the entry runs from: the per-run one, or the
    // checked cache. The run lock on it lives in run_lock.cpp, where the
    // console handler reaches it.
    wchar_t directory[WIDE_PATH_CAPACITY];
    RunCache cache;
    // The template whose names the sweep takes beside the directory, and
    // whether they carry a cache record from their making (the cache's
    // siblings do, per-run directories do not): where the place keeps no
    // access lists, the sweep then takes only those that show one.
    const wchar_t* sweep_template;
    bool sweep_wants_record;
    RunPayload payload;
    // The first entry: its name once read (empty when the payload has none),
    // and its full path in the directory.
    wchar_t first_entry[PAYLOAD_NAME_CAPACITY];
    wchar_t main_module[WIDE_PATH_CAPACITY];
};
