// A plain executable, built like the launcher (same C runtime, no wildcard
// expansion), that reports the argument vector its runtime parsed in the
// probe's format: argc=N and hex[i]=UTF-16 units in hex.
#include <stdio.h>
#include <wchar.h>

extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv)
{
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++) {
        printf("hex[%d]=", i);
        for (const wchar_t* p = argv[i]; *p != 0; p++)
            printf("%04x", (unsigned)*p);
        printf("\n");
    }
    return 0;
}
