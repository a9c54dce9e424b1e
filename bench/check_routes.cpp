// What each way of reading a tree's names and sizes costs on this system,
// the choices the cached mode's check had: the listing walk (a handle per
// directory, then its listing), an attribute query by full path for every
// file, one relative to a directory's handle, and a query of each
// directory's last-write time alone (all a check would read of a tree
// whose files were sealed read-only), and the native query by full NT path
// of every directory and file, as the quick check makes it, spread over 1,
// 2, 4 and 8 threads (the calling thread among them; the others made for
// the round and waited for, their start and end counted), the items split
// in contiguous ranges or taken in small runs through a shared index.
// Prints the medians of ROUNDS interleaved rounds: per directory for the
// handles, per entry for the listing, per file for the queries, and what a
// thread's start and end cost, in parts (the process's first thread's
// apart).
//   bench_check_routes.exe DIRECTORY [ROUNDS]
#include "common/molber_windows.h"

#include <winternl.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

typedef NTSTATUS(NTAPI* QueryDirectoryFunction)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
struct NetworkOpenInformation {
    LARGE_INTEGER creation, access, write, change, allocation, end_of_file;
    ULONG attributes;
};
typedef NTSTATUS(NTAPI* QueryFullAttributesFunction)(POBJECT_ATTRIBUTES, NetworkOpenInformation*);

struct DirectoryEntry {
    ULONG next, index;
    LARGE_INTEGER creation, access, write, change, end_of_file, allocation;
    ULONG attributes, name_bytes;
    WCHAR name[1];
};

static QueryDirectoryFunction query_directory;
static QueryFullAttributesFunction query_full_attributes;

static double routes_now(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

struct WalkCost {
    double open = 0, list = 0, close = 0;
    size_t directories = 0, entries = 0;
};

struct Tree {
    std::vector<std::wstring> directories; // relative, "" for the top
    std::vector<std::pair<size_t, std::wstring>> files; // directory index, name
};

static void routes_walk(const std::wstring& top, const std::wstring& relative, WalkCost* cost, Tree* tree)
{
    std::wstring path = relative.empty() ? top : top + L"\\" + relative;
    double at = routes_now();
    HANDLE directory = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    cost->open += routes_now() - at;
    if (directory == INVALID_HANDLE_VALUE)
        return;
    cost->directories++;
    size_t self = tree == nullptr ? 0 : tree->directories.size();
    if (tree != nullptr)
        tree->directories.push_back(relative);
    std::vector<std::wstring> below;
    std::vector<unsigned char> listing(16384);
    for (BOOLEAN first = TRUE;; first = FALSE) {
        IO_STATUS_BLOCK io = {};
        at = routes_now();
        NTSTATUS status = query_directory(directory, nullptr, nullptr, nullptr, &io, listing.data(),
                                          (ULONG)listing.size(), FileDirectoryInformation, FALSE, nullptr, first);
        cost->list += routes_now() - at;
        if (status != 0)
            break;
        for (size_t offset = 0;;) {
            const DirectoryEntry* entry = (const DirectoryEntry*)(listing.data() + offset);
            std::wstring name(entry->name, entry->name_bytes / sizeof(WCHAR));
            if (name != L"." && name != L"..") {
                cost->entries++;
                if (entry->attributes & FILE_ATTRIBUTE_DIRECTORY)
                    below.push_back(relative.empty() ? name : relative + L"\\" + name);
                else if (tree != nullptr)
                    tree->files.push_back({self, name});
            }
            if (entry->next == 0)
                break;
            offset += entry->next;
        }
    }
    at = routes_now();
    CloseHandle(directory);
    cost->close += routes_now() - at;
    for (const std::wstring& next : below)
        routes_walk(top, next, cost, tree);
}

static double routes_median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The threaded route's share of the work: every item's NT path, and
// either a range of them or the shared index that hands out runs.
enum { ROUTES_RUN = 16, ROUTES_MOST_THREADS = 8 };
struct RoutesWork {
    const std::vector<std::wstring>* paths;
    size_t begin, end;
    volatile LONG* next; // null for a fixed range
    LONG failed;
};

static void routes_query(const std::wstring& path, LONG* failed)
{
    UNICODE_STRING name;
    name.Length = name.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
    name.Buffer = (PWSTR)path.c_str();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    NetworkOpenInformation information;
    *failed += query_full_attributes(&attributes, &information) != 0;
}

static DWORD WINAPI routes_share(void* context)
{
    RoutesWork* work = (RoutesWork*)context;
    const std::vector<std::wstring>& paths = *work->paths;
    if (work->next == nullptr) {
        for (size_t i = work->begin; i < work->end; i++)
            routes_query(paths[i], &work->failed);
        return 0;
    }
    for (;;) {
        size_t begin = (size_t)InterlockedExchangeAdd(work->next, ROUTES_RUN);
        if (begin >= paths.size())
            return 0;
        size_t end = std::min(paths.size(), begin + ROUTES_RUN);
        for (size_t i = begin; i < end; i++)
            routes_query(paths[i], &work->failed);
    }
}

// Every path queried on threads threads, the calling one among them: the
// seconds from the first thread's creation to the last one's end.
static double routes_threaded(const std::vector<std::wstring>& paths, int threads, bool shared, size_t* failed)
{
    RoutesWork work[ROUTES_MOST_THREADS];
    HANDLE handles[ROUTES_MOST_THREADS];
    volatile LONG next = 0;
    double at = routes_now();
    for (int i = 0; i < threads; i++) {
        work[i] = RoutesWork{&paths, paths.size() * (size_t)i / (size_t)threads,
                             paths.size() * (size_t)(i + 1) / (size_t)threads, shared ? &next : nullptr, 0};
        if (i > 0 && (handles[i] = CreateThread(nullptr, 64 * 1024, routes_share, &work[i],
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)) == nullptr) {
            fprintf(stderr, "bench_check_routes: CreateThread failed (error %lu)\n", GetLastError());
            exit(2);
        }
    }
    routes_share(&work[0]);
    if (threads > 1)
        WaitForMultipleObjects((DWORD)threads - 1, handles + 1, TRUE, INFINITE);
    double seconds = routes_now() - at;
    for (int i = 0; i < threads; i++) {
        *failed += (size_t)work[i].failed;
        if (i > 0)
            CloseHandle(handles[i]);
    }
    return seconds;
}

// A thread's start and end, in parts: the creating call, the time until
// the new thread runs its first instruction, and from its last one until
// a wait for it returns.
struct ThreadCost {
    double call, start, end;
};
static volatile double routes_thread_ran;

static DWORD WINAPI routes_nothing(void*)
{
    routes_thread_ran = routes_now();
    return 0;
}

static ThreadCost routes_thread_cost(void)
{
    double at = routes_now();
    HANDLE thread = CreateThread(nullptr, 64 * 1024, routes_nothing, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    double made = routes_now();
    if (thread == nullptr)
        return ThreadCost{0, 0, 0};
    WaitForSingleObject(thread, INFINITE);
    double waited = routes_now();
    CloseHandle(thread);
    return ThreadCost{made - at, routes_thread_ran - at, waited - routes_thread_ran};
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_check_routes DIRECTORY [ROUNDS]\n");
        return 2;
    }
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    query_directory = (QueryDirectoryFunction)(void*)GetProcAddress(ntdll, "NtQueryDirectoryFile");
    query_full_attributes = (QueryFullAttributesFunction)(void*)GetProcAddress(ntdll, "NtQueryFullAttributesFile");
    int rounds = argc > 2 ? _wtoi(argv[2]) : 11;
    // Before any other thread: what a launcher's check would pay for its first.
    ThreadCost first_thread = routes_thread_cost();
    std::wstring top = argv[1];
    Tree tree;
    WalkCost first;
    routes_walk(top, L"", &first, &tree);
    if (tree.files.empty()) {
        fprintf(stderr, "bench_check_routes: no files below %ls\n", argv[1]);
        return 2;
    }
    std::vector<std::wstring> full, directories;
    for (const std::wstring& directory : tree.directories)
        directories.push_back(directory.empty() ? top : top + L"\\" + directory);
    for (const auto& file : tree.files) {
        const std::wstring& directory = tree.directories[file.first];
        full.push_back(top + L"\\" + (directory.empty() ? file.second : directory + L"\\" + file.second));
    }
    // The quick check's items: every directory below the top and every
    // file, by NT path.
    std::vector<std::wstring> native;
    for (size_t i = 1; i < directories.size(); i++)
        native.push_back(L"\\??\\" + directories[i]);
    for (const std::wstring& path : full)
        native.push_back(L"\\??\\" + path);
    static const int thread_counts[] = {1, 2, 4, 8};
    enum { COUNTS = sizeof thread_counts / sizeof thread_counts[0] };
    std::vector<double> threaded[COUNTS][2], thread_call, thread_start, thread_end;
    std::vector<double> walk, open, close, entry, query, times;
    size_t failed = 0;
    for (int round = 0; round < rounds; round++) {
        // Each round takes the threaded variants in another order, so that
        // none always runs first after the listing.
        for (int k = 0; k < COUNTS * 2; k++) {
            int variant = (k + round) % (COUNTS * 2);
            threaded[variant / 2][variant % 2].push_back(
                routes_threaded(native, thread_counts[variant / 2], variant % 2 == 1, &failed));
        }
        ThreadCost thread = routes_thread_cost();
        thread_call.push_back(thread.call);
        thread_start.push_back(thread.start);
        thread_end.push_back(thread.end);
        WalkCost cost;
        double at = routes_now();
        routes_walk(top, L"", &cost, nullptr);
        walk.push_back(routes_now() - at);
        open.push_back(cost.open / (double)cost.directories);
        close.push_back(cost.close / (double)cost.directories);
        entry.push_back(cost.list / (double)cost.entries);
        at = routes_now();
        for (const std::wstring& path : full) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            failed += !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
        }
        query.push_back((routes_now() - at) / (double)full.size());
        at = routes_now();
        for (const std::wstring& path : directories) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            failed += !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
        }
        times.push_back(routes_now() - at);
    }
    // A query relative to a directory's handle, which needs no path above
    // it: whether the system answers one at all.
    HANDLE directory = CreateFileW(top.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto& sample = tree.files.front();
    std::wstring relative = tree.directories[sample.first].empty()
                                ? sample.second
                                : tree.directories[sample.first] + L"\\" + sample.second;
    UNICODE_STRING name;
    name.Length = name.MaximumLength = (USHORT)(relative.size() * sizeof(WCHAR));
    name.Buffer = (PWSTR)relative.c_str();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, directory, nullptr);
    NetworkOpenInformation information;
    NTSTATUS relative_status = query_full_attributes(&attributes, &information);
    CloseHandle(directory);
    printf("tree: %zu directories, %zu files; %d rounds, medians\n", first.directories, tree.files.size(), rounds);
    printf("listing walk: %.2f ms (%.2f ms per 1,000 files): a directory's open %.1f us and close %.1f us, "
           "%.2f us per listed entry\n",
           routes_median(walk) * 1e3, routes_median(walk) * 1e6 / (double)tree.files.size(), routes_median(open) * 1e6,
           routes_median(close) * 1e6, routes_median(entry) * 1e6);
    printf("attribute query by full path: %.2f us per file (%.2f ms per 1,000 files)%s\n", routes_median(query) * 1e6,
           routes_median(query) * 1e6, failed ? ", some failed" : "");
    printf("the directories' times alone: %.2f ms (%.2f ms per 1,000 files)\n", routes_median(times) * 1e3,
           routes_median(times) * 1e6 / (double)tree.files.size());
    printf("a thread's start and end: CreateThread's call %.0f us, to its first instruction %.0f us, from its last "
           "until the wait returns %.0f us; the process's first thread %.0f, %.0f and %.0f us\n",
           routes_median(thread_call) * 1e6, routes_median(thread_start) * 1e6, routes_median(thread_end) * 1e6,
           first_thread.call * 1e6, first_thread.start * 1e6, first_thread.end * 1e6);
    for (int k = 0; k < COUNTS; k++)
        printf("native query by NT path of %zu items on %d thread%s: ranges %.2f ms, shared index %.2f ms "
               "(%.2f and %.2f ms per 1,000 files)\n",
               native.size(), thread_counts[k], thread_counts[k] == 1 ? "" : "s", routes_median(threaded[k][0]) * 1e3,
               routes_median(threaded[k][1]) * 1e3, routes_median(threaded[k][0]) * 1e6 / (double)tree.files.size(),
               routes_median(threaded[k][1]) * 1e6 / (double)tree.files.size());
    printf("attribute query relative to a directory's handle: status 0x%08lx%s\n", (unsigned long)relative_status,
           relative_status == 0 ? "" : " (not answered)");
    return 0;
}
