// The fatal ends: every failure ends the process where it is found.
#pragma once
#include <stdint.h>
#include <stdio.h>

// When set, both fatal ends call it before anything else. The launcher's
// parent uses it to leave the end of an interrupted run to its console
// handler. Process-wide; set once, before any other thread runs.
extern void (*fatal_exit_hook)(void);
void fatal_run_exit_hook(void);

// Every fatal message goes out through here: formatted, then written to
// stream (stdout or stderr) as one piece. The text is UTF-8: a path goes in
// through fatal_utf8, never as %ls, which the C runtime converts by the C
// locale and gives up on at the first character outside ASCII.
void fatal_print(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// UTF-8 of a wide text for one fatal_print: a process-wide buffer that the
// next call overwrites.
const char* fatal_utf8(const wchar_t* text);

// When set, fatal_print hands it the formatted UTF-8 text instead of
// writing the bytes as they are. The launcher uses it to write a console
// in UTF-16, and the windowed one also to show a message that has no stream
// to go to. Process-wide; set once at start-up.
extern void (*fatal_message_sink)(FILE* stream, const char* text);

// The message and a line feed on standard output, then exit status 2.
[[noreturn]] void fatal_exit(const char* message);

// "message ([Error code] system text)" on standard error, then status 2.
// The code is the one GetLastError gave right after the failed call. A call
// that failed without setting one (code 0) gets FATAL_NO_ERROR_CODE_TEXT
// instead, never the system's text for 0, which reads as a success.
[[noreturn]] void fatal_system_error(const char* message, uint32_t code);

// Used when the system has no text for a code.
#define FATAL_UNKNOWN_ERROR_TEXT "unknown error"
#define FATAL_NO_ERROR_CODE_TEXT "the call failed without an error code"
