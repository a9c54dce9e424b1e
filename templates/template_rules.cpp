// The variable table and the packer-side check of a template.
#include "templates/template_rules.h"

#include "common/wide.h"

// In the order of lookup, indexed by TemplateVariable.
static const char* const template_variable_names[TEMPLATE_VARIABLE_COUNT] = {
    "TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID", "HOME", "CACHE_DIR", "RANDOM", "TIME_US", "TIME",
};

// Works by arithmetic on a to z alone, so no locale takes part: a letter such as U+00E9 comes back
// unchanged and matches no table name.
static wchar_t template_fold(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? (wchar_t)(c - L'a' + L'A') : c;
}

const char* template_variable_name(TemplateVariable variable)
{
    return variable < TEMPLATE_VARIABLE_COUNT ? template_variable_names[variable] : "";
}

bool template_equals_folded(const wchar_t* text, size_t length, const char* upper)
{
    // The end of upper is tested before the units are compared, so a longer text stops there:
    // "TIME_US" against "TIME" fails at index 4 without reading past the terminator.
    size_t i = 0;
    for (; i < length; i++) {
        if (upper[i] == 0 || template_fold(text[i]) != (wchar_t)upper[i])
            return false;
    }
    // A text that is only a prefix fails here: "TIM" against "TIME" leaves upper[3] as E.
    return upper[i] == 0;
}

TemplateVariable template_lookup(const wchar_t* name, size_t length)
{
    // Whole names are compared, so TIME and TIME_US cannot be taken for each other in either
    // order. The empty name matches no entry.
    for (int v = 0; v < TEMPLATE_VARIABLE_COUNT; v++) {
        if (template_equals_folded(name, length, template_variable_names[v]))
            return (TemplateVariable)v;
    }
    return TEMPLATE_VARIABLE_COUNT;
}

static bool template_is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

static bool template_is_per_run(TemplateVariable v)
{
    return v == TEMPLATE_PID || v == TEMPLATE_TIME_US || v == TEMPLATE_RANDOM;
}

static bool template_gives_full_path(TemplateVariable v)
{
    return v == TEMPLATE_TEMP || v == TEMPLATE_HOME || v == TEMPLATE_CACHE_DIR || v == TEMPLATE_PROGRAM ||
           v == TEMPLATE_PROGRAM_BASE || v == TEMPLATE_PROGRAM_DIR;
}

static bool template_is_relative(const wchar_t* text, size_t length)
{
    if (length >= 2 && template_is_separator(text[0]) && template_is_separator(text[1]))
        return false;
    // text[0] is read whatever the length, so length must be at least 1; template_check returns
    // early for an empty text. "C:\x" counts as full, while "C:x" and "\x" come out relative.
    wchar_t drive = template_fold(text[0]);
    if (length >= 3 && drive >= L'A' && drive <= L'Z' && text[1] == L':' && template_is_separator(text[2]))
        return false;
    if (text[0] != L'{')
        return true;
    // Up to the first '}' everything is a name; a '{' drops the one open.
    size_t open = 0;
    // Starts past the opening brace. In "{A{TEMP}\x" open moves from 0 to 2 and close stops at 7,
    // so the name looked up is the 4 units from index 3, TEMP. With no closing brace there is no
    // name to look up and the text is relative.
    size_t close = 1;
    for (; close < length && text[close] != L'}'; close++) {
        if (text[close] == L'{')
            open = close;
    }
    return close == length || !template_gives_full_path(template_lookup(text + open + 1, close - open - 1));
}

static TemplateCheck template_fault(TemplateProblem problem, size_t position)
{
    TemplateCheck check;
    check.problem = problem;
    check.position = position;
    return check;
}

// The same walk as the expansion: { opens a name (dropping one still open),
// } closes it, everything else is literal or part of the open name.
TemplateCheck template_check(const wchar_t* text, size_t length, size_t capacity)
{
    if (length == 0)
        return template_fault(TEMPLATE_EMPTY, 0);
    // The terminator takes one unit of capacity, so a length equal to capacity is already too
    // long. With capacity 4, "abcd" is refused at position 3, the first unit without room.
    if (length >= capacity)
        return template_fault(TEMPLATE_TOO_LONG, capacity - 1);
    TemplateCheck check;
    size_t name_start = 0;
    bool name_open = false;
    bool level_per_run = false;
    size_t trimmed = length;
    while (trimmed > 0 && template_is_separator(text[trimmed - 1]))
        trimmed--;
    for (size_t i = 0; i < length; i++) {
        wchar_t c = text[i];
        if (c == L'{') {
            name_open = true;
            name_start = i + 1;
        } else if (c == L'}') {
            if (!name_open)
                return template_fault(TEMPLATE_STRAY_BRACE, i);
            name_open = false;
            size_t name_length = i - name_start;
            // Comes before the lookup, so an overlong name is reported as too long and not as
            // unknown. The 1 is the terminator, and name_start - 1 is the position of the opening
            // brace.
            if (name_length + 1 > WIDE_NAME_CAPACITY)
                return template_fault(TEMPLATE_LONG_NAME, name_start - 1);
            TemplateVariable v = template_lookup(text + name_start, name_length);
            if (v == TEMPLATE_VARIABLE_COUNT) {
                check = template_fault(TEMPLATE_UNKNOWN_NAME, name_start - 1);
                check.name_start = name_start;
                check.name_length = name_length;
                return check;
            }
            // Stays set until a literal separator starts a new level. "{PID}\x" ends false, while
            // "{PID}\" ends true because its separator, at index 5, is not below trimmed, also 5.
            level_per_run = level_per_run || template_is_per_run(v);
        } else if (!name_open) {
            // Trailing separators end no level: the one before them counts.
            if (template_is_separator(c) && i < trimmed)
                level_per_run = false;
        }
    }
    check.last_level_per_run = level_per_run;
    check.ends_in_open_name = name_open;
    check.relative = template_is_relative(text, length);
    return check;
}
