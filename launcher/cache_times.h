// The cache's quick check under Wine: its directories still carry the
// last-write time the population gave them, and its files their sizes,
// read without a listing.
#pragma once
#include "common/molber_windows.h"
#include "launcher/cache_record.h"

// Whether the quick check stands in for the listing here.
bool cache_times_apply(void);

// At the end of a population, once every entry and the record are written:
// gives the top directory that root holds and each directory of the
// record below it the mark's last-write time. A directory left unmarked
// (one that cannot be opened) only sends later checks to the listing.
void cache_times_mark(const CacheTree* tree, HANDLE root);

// True when the directory that root holds, and that directory (its full
// path) names, and each directory of the record below it still carry the
// mark, and each file of the record is there as a file of its size.
bool cache_times_hold(const CacheTree* tree, HANDLE root, const wchar_t* directory);
