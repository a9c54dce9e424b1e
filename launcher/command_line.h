// The child's command line: arguments quoted so that the C runtime's parser
// (and CommandLineToArgvW) reads them back exactly. Portable.
#pragma once
#include <stddef.h>

// Appends one argument to a command line of *length units in a buffer of
// capacity units (terminator included), with a blank before every argument
// but the first. False, with the line left as it was, when it does not fit.
bool command_line_append(wchar_t* line, size_t capacity, size_t* length, const wchar_t* argument);
