// Turns an existing console program into the application library with one
// line. Rename the program's main (for instance with -Dmain=tool_main when
// its sources are compiled into the library), then, in any source file of
// the library:
//
//   #include <molber/main_adapter.h>
//   int tool_main(int argc, char** argv);
//   MOLBER_RUN_MAIN(tool_main)        // defines the exported run_code
//
// or, for a program written with wmain:
//
//   int tool_wmain(int argc, wchar_t** argv);
//   MOLBER_RUN_WMAIN(tool_wmain)
//
// The program is called with the launcher's arguments (argv[0] is the
// packed executable's path, argv[argc] is NULL) and what it returns is the
// exit status of the run; exit() from inside it ends the run with that
// status just the same.
//
// Narrow arguments are UTF-8 by default. Define MOLBER_MAIN_ANSI before the
// include to get them in the ANSI code page instead. The difference:
//   UTF-8  every character survives, but the C runtime's narrow file calls
//          (fopen, _open, ...) read their names in the ANSI code page, so an
//          argument naming a file outside ASCII opens a different name;
//   ANSI   what those narrow calls expect, as a program started the usual
//          way sees it, but a character outside the code page becomes '?'.
// A lone UTF-16 surrogate becomes U+FFFD in UTF-8.
//
// The adapter sets no state of the C runtime or the process: no locale, no
// mode of the standard streams, no console code page, no __argv. Inside the
// packed program:
//   GetCommandLineW()  the child's command line, which the parent launcher
//                      wrote from its own arguments: it splits into the same
//                      argument list the program receives;
//   __argc, __wargv    the C runtime's own split of that command line;
//   __argv             its ANSI form, an array apart from the adapter's, as
//                      a plain program has it. Wine's C runtime fills it for
//                      every program; Windows' only for a narrow entry point,
//                      and the launcher's is wide: do not rely on it;
//   _pgmptr            the packed executable's path, not the library's: the
//                      launcher is the process's image. So is
//                      GetModuleFileName(NULL, ...). The library's own path
//                      is library_path, which MOLBER_RUN_MAIN drops: write a
//                      run_code of your own around molber_main_call to use it.
// The standard streams are the C runtime's, in its default text mode, the
// same as for the program built as an executable of its own.
//
// The header declares the one Win32 function it uses instead of including
// windows.h, so it brings no Win32 macros into the program's sources; it may
// come before or after windows.h.
#pragma once

#include "app.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifndef MOLBER_MAIN_ANSI
#define MOLBER_MAIN_CODE_PAGE 65001u /* CP_UTF8 */
#else
#define MOLBER_MAIN_CODE_PAGE 0u /* CP_ACP */
#endif

MOLBER_EXTERN_C __declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned int code_page,
    unsigned long flags, const wchar_t* wide, int wide_count, char* narrow, int narrow_size,
    const char* default_char, int* used_default_char);

typedef int (*molber_main_fn)(int argc, char** argv);

// The bytes of text in code_page, its NUL included; 0 when it cannot be
// converted.
static inline int molber_main_narrow_size(const wchar_t* text, unsigned int code_page)
{
    return WideCharToMultiByte(code_page, 0, text, -1, NULL, 0, NULL, NULL);
}

// argv in code_page, as one block: the pointers (argc + 1, the last NULL),
// then the strings. NULL, with a message on stderr, when it cannot be made.
static inline char** molber_main_narrow_argv(int argc, wchar_t** argv, unsigned int code_page)
{
    size_t pointers = ((size_t)argc + 1) * sizeof(char*);
    size_t total = pointers;
    for (int i = 0; i < argc; i++) {
        int size = molber_main_narrow_size(argv[i], code_page);
        if (size <= 0) {
            fputs("Error, couldn't convert the program's arguments.\n", stderr);
            return NULL;
        }
        total += (size_t)size;
    }
    char** out = (char**)malloc(total);
    if (out == NULL) {
        fputs("Error, couldn't allocate memory for the program's arguments.\n", stderr);
        return NULL;
    }
    char* text = (char*)out + pointers;
    char* end = (char*)out + total;
    for (int i = 0; i < argc; i++) {
        out[i] = text;
        text += WideCharToMultiByte(code_page, 0, argv[i], -1, text, (int)(end - text), NULL, NULL);
    }
    out[argc] = NULL;
    return out;
}

// Calls program_main with the wide arguments converted to code_page and
// returns its result; 2 when the arguments cannot be converted. The block
// is never freed: the program may keep pointers into argv until the process
// ends (atexit handlers, for instance).
static inline int molber_main_call(int argc, wchar_t** argv, molber_main_fn program_main, unsigned int code_page)
{
    char** narrow = molber_main_narrow_argv(argc, argv, code_page);
    if (narrow == NULL)
        return 2;
    return program_main(argc, narrow);
}

#define MOLBER_RUN_MAIN(program_main)                                                            \
    MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)            \
    {                                                                                            \
        (void)library_path;                                                                      \
        return molber_main_call(argc, argv, program_main, MOLBER_MAIN_CODE_PAGE);                \
    }

#define MOLBER_RUN_WMAIN(program_wmain)                                                          \
    MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)            \
    {                                                                                            \
        (void)library_path;                                                                      \
        return program_wmain(argc, argv);                                                        \
    }
