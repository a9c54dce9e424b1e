// The cache record's parse on the host: a record of N entries in the shape
// of an interpreter's library (a few levels, a few thousand folders), its
// parse and one visit of every item, timed, with the memory the parse adds.
//   bench_record_parse [ENTRIES] [ROUNDS]
// Prints one line: entries, folders, record bytes, the median parse and
// check milliseconds, and the peak resident bytes the parse added.
#include "launcher/cache_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// The process's peak resident bytes since the last reset (Linux keeps it
// in VmHWM; writing 5 to clear_refs resets it to the current size).
long peak_resident()
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kb = strtol(line + 6, nullptr, 10);
    if (f != nullptr)
        fclose(f);
    return kb * 1024;
}

void reset_peak()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

long resident()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        fclose(f);
    }
    return rss * 4096;
}

struct Item {
    std::u16string path;
    bool directory;
    uint64_t size;
};

std::u16string ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    size_t entries = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const char key[] = "0123456789abcdef";
    // lib\python3.11\site-packages\pkgNNN\subNN\module_NNNNNN.py: 25 files a
    // folder, 20 folders a package.
    std::vector<Item> listing;
    CacheRecordWriter writer;
    const std::u16string product = u"{CACHE_DIR}\\Molber\\bench";
    cache_record_start(&writer, key, (const uint16_t*)product.data(), product.size());
    std::string last_package, last_folder;
    listing.push_back({u"lib", true, 0});
    listing.push_back({u"lib\\python3.11", true, 0});
    listing.push_back({u"lib\\python3.11\\site-packages", true, 0});
    size_t folders = 3;
    for (size_t i = 0; i < entries; i++) {
        char package[64], folder[96], file[160];
        snprintf(package, sizeof package, "lib\\python3.11\\site-packages\\pkg%03zu", i / 500);
        snprintf(folder, sizeof folder, "%s\\sub%02zu", package, i / 25 % 20);
        snprintf(file, sizeof file, "%s\\module_%06zu.py", folder, i);
        if (package != last_package) {
            listing.push_back({ascii(package), true, 0});
            last_package = package;
            folders++;
        }
        if (folder != last_folder) {
            listing.push_back({ascii(folder), true, 0});
            last_folder = folder;
            folders++;
        }
        std::u16string name = ascii(file);
        cache_record_add(&writer, (const uint16_t*)name.data(), name.size(), i * 7 % 100000);
        listing.push_back({name, false, i * 7 % 100000});
    }
    if (!cache_record_finish(&writer)) {
        fprintf(stderr, "bench_record_parse: the record could not be made\n");
        return 2;
    }
    std::vector<double> parse_times, check_times;
    long added = 0;
    for (int round = 0; round < rounds; round++) {
        long before = resident();
        reset_peak();
        double start = now_ms();
        CacheTree* tree = cache_tree_parse(writer.data, writer.size, key);
        double parsed = now_ms();
        if (tree == nullptr) {
            fprintf(stderr, "bench_record_parse: the record did not parse\n");
            return 2;
        }
        bool ok = true;
        for (const Item& item : listing)
            ok = ok && cache_tree_visit(tree, (const uint16_t*)item.path.data(), item.path.size(), item.directory,
                                        item.size);
        ok = ok && cache_tree_complete(tree);
        double checked = now_ms();
        added = std::max(added, peak_resident() - before);
        cache_tree_free(tree);
        if (!ok) {
            fprintf(stderr, "bench_record_parse: the listing did not pass\n");
            return 2;
        }
        parse_times.push_back(parsed - start);
        check_times.push_back(checked - parsed);
    }
    printf("%zu %zu %zu %.2f %.2f %ld\n", entries, folders, writer.size, median(parse_times), median(check_times),
           added);
    cache_record_free(&writer);
    return 0;
}
