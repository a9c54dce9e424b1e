// What each way of reading a tree's names and sizes costs on this system,
// the choices the cached mode's check had: the listing walk (a handle per
// directory, then its listing), an attribute query by full path for every
// file, one relative to a directory's handle, and a query of each
// directory's last-write time alone (all a check would read of a tree
// whose files were sealed read-only). Prints the medians of
// ROUNDS interleaved rounds: per directory for the handles, per entry for
// the listing, per file for the queries.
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
    std::vector<double> walk, open, close, entry, query, times;
    size_t failed = 0;
    for (int round = 0; round < rounds; round++) {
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
    printf("attribute query relative to a directory's handle: status 0x%08lx%s\n", (unsigned long)relative_status,
           relative_status == 0 ? "" : " (not answered)");
    return 0;
}
