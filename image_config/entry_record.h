// The entry's kind and fixed arguments as a packed image stores them in
// IMAGE_CONFIG_ENTRY_RESOURCE, and the expansion of {RUN_DIR} in those
// arguments. Portable. An image without the resource runs an application
// library: the packer stores nothing for that kind, so such images stay as
// they were.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "image_config/resource_names.h"

// Its text is a stored text list (text_list.h). The first string is the
// kind, the others are the fixed arguments in their order.
#define ENTRY_CONFIG_KIND_EXE "exe"
// The one variable of a fixed argument: the run directory's full path.
#define ENTRY_CONFIG_RUN_DIR "{RUN_DIR}"

enum {
    // Every fixed argument with its terminator fits a command line.
    ENTRY_CONFIG_TEXT_CAPACITY = 32768,
    ENTRY_CONFIG_ARGS_CAPACITY = 1024,
    ENTRY_CONFIG_NO_BRACE = -1,
};

struct EntryConfig {
    bool is_exe;
    size_t arg_count;
    // Where each fixed argument begins in text; each ends in a zero unit.
    size_t arg_offsets[ENTRY_CONFIG_ARGS_CAPACITY];
    wchar_t text[ENTRY_CONFIG_TEXT_CAPACITY];
};

// Reads size bytes of a stored configuration. False for anything that the
// packer does not write: an odd size, no kind, an unknown kind, a last
// string without its terminator, too many or too long arguments, or an
// argument with a brace that is not part of {RUN_DIR}.
bool entry_config_parse(const uint8_t* data, size_t size, EntryConfig* config);

// The fixed argument number index.
const wchar_t* entry_config_arg(const EntryConfig* config, size_t index);

// The index of the first brace in text that does not begin or end
// {RUN_DIR}, or ENTRY_CONFIG_NO_BRACE.
long entry_config_bad_brace(const wchar_t* text);

// text with every {RUN_DIR} replaced by run_dir. False, with out holding an
// empty text, when it does not fit in capacity units (terminator included).
bool entry_config_expand(wchar_t* out, size_t capacity, const wchar_t* text, const wchar_t* run_dir);
