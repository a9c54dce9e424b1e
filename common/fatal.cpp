// fatal_exit, portable.
#include "common/fatal.h"

#include <stdio.h>
#include <stdlib.h>

void (*fatal_exit_hook)(void);

void fatal_run_exit_hook(void)
{
    if (fatal_exit_hook != nullptr)
        fatal_exit_hook();
}

void fatal_exit(const char* message)
{
    fatal_run_exit_hook();
    puts(message);
    exit(2);
}
