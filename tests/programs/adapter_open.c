// A console program that opens its first argument with fopen, as lz4 and
// tinyxml2's test program open the files they are given, and prints
// "name=HEX" (the bytes of argv[1]) and then "read=TEXT" with the file's
// first line, or "failed=ERRNO". Exits 0 when the file was read, 1 when not.
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        puts("usage: adapter_open FILE");
        return 2;
    }
    printf("name=");
    for (const unsigned char* p = (const unsigned char*)argv[1]; *p; p++)
        printf("%02x", *p);
    printf("\n");
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) {
        printf("failed=%d\n", errno);
        return 1;
    }
    char line[256] = "";
    if (fgets(line, sizeof line, f) == NULL)
        line[0] = 0;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    printf("read=%s\n", line);
    return 0;
}
