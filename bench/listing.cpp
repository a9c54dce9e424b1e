// The platform's cost of listing a tree: one walk of names and sizes from
// the directory listing (FindFirstFileExW, basic information, large
// fetches), no file opened, as the cached mode's check makes it. Writes the
// walk's seconds and the count of files it saw into the file that
// MOLBER_BENCH_PHASES names.
//   bench_listing.exe DIRECTORY
#include "common/molber_windows.h"

#include <stdint.h>
#include <stdio.h>

#include <string>

static uint64_t listing_walk(const std::wstring& directory, uint64_t* bytes)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    uint64_t files = 0;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            files += listing_walk(directory + L"\\" + name, bytes);
        } else {
            files++;
            *bytes += (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return files;
}

static double listing_now(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_listing DIRECTORY\n");
        return 2;
    }
    double start = listing_now();
    uint64_t bytes = 0;
    uint64_t files = listing_walk(argv[1], &bytes);
    double seconds = listing_now() - start;
    if (files == 0) {
        fprintf(stderr, "bench_listing: no files below %ls\n", argv[1]);
        return 2;
    }
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"MOLBER_BENCH_PHASES", path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        FILE* out = _wfopen(path, L"wb");
        if (out != nullptr) {
            fprintf(out, "%.6f %llu\n", seconds, (unsigned long long)files);
            fclose(out);
        }
    }
    return 0;
}
