// The template grammar's rules that need nothing of the platform: the table
// of variables, and the check the packer makes of a run-directory template
// before it stores it in an image, by the expander's own rules.
#pragma once
#include <stddef.h>

enum TemplateVariable {
    TEMPLATE_TEMP,
    TEMPLATE_PROGRAM,
    TEMPLATE_PROGRAM_BASE,
    TEMPLATE_PROGRAM_DIR,
    TEMPLATE_PID,
    TEMPLATE_HOME,
    TEMPLATE_CACHE_DIR,
    TEMPLATE_RANDOM,
    TEMPLATE_TIME_US,
    TEMPLATE_TIME,
    TEMPLATE_VARIABLE_COUNT,
};

// The upper-case name of a variable, without braces.
const char* template_variable_name(TemplateVariable variable);
// Compares without regard to the case of A to Z only; upper is ASCII upper case.
bool template_equals_folded(const wchar_t* text, size_t length, const char* upper);
// TEMPLATE_VARIABLE_COUNT when the name is none of the table's.
TemplateVariable template_lookup(const wchar_t* name, size_t length);

enum TemplateProblem {
    TEMPLATE_FINE,
    TEMPLATE_EMPTY,           // expands to nothing: no directory at all
    TEMPLATE_TOO_LONG,        // the text alone does not fit the launcher's buffer
    TEMPLATE_STRAY_BRACE,     // a } with no name open
    TEMPLATE_UNKNOWN_NAME,    // a name that is not in the table, the empty one included
    TEMPLATE_LONG_NAME,       // a name longer than the expander's name buffer
};

struct TemplateCheck {
    TemplateProblem problem = TEMPLATE_FINE;
    size_t position = 0;      // of the fault, in code units
    size_t name_start = 0;    // TEMPLATE_UNKNOWN_NAME: the name's text
    size_t name_length = 0;
    // The last path level (after the last literal separator, trailing
    // separators left out) names {PID}, {TIME_US} or {RANDOM}: a value that
    // differs from run to run, so each run gets a new directory.
    bool last_level_per_run = false;
    // The template ends inside a name, which the expander drops.
    bool ends_in_open_name = false;
    // The expansion is no full path, so the run directory would land below
    // the current directory (or the current drive's root): it starts with
    // neither a variable that gives a full path ({TEMP}, {HOME},
    // {CACHE_DIR}, {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR}) nor a drive
    // letter with its separator, nor two separators (\\server\share).
    bool relative = false;
};

// Checks text (length code units) as the launcher would expand it into a
// buffer of capacity units.
TemplateCheck template_check(const wchar_t* text, size_t length, size_t capacity);
