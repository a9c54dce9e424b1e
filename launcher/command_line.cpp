// Quoting of one command-line argument, and the child's line made of the
// parent's own.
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

// The first element of a command line ends at the first blank or tab outside
// quotes, but runtimes read the quotes in it differently:
// - leading (CommandLineToArgvW, and the older C runtimes, whose code
//   Windows' msvcrt.dll comes from): an element that begins with a double quote runs to the next
//   one, which ends it, so "x.exe"extra is x.exe and the rest begins with
//   extra; any other element runs to the first blank or tab, quotes and all;
// - toggling (the newer C runtimes): no backslash means anything, and every
//   double quote opens or closes a quoted stretch and is dropped, so
//   "x.exe"extra is the one element x.exeextra, and x"y z".exe is xy z.exe;
// - as any other argument (Wine's msvcrt): quotes toggle too, but 2n
//   backslashes before a quote stand for n and 2n+1 for n and a literal
//   quote, and "" inside quotes is a literal quote.
// Which one the launcher's runtime follows shows in the argv[0] it gave.
namespace {

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Compares the text a rule reads with argv0, unit by unit.
struct Reading {
    const wchar_t* expected;
    bool matches;
};

void read_unit(Reading* r, wchar_t unit, size_t count = 1)
{
    for (size_t i = 0; i < count; i++) {
        r->matches = r->matches && *r->expected == unit;
        if (*r->expected != 0)
            r->expected++;
    }
}

struct FirstElement {
    size_t end;
    bool matches;
};

FirstElement leading_first_element(const wchar_t* line, const wchar_t* argv0)
{
    Reading r = {argv0, true};
    size_t i = 0;
    if (line[0] == L'"') {
        for (i = 1; line[i] != 0 && line[i] != L'"'; i++)
            read_unit(&r, line[i]);
        if (line[i] == L'"')
            i++;
    } else {
        for (; line[i] != 0 && !is_blank(line[i]); i++)
            read_unit(&r, line[i]);
    }
    return {i, r.matches && *r.expected == 0};
}

FirstElement toggling_first_element(const wchar_t* line, const wchar_t* argv0)
{
    Reading r = {argv0, true};
    bool in_quotes = false;
    size_t i = 0;
    for (; line[i] != 0 && (in_quotes || !is_blank(line[i])); i++) {
        if (line[i] == L'"')
            in_quotes = !in_quotes;
        else
            read_unit(&r, line[i]);
    }
    return {i, r.matches && *r.expected == 0};
}

FirstElement argument_first_element(const wchar_t* line, const wchar_t* argv0)
{
    Reading r = {argv0, true};
    bool in_quotes = false;
    size_t i = 0;
    while (line[i] != 0 && (in_quotes || !is_blank(line[i]))) {
        size_t backslashes = 0;
        while (line[i] == L'\\') {
            backslashes++;
            i++;
        }
        if (line[i] != L'"') {
            read_unit(&r, L'\\', backslashes);
            // Backslashes before a blank or the end are read again by the
            // loop's test; any other unit is read here.
            if (backslashes == 0) {
                read_unit(&r, line[i]);
                i++;
            }
            continue;
        }
        read_unit(&r, L'\\', backslashes / 2);
        if (backslashes % 2 == 1 || (in_quotes && line[i + 1] == L'"')) {
            read_unit(&r, L'"');
            i += backslashes % 2 == 1 ? 1 : 2;
            continue;
        }
        in_quotes = !in_quotes;
        i++;
    }
    return {i, r.matches && *r.expected == 0};
}

} // namespace

size_t command_line_argv0_end(const wchar_t* line, const wchar_t* argv0)
{
    const FirstElement readings[] = {
        toggling_first_element(line, argv0),
        argument_first_element(line, argv0),
    };
    FirstElement leading = leading_first_element(line, argv0);
    // Where the leading rule reads argv0 too, its end serves every rule: it
    // is a closing quote whenever the ends differ, and the child's line then
    // has the program in quotes with the same text after that quote as here,
    // which the runtime reads on as it read it in the parent.
    if (leading.matches)
        return leading.end;
    for (const FirstElement& reading : readings) {
        if (reading.matches)
            return reading.end;
    }
    return leading.end;
}

bool command_line_for_child(wchar_t* out, size_t capacity, const wchar_t* program, const wchar_t* line,
                            const wchar_t* argv0)
{
    const wchar_t* rest = line + command_line_argv0_end(line, argv0);
    // A file name holds no double quote, so quoting the program needs no
    // escapes; quotes also end it where the rest does not begin with a blank.
    bool quoted = *rest != 0 && !is_blank(*rest);
    for (const wchar_t* p = program; *p != 0; p++)
        quoted = quoted || is_blank(*p);
    LineWriter w = {out, capacity, 0, capacity > 0};
    if (quoted)
        put(&w, L'"');
    for (const wchar_t* p = program; *p != 0; p++)
        put(&w, *p);
    if (quoted)
        put(&w, L'"');
    for (const wchar_t* p = rest; *p != 0; p++)
        put(&w, *p);
    if (capacity > 0)
        out[w.fits ? w.length : 0] = 0;
    return w.fits;
}

bool command_line_for_program(wchar_t* out, size_t capacity, const wchar_t* program, const wchar_t* const* fixed,
                              size_t fixed_count, const wchar_t* line, const wchar_t* argv0)
{
    if (fixed_count == 0)
        return command_line_for_child(out, capacity, program, line, argv0);
    LineWriter w = {out, capacity, 0, capacity > 0};
    bool quoted = false;
    for (const wchar_t* p = program; *p != 0; p++)
        quoted = quoted || is_blank(*p);
    if (quoted)
        put(&w, L'"');
    for (const wchar_t* p = program; *p != 0; p++)
        put(&w, *p);
    if (quoted)
        put(&w, L'"');
    for (size_t i = 0; i < fixed_count && w.fits; i++)
        w.fits = command_line_append(out, capacity, &w.length, fixed[i]);
    // The rest begins where the parser starts on the next argument; a blank
    // keeps it apart from the last fixed one (where the parent's line had
    // "x.exe"next, the runtime read next as an argument of its own too).
    const wchar_t* rest = line + command_line_argv0_end(line, argv0);
    if (*rest != 0 && !is_blank(*rest))
        put(&w, L' ');
    for (const wchar_t* p = rest; *p != 0; p++)
        put(&w, *p);
    if (capacity > 0)
        out[w.fits ? w.length : 0] = 0;
    return w.fits;
}
