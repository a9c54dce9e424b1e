// Quoting of one command-line argument, spelled out step by step.
#include "launcher/command_line.h"

namespace {

struct LineWriter {
    wchar_t* line;
    size_t capacity;
    size_t length;
    bool fits;
};

void put(LineWriter* w, wchar_t unit, size_t count = 1)
{
    for (size_t i = 0; i < count && w->fits; i++) {
        if (w->length + 1 >= w->capacity) {
            w->fits = false;
            return;
        }
        w->line[w->length++] = unit;
    }
}

// The characters that make the parser split or unquote: blank, tab, line
// feed, vertical tab and the double quote. An empty argument needs quotes
// too, or the parser would never see it.
bool needs_quotes(const wchar_t* argument)
{
    if (*argument == 0)
        return true;
    for (const wchar_t* p = argument; *p != 0; p++) {
        if (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\v' || *p == L'"')
            return true;
    }
    return false;
}

void put_quoted(LineWriter* w, const wchar_t* argument)
{
    put(w, L'"');
    const wchar_t* p = argument;
    for (;;) {
        // A run of n backslashes means something only in front of a quote:
        // before the closing quote they are doubled (2n), before a literal
        // quote doubled and one more added to escape it (2n+1), and before
        // anything else they stand as they are (n).
        size_t backslashes = 0;
        while (*p == L'\\') {
            backslashes++;
            p++;
        }
        if (*p == 0) {
            put(w, L'\\', 2 * backslashes);
            put(w, L'"');
            return;
        }
        if (*p == L'"') {
            put(w, L'\\', 2 * backslashes + 1);
            put(w, L'"');
        } else {
            put(w, L'\\', backslashes);
            put(w, *p);
        }
        p++;
    }
}

} // namespace

bool command_line_append(wchar_t* line, size_t capacity, size_t* length, const wchar_t* argument)
{
    LineWriter w = {line, capacity, *length, capacity > 0};
    if (w.length > 0)
        put(&w, L' ');
    if (needs_quotes(argument)) {
        put_quoted(&w, argument);
    } else {
        for (const wchar_t* p = argument; *p != 0; p++)
            put(&w, *p);
    }
    if (!w.fits) {
        if (capacity > 0)
            line[*length] = 0;
        return false;
    }
    line[w.length] = 0;
    *length = w.length;
    return true;
}
