// Turns an existing console program into the application library with one
// line. In any source file of the library:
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
// The program's main may take any form a C or C++ main takes: (),
// (int, char**), (int, const char**), (int, char**, char**), and for wmain
// (), (int, wchar_t**), (int, wchar_t**, wchar_t**). It is called the way
// the C runtime's start-up calls main: with all three arguments, which the
// Windows x64 calling convention lets a function of fewer parameters
// ignore. Declare it in whichever of these forms; the third argument is the
// environment, in the arguments' encoding, without the "=C:" entries of the
// current directories (as the C runtime's environ has it).
//
// The program is called with the launcher's arguments (argv[0] is the
// packed executable's path, argv[argc] is NULL) and what it returns is the
// exit status of the run; exit() from inside it ends the run with that
// status just the same.
//
// Narrow arguments are in the ANSI code page by default, as a program
// started the usual way gets them: the C runtime's narrow file calls
// (fopen, _open, ...) read names in that code page, so an argument naming a
// file opens that file. A character outside the code page becomes '?', and
// never a look-alike: no best-fit mapping, so a fullwidth quote or
// backslash cannot turn into the ASCII one. Define MOLBER_MAIN_UTF8 before
// the include to get UTF-8 instead: every character survives, but a
// non-ASCII name given to those narrow calls opens a different name. A lone
// UTF-16 surrogate becomes U+FFFD in UTF-8. MOLBER_MAIN_ANSI, which once
// chose the ANSI code page, is still accepted and changes nothing.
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
// The header declares the few Win32 functions it uses instead of including
// windows.h, so it brings no Win32 macros into the program's sources; it may
// come before or after windows.h.
#pragma once

#include "app.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifdef MOLBER_MAIN_UTF8
#define MOLBER_MAIN_CODE_PAGE 65001u /* CP_UTF8 */
#else
#define MOLBER_MAIN_CODE_PAGE 0u /* CP_ACP */
#endif

MOLBER_EXTERN_C __declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned int code_page,
    unsigned long flags, const wchar_t* wide, int wide_count, char* narrow, int narrow_size,
    const char* default_char, int* used_default_char);
MOLBER_EXTERN_C __declspec(dllimport) wchar_t* __stdcall GetEnvironmentStringsW(void);

typedef int (*molber_main_fn)(int argc, char** argv, char** envp);
typedef int (*molber_wmain_fn)(int argc, wchar_t** argv, wchar_t** envp);

// WC_NO_BEST_FIT_CHARS for a code page of its own; UTF-8 takes no flags.
static inline unsigned long molber_main_flags(unsigned int code_page)
{
    return code_page == 65001u ? 0ul : 0x400ul;
}

// The bytes of text in code_page, its NUL included; 0 when it cannot be
// converted.
static inline int molber_main_narrow_size(const wchar_t* text, unsigned int code_page)
{
    return WideCharToMultiByte(code_page, molber_main_flags(code_page), text, -1, NULL, 0, NULL, NULL);
}

// texts[0..count) in code_page, as one block: the pointers (count + 1, the
// last NULL), then the strings. NULL, with a message on stderr naming what,
// when it cannot be made.
static inline char** molber_main_narrow_list(int count, wchar_t** texts, unsigned int code_page, const char* what)
{
    size_t pointers = ((size_t)count + 1) * sizeof(char*);
    size_t total = pointers;
    for (int i = 0; i < count; i++) {
        int size = molber_main_narrow_size(texts[i], code_page);
        if (size <= 0) {
            fprintf(stderr, "Error, couldn't convert the program's %s.\n", what);
            return NULL;
        }
        total += (size_t)size;
    }
    char** out = (char**)malloc(total);
    if (out == NULL) {
        fprintf(stderr, "Error, couldn't allocate memory for the program's %s.\n", what);
        return NULL;
    }
    char* text = (char*)out + pointers;
    char* end = (char*)out + total;
    for (int i = 0; i < count; i++) {
        out[i] = text;
        text += WideCharToMultiByte(code_page, molber_main_flags(code_page), texts[i], -1, text, (int)(end - text),
            NULL, NULL);
    }
    out[count] = NULL;
    return out;
}

// The argument list in code_page; kept for run_code functions of an older
// form that call it.
static inline char** molber_main_narrow_argv(int argc, wchar_t** argv, unsigned int code_page)
{
    return molber_main_narrow_list(argc, argv, code_page, "arguments");
}

// The process's environment as an envp: pointers into the block that
// GetEnvironmentStringsW returns, which is never freed, leaving out the
// "=X:" entries as the C runtime's environ does. NULL, with a message, when
// it cannot be made.
static inline wchar_t** molber_main_wide_envp(int* count)
{
    wchar_t* block = GetEnvironmentStringsW();
    if (block == NULL) {
        fputs("Error, couldn't read the environment for the program.\n", stderr);
        return NULL;
    }
    size_t entries = 0;
    for (wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
        entries += entry[0] != L'=';
    wchar_t** out = (wchar_t**)malloc((entries + 1) * sizeof(wchar_t*));
    if (out == NULL) {
        fputs("Error, couldn't allocate memory for the program's environment.\n", stderr);
        return NULL;
    }
    size_t i = 0;
    for (wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
        if (entry[0] != L'=')
            out[i++] = entry;
    out[i] = NULL;
    *count = (int)entries;
    return out;
}

// Calls program_main with the wide arguments and environment converted to
// code_page and returns its result; 2 when they cannot be converted. The
// blocks are never freed: the program may keep pointers into argv until the
// process ends (atexit handlers, for instance).
static inline int molber_main_call_any(int argc, wchar_t** argv, molber_main_fn program_main, unsigned int code_page)
{
    char** narrow = molber_main_narrow_argv(argc, argv, code_page);
    if (narrow == NULL)
        return 2;
    int entries = 0;
    wchar_t** wide_envp = molber_main_wide_envp(&entries);
    if (wide_envp == NULL)
        return 2;
    char** envp = molber_main_narrow_list(entries, wide_envp, code_page, "environment");
    if (envp == NULL)
        return 2;
    return program_main(argc, narrow, envp);
}

static inline int molber_wmain_call_any(int argc, wchar_t** argv, molber_wmain_fn program_wmain)
{
    int entries = 0;
    wchar_t** envp = molber_main_wide_envp(&entries);
    if (envp == NULL)
        return 2;
    return program_wmain(argc, argv, envp);
}

// program_main in any of main's forms: the cast is what lets one call serve
// them all, as the C runtime's own call of main does. It goes through
// void (*)(void), the type the compiler's cast-function-type check lets
// pass, so that a program built with -Wextra -Werror still builds.
#define molber_main_call(argc, argv, program_main, code_page) \
    molber_main_call_any((argc), (argv), (molber_main_fn)(void (*)(void))(program_main), (code_page))
#define molber_wmain_call(argc, argv, program_wmain) \
    molber_wmain_call_any((argc), (argv), (molber_wmain_fn)(void (*)(void))(program_wmain))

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
        return molber_wmain_call(argc, argv, program_wmain);                                     \
    }
