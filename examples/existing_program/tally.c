/* An existing console program, written with no launcher in mind: counts the
   lines, words and bytes of the files it is given, or of standard input,
   and exits 1 when a file cannot be read. */
#include "count.h"

#include <stdio.h>
#include <string.h>

static void tally_print(const struct count* c, const char* name)
{
    printf("%8lu %8lu %8lu %s\n", c->lines, c->words, c->bytes, name);
}

int main(int argc, char** argv)
{
    struct count total = {0, 0, 0};
    int status = 0;
    if (argc < 2) {
        count_stream(stdin, &total);
        tally_print(&total, "-");
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        FILE* f = fopen(argv[i], "rb");
        if (f == NULL) {
            fprintf(stderr, "tally: cannot open %s\n", argv[i]);
            status = 1;
            continue;
        }
        struct count c = {0, 0, 0};
        count_stream(f, &c);
        fclose(f);
        tally_print(&c, argv[i]);
        count_add(&total, &c);
    }
    if (argc > 2)
        tally_print(&total, "total");
    return status;
}
