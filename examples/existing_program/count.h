/* Counting lines, words and bytes of a stream. */
#pragma once

#include <stdio.h>

struct count {
    unsigned long lines, words, bytes;
};

void count_stream(FILE* f, struct count* c);
void count_add(struct count* total, const struct count* c);
