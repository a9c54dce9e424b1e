// The cache's quick check, which stands in for the listing under Wine.
//
// A directory's last-write time moves to the present whenever an entry is
// made, removed or renamed in it: POSIX asks it of the unix file systems
// below Wine, and Wine reports that time. The population gives every
// directory of the cache one fixed time of the past, the mark; a directory
// that still carries it holds the names it held then, and a path through
// it leads where it led then. So the top is asked first, by the path that
// must name the directory the handle holds, then every level below by its
// path: the tree holds only when every directory shows the mark, so the
// order of those queries does not matter (they share out among threads);
// an entry swapped for a link moves its parent's time. What changes a
// file in place (a truncation, an append) leaves its directory alone: each
// file's size is asked too. The record stays as it is: the same payload
// always makes the same bytes.
//
// Under Wine a handle costs server round trips (a directory's open and
// close about 60 us on a quiet machine and several times that on a busy
// one) and a listed entry 5 to 20 us, while a query by path costs none
// (about 10 us, and it stays so under load): on a tree of many small
// folders this check costs two thirds of the listing on a quiet machine and
// a fifth on a busy one on one thread (a large tree's queries, shared by
// four threads, about a third of that); on a few large folders a quiet
// machine lists faster. On Windows a listing gives a directory's sizes at
// about a microsecond an entry, while each query by path is an open of its
// own through the file system's filters, and the folders above the cache
// may be other users' to change: there the listing stays, and nothing is
// marked.
//
// Where a time differs (the application wrote and removed a file beside
// its modules, say), the caller lists the tree, which decides: the cache
// is then used as before, or repaired.
#include "launcher/cache_times.h"

#include "common/nt_file_calls.h"

#include <stdlib.h>
#include <wchar.h>

#include <atomic>

static_assert(sizeof(wchar_t) == sizeof(uint16_t), "the record's names are UTF-16 units");

enum { CACHE_TIMES_PATH_CAPACITY = 32768 };

// 2000-01-01 00:00:00 UTC: no directory made or changed since has it.
static const uint64_t CACHE_TIMES_MARK = 125911584000000000ull;

bool cache_times_apply(void)
{
    return nt_under_wine();
}

static bool cache_times_set(HANDLE directory)
{
    FILE_BASIC_INFO basic = {};
    // Zero leaves a time as it is.
    basic.LastWriteTime.QuadPart = (LONGLONG)CACHE_TIMES_MARK;
    return SetFileInformationByHandle(directory, FileBasicInfo, &basic, sizeof basic) != 0;
}

void cache_times_mark(const CacheTree* tree, HANDLE root)
{
    if (!cache_times_apply())
        return;
    wchar_t* path = (wchar_t*)malloc(CACHE_TIMES_PATH_CAPACITY * sizeof(wchar_t));
    for (size_t i = 0, n = cache_tree_items(tree); path != nullptr && i < n; i++) {
        if (!cache_tree_item(tree, i).directory)
            continue;
        size_t units = cache_tree_item_path(tree, i, (uint16_t*)path, CACHE_TIMES_PATH_CAPACITY);
        NTSTATUS status = 0;
        HANDLE directory = units == 0 ? INVALID_HANDLE_VALUE
                                      : nt_open_relative(root, path, units, FILE_WRITE_ATTRIBUTES,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                         FILE_OPEN, FILE_DIRECTORY_FILE, &status);
        if (directory != INVALID_HANDLE_VALUE) {
            cache_times_set(directory);
            CloseHandle(directory);
        }
    }
    free(path);
    // A level's time does not move with its children's.
    cache_times_set(root);
}

// A directory's NT path with room behind it for its items' paths.
struct CacheTimesPath {
    wchar_t* text;
    size_t base;
};

// The attributes of item index, found as the kind the record names and
// never as a reparse point.
static bool cache_times_item(const CacheTree* tree, size_t index, CacheTimesPath* path, NtFileAttributes* found)
{
    path->text[path->base] = L'\\';
    size_t start = path->base + 1;
    size_t units = cache_tree_item_path(tree, index, (uint16_t*)path->text + start, CACHE_TIMES_PATH_CAPACITY - start);
    return units != 0 && nt_query_attributes(path->text, start + units, found) &&
           !(found->attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           ((found->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == cache_tree_item(tree, index).directory;
}

// Whether item index is there as the record has it: a directory that still
// carries the mark, a file of its recorded size.
static bool cache_times_item_holds(const CacheTree* tree, size_t index, CacheTimesPath* path)
{
    NtFileAttributes found;
    CacheTreeItem item = cache_tree_item(tree, index);
    return cache_times_item(tree, index, path, &found) &&
           (item.directory ? (uint64_t)found.last_write_time.QuadPart == CACHE_TIMES_MARK
                           : (uint64_t)found.end_of_file.QuadPart == item.size);
}

// The queries of a large tree go on a few threads: each query is work of
// Wine's own, with no server round trip, so they spread over the cores. A
// thread costs its creator about 0.2 ms and starts to work about 1 to
// 1.5 ms later on a busy machine, and its end is waited for (0.3 to
// 0.5 ms): below a few hundred items (10 us each) one thread is faster.
// The threads take the items one by one through a shared index, so one
// that starts late takes fewer; every thread stops once one item differs.
enum {
    CACHE_TIMES_MOST_THREADS = 4,
    CACHE_TIMES_ITEMS_PER_THREAD = 512,
};

struct CacheTimesShare {
    const CacheTree* tree;
    size_t items;
    // The directory's NT path, base units, for the helpers' own copies.
    const wchar_t* top;
    size_t base;
    std::atomic<size_t> next;
    std::atomic<bool> differs;
};

static void cache_times_share(CacheTimesShare* share, CacheTimesPath* path)
{
    for (size_t i; !share->differs.load(std::memory_order_relaxed) && (i = share->next++) < share->items;)
        if (!cache_times_item_holds(share->tree, i, path))
            share->differs.store(true, std::memory_order_relaxed);
}

// A helper without memory for its path leaves its share to the others.
static DWORD WINAPI cache_times_helper(void* context)
{
    CacheTimesShare* share = (CacheTimesShare*)context;
    CacheTimesPath path = {(wchar_t*)malloc(CACHE_TIMES_PATH_CAPACITY * sizeof(wchar_t)), share->base};
    if (path.text != nullptr) {
        wmemcpy(path.text, share->top, share->base);
        cache_times_share(share, &path);
        free(path.text);
    }
    return 0;
}

// Every item asked on the calling thread and the helpers its size calls
// for; the helpers have ended when it returns.
static bool cache_times_items_hold(const CacheTree* tree, CacheTimesPath* path)
{
    CacheTimesShare share = {tree, cache_tree_items(tree), path->text, path->base, {0}, {false}};
    // No more threads than processors: one that waits for a processor
    // only adds its start and end.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    size_t wanted = share.items / CACHE_TIMES_ITEMS_PER_THREAD;
    if (wanted > CACHE_TIMES_MOST_THREADS - 1)
        wanted = CACHE_TIMES_MOST_THREADS - 1;
    if (wanted >= system.dwNumberOfProcessors)
        wanted = system.dwNumberOfProcessors - 1;
    HANDLE helpers[CACHE_TIMES_MOST_THREADS - 1];
    size_t started = 0;
    while (started < wanted &&
           (helpers[started] = CreateThread(nullptr, 0, cache_times_helper, &share, 0, nullptr)) != nullptr)
        started++;
    cache_times_share(&share, path);
    for (size_t i = 0; i < started; i++) {
        WaitForSingleObject(helpers[i], INFINITE);
        CloseHandle(helpers[i]);
    }
    return !share.differs;
}

bool cache_times_hold(const CacheTree* tree, HANDLE root, const wchar_t* directory)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(root, FileBasicInfo, &basic, sizeof basic) ||
        (uint64_t)basic.LastWriteTime.QuadPart != CACHE_TIMES_MARK)
        return false;
    CacheTimesPath path = {(wchar_t*)malloc(CACHE_TIMES_PATH_CAPACITY * sizeof(wchar_t)), 0};
    if (path.text != nullptr)
        path.base = nt_path_from(directory, path.text, CACHE_TIMES_PATH_CAPACITY - 1);
    NtFileAttributes found;
    // The path still names a marked plain directory: the one the handle
    // holds, which cannot be renamed away while it is held.
    bool holds = path.base != 0 && nt_query_attributes(path.text, path.base, &found) &&
                 (uint64_t)found.last_write_time.QuadPart == CACHE_TIMES_MARK &&
                 (found.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                     FILE_ATTRIBUTE_DIRECTORY &&
                 cache_times_items_hold(tree, &path);
    free(path.text);
    return holds;
}
