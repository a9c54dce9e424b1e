// The stored entry configuration's reader and the expansion of its fixed
// arguments.
#include "image_config/entry_record.h"

#include "image_config/text_list.h"

namespace {

// The empty wide literal in front makes the joined literal wide, so the narrow macro stays the
// only spelling of the variable.
const wchar_t run_dir_name[] = L"" ENTRY_CONFIG_RUN_DIR;
// Without the terminator: 9 units for {RUN_DIR}.
const size_t run_dir_length = sizeof run_dir_name / sizeof run_dir_name[0] - 1;

bool starts_with(const wchar_t* text, const wchar_t* prefix)
{
    // A text shorter than the prefix stops here too, as its terminator differs from the prefix's
    // next unit, so nothing past it is read.
    while (*prefix != 0 && *text == *prefix) {
        text++;
        prefix++;
    }
    return *prefix == 0;
}

bool text_equals_ascii(const wchar_t* text, const char* ascii)
{
    while (*ascii != 0 && *text == (wchar_t)(unsigned char)*ascii) {
        text++;
        ascii++;
    }
    return *ascii == 0 && *text == 0;
}

} // namespace

long entry_config_bad_brace(const wchar_t* text)
{
    for (long i = 0; text[i] != 0; i++) {
        if (starts_with(text + i, run_dir_name)) {
            // The loop's own i++ adds the last unit: a match at 0 moves i to 8, then 9, the first
            // unit after the closing brace.
            i += (long)run_dir_length - 1;
            continue;
        }
        if (text[i] == L'{' || text[i] == L'}')
            return i;
    }
    return ENTRY_CONFIG_NO_BRACE;
}

bool entry_config_parse(const uint8_t* data, size_t size, EntryConfig* config)
{
    // Set before the first return, so a refused record leaves no kind and no arguments counted.
    config->is_exe = false;
    config->arg_count = 0;
    // One slot more than the arguments need, for the kind.
    size_t starts[ENTRY_CONFIG_ARGS_CAPACITY + 1];
    size_t strings = 0;
    if (text_list_read(data, size, config->text, ENTRY_CONFIG_TEXT_CAPACITY, starts, ENTRY_CONFIG_ARGS_CAPACITY + 1,
                       &strings) != TEXT_LIST_FINE)
        return false;
    if (!text_equals_ascii(config->text, ENTRY_CONFIG_KIND_EXE))
        return false;
    for (size_t s = 1; s < strings; s++) {
        if (entry_config_bad_brace(config->text + starts[s]) != ENTRY_CONFIG_NO_BRACE)
            return false;
        // String 0 is the kind, so string s is argument s - 1.
        config->arg_offsets[s - 1] = starts[s];
    }
    config->arg_count = strings - 1;
    config->is_exe = true;
    return true;
}

const wchar_t* entry_config_arg(const EntryConfig* config, size_t index)
{
    // The index is not checked; it must be below arg_count.
    return config->text + config->arg_offsets[index];
}

bool entry_config_expand(wchar_t* out, size_t capacity, const wchar_t* text, const wchar_t* run_dir)
{
    if (capacity == 0)
        return false;
    size_t length = 0;
    for (const wchar_t* p = text; *p != 0;) {
        const wchar_t* piece = p;
        size_t piece_length = 1;
        if (starts_with(p, run_dir_name)) {
            piece = run_dir;
            piece_length = 0;
            while (run_dir[piece_length] != 0)
                piece_length++;
            // Only p moves on, through text, so braces inside run_dir are copied as they are and
            // not expanded again.
            p += run_dir_length;
        } else {
            p++;
        }
        // The 1 keeps room for the terminator. With capacity 6 and a run_dir of 4 units,
        // {RUN_DIR}\b fits up to the backslash (4 + 1 + 1 = 6) and fails at b (5 + 1 + 1 = 7).
        if (length + piece_length + 1 > capacity) {
            out[0] = 0;
            return false;
        }
        for (size_t i = 0; i < piece_length; i++)
            out[length++] = piece[i];
    }
    out[length] = 0;
    return true;
}
