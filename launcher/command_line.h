// The child's command line. Portable.
#pragma once
#include <stddef.h>

// Appends one argument to a command line of *length units in a buffer of
// capacity units (terminator included), with a blank before every argument
// but the first, quoted so that the C runtime's parser (and
// CommandLineToArgvW) reads it back exactly. False, with the line left as it
// was, when it does not fit.
bool command_line_append(wchar_t* line, size_t capacity, size_t* length, const wchar_t* argument);

// Where the first element of line ends, as the C runtime that parsed it into
// argv0 saw it: the index of the first unit of the rest of the line.
size_t command_line_argv0_end(const wchar_t* line, const wchar_t* argv0);

// The child's line: program, quoted where needed, then the parent's line
// after its first element, unchanged, so that the child's runtime parses the
// same arguments as the parent's did. False, with the buffer holding an
// empty line, when it does not fit in capacity units (terminator included).
bool command_line_for_child(wchar_t* out, size_t capacity, const wchar_t* program, const wchar_t* line,
                            const wchar_t* argv0);

// The line of a packed program: its path, quoted where needed, then the
// fixed arguments, each quoted so that the C runtime's parser gives it back
// unchanged, then the parent's line after its first element, unchanged.
// Without fixed arguments the line of command_line_for_child. False, with
// the buffer holding an empty line, when it does not fit.
bool command_line_for_program(wchar_t* out, size_t capacity, const wchar_t* program, const wchar_t* const* fixed,
                              size_t fixed_count, const wchar_t* line, const wchar_t* argv0);
