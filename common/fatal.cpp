// fatal_exit and the formatting of every fatal message, portable.
#include "common/fatal.h"

#include "common/text_format.h"
#include "common/wide.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

void (*fatal_exit_hook)(void);
void (*fatal_message_sink)(FILE* stream, const char* text);

void fatal_print(FILE* stream, const char* format, ...)
{
    // Room for a message with a full path in it; a longer one gets a buffer
    // of its own.
    static char text[32768];
    char* out = text;
    va_list args;
    va_start(args, format);
    int n = text_vformat(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof text) {
        out = (char*)malloc((size_t)n + 1);
        if (out == nullptr)
            abort();
        va_start(args, format);
        text_vformat(out, (size_t)n + 1, format, args);
        va_end(args);
    }
    if (fatal_message_sink != nullptr)
        fatal_message_sink(stream, out);
    else
        fputs(out, stream);
}

const char* fatal_utf8(const wchar_t* text)
{
    // Three bytes for each unit of the longest wide text a message holds.
    static char utf8[WIDE_ENV_VALUE_CAPACITY * 3 + 1];
    wide_to_utf8(utf8, sizeof utf8, text);
    return utf8;
}

void fatal_run_exit_hook(void)
{
    if (fatal_exit_hook != nullptr)
        fatal_exit_hook();
}

void fatal_exit(const char* message)
{
    fatal_run_exit_hook();
    fatal_print(stdout, "%s\n", message);
    exit(2);
}
