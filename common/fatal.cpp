// fatal_exit, portable.
#include "common/fatal.h"

#include <stdio.h>
#include <stdlib.h>

void fatal_exit(const char* message)
{
    puts(message);
    exit(2);
}
