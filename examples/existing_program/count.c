/*
 * Tallies a stream byte by byte, adding to whatever the struct already holds, so callers zero it
 * first; tallies can then be summed.
 */
#include "count.h"

#include <ctype.h>

void count_stream(FILE* f, struct count* c)
{
    int in_word = 0;
    for (int ch; (ch = getc(f)) != EOF;) {
        c->bytes++;
        if (ch == '\n')
            c->lines++;
        /* A word counts at its first non-space byte, so one cut off by end of file is included. */
        if (isspace(ch))
            in_word = 0;
        else if (!in_word) {
            in_word = 1;
            c->words++;
        }
    }
}

void count_add(struct count* total, const struct count* c)
{
    total->lines += c->lines;
    total->words += c->words;
    total->bytes += c->bytes;
}
