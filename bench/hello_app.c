// The packed hello world of the size rows: a C application library with
// the C runtime linked statically, printing one line.
#include <molber/app.h>

#include <stdio.h>

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    (void)argc;
    (void)argv;
    (void)library_path;
    puts("hello, world");
    return 0;
}
