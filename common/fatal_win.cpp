// fatal_system_error with the system's own English text for the code.
#include "common/fatal.h"
#include "common/molber_windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void fatal_system_error(const char* message, uint32_t code)
{
    // Runs before either branch prints, since both end in exit and nothing after them returns
    // here.
    fatal_run_exit_hook();
    if (code == 0) {
        fatal_print(stderr, "%s (%s)\n", message, FATAL_NO_ERROR_CODE_TEXT);
        exit(2);
    }
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer. No inserts are passed, so any %1 in a message has to stay as it
    // is.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0x0409, (LPSTR)&text, 0, nullptr);
    if (n == 0 || text == nullptr) {
        fatal_print(stderr, "%s ([Error %ld] %s)\n", message, (long)code, FATAL_UNKNOWN_ERROR_TEXT);
        exit(2);
    }
    // System messages end in a line break, which would push the closing parenthesis onto a line of
    // its own.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = 0;
    fatal_print(stderr, "%s ([Error %ld] %s)\n", message, (long)code, text);
    exit(2);
}
