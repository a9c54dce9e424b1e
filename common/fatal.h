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
// stream (stdout or stderr) as one piece.
void fatal_print(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// When set, fatal_print hands it the formatted text instead of writing it.
// The windowed launcher uses it to show a message that has no stream to go
// to. Process-wide; set once at start-up.
extern void (*fatal_message_sink)(FILE* stream, const char* text);

// The message and a line feed on standard output, then exit status 2.
[[noreturn]] void fatal_exit(const char* message);

// "message ([Error code] system text)" on standard error, then status 2.
// The code is the one GetLastError gave right after the failed call.
[[noreturn]] void fatal_system_error(const char* message, uint32_t code);

// Used when the system has no text for a code.
#define FATAL_UNKNOWN_ERROR_TEXT "unknown error"
