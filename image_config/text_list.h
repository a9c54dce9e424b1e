// The stored text lists: UTF-16LE strings, each ended by a zero unit, the
// form of every text setting a packed image holds. Portable; one wchar_t
// holds one UTF-16 unit whatever its size.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum TextListProblem {
    TEXT_LIST_FINE,
    TEXT_LIST_ODD_SIZE,      // not whole UTF-16 units
    TEXT_LIST_EMPTY,         // no unit at all
    TEXT_LIST_UNTERMINATED,  // the last string has no zero unit after it
    TEXT_LIST_TOO_LONG,      // more units than the reader's buffer holds
    TEXT_LIST_TOO_MANY,      // more strings than the reader takes
};

// Reads size bytes into units (capacity units, terminators included) and
// the offset of each string's first unit into starts (at most max_strings),
// their number into *count. On a problem *count is 0 and units hold nothing
// that the caller may use.
TextListProblem text_list_read(const uint8_t* data, size_t size, wchar_t* units, size_t capacity, size_t* starts,
                               size_t max_strings, size_t* count);

// What a problem means, for a message: "is not whole UTF-16 units" and so on.
const char* text_list_problem_text(TextListProblem problem);

// Appends the stored form of strings, each a sequence of UTF-16 units, to
// bytes (anything with push_back of a byte). A template, so that readers
// that never write (the launcher) link no container code.
template <class Strings, class Bytes> void text_list_append(const Strings& strings, Bytes& bytes)
{
    for (const auto& text : strings) {
        for (auto unit : text) {
            bytes.push_back((uint8_t)((uint32_t)unit & 0xFF));
            bytes.push_back((uint8_t)(((uint32_t)unit >> 8) & 0xFF));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    }
}
