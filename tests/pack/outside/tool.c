/* An existing console program in the outside project, packed through the
   installed main_adapter.h: exits with the length of its first argument in
   bytes (the ANSI code page, as a plain build gets it), 100 without one. */
#include <string.h>

int main(int argc, char** argv)
{
    return argc < 2 ? 100 : (int)strlen(argv[1]);
}
