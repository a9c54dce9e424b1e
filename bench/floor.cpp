// The floor of unpacking: only the work no unpacker can avoid on a payload.
// It decodes the frame into one 128 KB buffer, writes every entry with
// CreateFileW/WriteFile below a fresh directory in %TEMP%, and deletes all
// of it again. When MOLBER_BENCH_PHASES names a file, it writes there the
// seconds its writing and its deleting took.
//   bench_floor.exe PAYLOAD_FILE
#include "common/molber_windows.h"
#include "payload/payload_format.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <zstd.h>

// Small enough to stay in the processor's cache between the decoder's
// writing and WriteFile's reading: with 8 MB, the writes of a 256 MB tree
// took five times as long under Wine (550 ms against 100), the decoding
// no less.
enum { FLOOR_OUTPUT_SIZE = 128 << 10 };

// Ends the process with exit code 2 and never returns, so callers carry on without an error path.
// An error of 0 stands for failures that have no Windows error code, such as a decoder error.
static void floor_fail(const char* what, DWORD error)
{
    fprintf(stderr, "bench_floor: %s failed (error %lu)\n", what, error);
    exit(2);
}

// output.pos has two roles: ZSTD_decompressStream uses it as its write position, and afterwards it
// is rewound to be the read position. valid keeps the number of decoded bytes, so the unread ones
// lie from output.pos up to valid. All zero means nothing is unread, and the first refill then
// decodes.
struct FloorStream {
    ZSTD_DCtx* decoder;
    ZSTD_inBuffer input;
    ZSTD_outBuffer output;
    size_t valid;
};

// Refills the output buffer once it is used up; false when the frame holds
// nothing more.
static bool floor_refill(FloorStream* s)
{
    // A loop, because a decoder call may consume input, such as a frame header, without producing
    // a byte. While unread bytes remain it does nothing, so callers may call it before every read.
    while (s->output.pos == s->valid) {
        if (s->input.pos == s->input.size)
            return false;
        s->output.pos = 0;
        s->output.size = FLOOR_OUTPUT_SIZE;
        size_t result = ZSTD_decompressStream(s->decoder, &s->output, &s->input);
        if (ZSTD_isError(result))
            floor_fail(ZSTD_getErrorName(result), 0);
        s->valid = s->output.pos;
        s->output.pos = 0;
        // A result of 0 means the frame is complete and flushed. If that same call still produced
        // bytes, they are handed out first.
        if (result == 0 && s->valid == 0)
            return false;
    }
    return true;
}

// Copies exactly count bytes, refilling as often as needed, so a name or a size may straddle two
// fillings of the output buffer. A stream that ends too early ends the process.
static void floor_take(FloorStream* s, void* destination, size_t count)
{
    unsigned char* out = (unsigned char*)destination;
    while (count > 0) {
        if (!floor_refill(s))
            floor_fail("reading past the entry stream", 0);
        size_t n = s->valid - s->output.pos;
        if (n > count)
            n = count;
        memcpy(out, (unsigned char*)s->output.dst + s->output.pos, n);
        s->output.pos += n;
        out += n;
        count -= n;
    }
}

// Reads 16-bit units, low byte first, up to a zero unit that is consumed but not stored. An empty
// name marks the end of the entries and gives false; no size follows it.
static bool floor_name(FloorStream* s, std::wstring* name)
{
    name->clear();
    for (;;) {
        unsigned char unit[2];
        floor_take(s, unit, 2);
        wchar_t c = (wchar_t)(unit[0] | unit[1] << 8);
        if (c == 0)
            return !name->empty();
        name->push_back(c);
    }
}

// Reads eight bytes, lowest first, and builds the value from the highest down. With bytes 2C 01
// followed by six zeros, size is 1 after i = 1 and 1 * 256 + 44 = 300 after i = 0.
static uint64_t floor_size(FloorStream* s)
{
    unsigned char bytes[8];
    floor_take(s, bytes, 8);
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--)
        size = size << 8 | bytes[i];
    return size;
}

// What floor_remove needs to undo the writing. directories holds each parent before its children,
// and made holds the directory paths already dealt with, so that later entries skip the system
// call.
struct FloorTree {
    std::wstring root;
    std::set<std::wstring> made;
    std::vector<std::wstring> directories;
    std::vector<std::wstring> files;
};

static void floor_make_parents(FloorTree* tree, const std::wstring& path)
{
    for (size_t cut = tree->root.size() + 1; (cut = path.find(L'\\', cut)) != std::wstring::npos; cut++) {
        std::wstring directory = path.substr(0, cut);
        if (!tree->made.insert(directory).second)
            continue;
        if (!CreateDirectoryW(directory.c_str(), nullptr)) {
            DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS)
                floor_fail("CreateDirectoryW", error);
        }
        tree->directories.push_back(directory);
    }
}

// Expects the stream to stand right after the entry's size and consumes exactly size bytes, which
// leaves it at the next entry's name. An entry of size 0 becomes an empty file without touching
// the stream.
static void floor_write_entry(FloorStream* s, FloorTree* tree, const std::wstring& name, uint64_t size)
{
    std::wstring path = tree->root + L"\\" + name;
    floor_make_parents(tree, path);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        floor_fail("CreateFileW", error);
    }
    tree->files.push_back(path);
    // Straight from the decoder's output: no copy through a small buffer.
    while (size > 0) {
        if (!floor_refill(s))
            floor_fail("reading past the entry stream", 0);
        size_t n = s->valid - s->output.pos;
        // The buffer may already hold the start of the next entry. With 300 unread bytes and 200
        // left in this file, 200 are written and the other 100 stay for floor_name. The cast loses
        // nothing, as size is below n here.
        if (n > size)
            n = (size_t)size;
        DWORD written = 0;
        if (!WriteFile(file, (unsigned char*)s->output.dst + s->output.pos, (DWORD)n, &written, nullptr) ||
            written != n) {
            DWORD error = GetLastError();
            floor_fail("WriteFile", error);
        }
        s->output.pos += n;
        size -= n;
    }
    CloseHandle(file);
}

// RemoveDirectoryW takes only empty directories, so the files go first, then the directories in
// reverse order of creation, children before parents, and the root last.
static void floor_remove(const FloorTree& tree)
{
    std::set<std::wstring> removed;
    for (auto f = tree.files.rbegin(); f != tree.files.rend(); ++f) {
        // A path written twice is listed twice but can be deleted only once.
        if (!removed.insert(*f).second)
            continue;
        if (!DeleteFileW(f->c_str())) {
            DWORD error = GetLastError();
            floor_fail("DeleteFileW", error);
        }
    }
    for (auto d = tree.directories.rbegin(); d != tree.directories.rend(); ++d) {
        if (!RemoveDirectoryW(d->c_str())) {
            DWORD error = GetLastError();
            floor_fail("RemoveDirectoryW", error);
        }
    }
    if (!RemoveDirectoryW(tree.root.c_str())) {
        DWORD error = GetLastError();
        floor_fail("RemoveDirectoryW", error);
    }
}

static double floor_now(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

static void floor_report_phases(double writing, double deleting)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"MOLBER_BENCH_PHASES", path, MAX_PATH);
    // 0 means the variable is unset or empty; a value that does not fit returns the size it needs,
    // which is at least MAX_PATH. Either way the run goes on without a report.
    if (n == 0 || n >= MAX_PATH)
        return;
    FILE* out = _wfopen(path, L"wb");
    if (out == nullptr)
        return;
    fprintf(out, "%.6f %.6f\n", writing, deleting);
    fclose(out);
}

// Maps the whole payload read-only. The view stays mapped until the process ends, so the decoder
// can read from it directly. An empty file fails at CreateFileMappingW, which cannot map zero
// bytes.
static const unsigned char* floor_map(const wchar_t* path, size_t* size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        floor_fail("opening the payload", error);
    }
    LARGE_INTEGER length;
    GetFileSizeEx(file, &length);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        DWORD error = GetLastError();
        floor_fail("CreateFileMappingW", error);
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        DWORD error = GetLastError();
        floor_fail("MapViewOfFile", error);
    }
    *size = (size_t)length.QuadPart;
    return (const unsigned char*)view;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_floor PAYLOAD_FILE\n");
        return 2;
    }
    // Taken before the payload is mapped, so the writing phase covers mapping and decoding as well
    // as the file writes.
    double start = floor_now();
    size_t size = 0;
    const unsigned char* payload = floor_map(argv[1], &size);
    if (size < PAYLOAD_MAGIC_SIZE || memcmp(payload, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0)
        floor_fail("the payload header", 0);

    wchar_t temp[MAX_PATH];
    DWORD temp_length = GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH);
    if (temp_length == 0 || temp_length >= MAX_PATH)
        floor_fail("reading TEMP", 0);
    FloorTree tree;
    tree.root = std::wstring(temp) + L"\\floor_" + std::to_wstring(GetCurrentProcessId());
    // Fails if the directory exists already, so the run never mixes its files with older ones.
    if (!CreateDirectoryW(tree.root.c_str(), nullptr)) {
        DWORD error = GetLastError();
        floor_fail("CreateDirectoryW", error);
    }

    FloorStream s = {};
    s.decoder = ZSTD_createDCtx();
    s.input.src = payload + PAYLOAD_MAGIC_SIZE;
    // The frame alone: the decoder never sees the trailer.
    s.input.size = size - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE;
    s.output.dst = malloc(FLOOR_OUTPUT_SIZE);
    if (s.decoder == nullptr || s.output.dst == nullptr)
        floor_fail("allocating the decoder", 0);
    std::wstring name;
    // The name has to be read in full before floor_size is called, as both advance the same
    // stream.
    while (floor_name(&s, &name))
        floor_write_entry(&s, &tree, name, floor_size(&s));
    ZSTD_freeDCtx(s.decoder);
    free(s.output.dst);
    double written = floor_now();
    floor_remove(tree);
    floor_report_phases(written - start, floor_now() - written);
    return 0;
}
