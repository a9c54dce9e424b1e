// The reader of the stored text lists.
#include "image_config/text_list.h"

// Decodes little-endian byte pairs into units and notes where each string begins, once the size
// and final terminator pass; a second function words the outcome.
TextListProblem text_list_read(const uint8_t* data, size_t size, wchar_t* units, size_t capacity, size_t* starts,
                               size_t max_strings, size_t* count)
{
    *count = 0;
    size_t length = size / 2;
    if (size % 2 != 0)
        return TEXT_LIST_ODD_SIZE;
    // Must precede the terminator test, where size - 2 would wrap for size 0.
    if (length == 0)
        return TEXT_LIST_EMPTY;
    if (length > capacity)
        return TEXT_LIST_TOO_LONG;
    // A zero last unit guarantees that each string found below ends inside units.
    if (data[size - 2] != 0 || data[size - 1] != 0)
        return TEXT_LIST_UNTERMINATED;
    size_t strings = 0;
    bool at_start = true;
    for (size_t i = 0; i < length; i++) {
        wchar_t unit = (wchar_t)(data[2 * i] | (data[2 * i + 1] << 8));
        if (at_start) {
            // Tested only when another string begins, so exactly max_strings strings are accepted.
            if (strings == max_strings)
                return TEXT_LIST_TOO_MANY;
            starts[strings++] = i;
        }
        units[i] = unit;
        // Units a, 0, b, 0 give starts 0 and 2.
        at_start = unit == 0;
    }
    *count = strings;
    return TEXT_LIST_FINE;
}

const char* text_list_problem_text(TextListProblem problem)
{
    switch (problem) {
    case TEXT_LIST_ODD_SIZE:
        return "is not whole UTF-16 units (an odd size)";
    case TEXT_LIST_EMPTY:
        return "is empty";
    case TEXT_LIST_UNTERMINATED:
        return "does not end in a zero unit";
    case TEXT_LIST_TOO_LONG:
        return "is longer than the launcher reads";
    case TEXT_LIST_TOO_MANY:
        return "holds more strings than the launcher reads";
    case TEXT_LIST_FINE:
        break;
    }
    return "";
}
