// Reading the start of a directory's cache record through its handle.
#include "launcher/record_proof.h"

#include "common/nt_file_calls.h"

#include <wchar.h>

bool record_proof_read(HANDLE directory, RecordProof* proof)
{
    NTSTATUS status = 0;
    HANDLE file = nt_open_relative(directory, CACHE_RECORD_NAME, wcslen(CACHE_RECORD_NAME),
                                   FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &status);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // A record of a population under way is its header alone; one of many
    // entries is read only as far as the longest header.
    DWORD got = 0;
    bool read = ReadFile(file, proof->data, sizeof proof->data, &got, nullptr) &&
                cache_record_read_header(proof->data, got, &proof->header);
    CloseHandle(file);
    return read;
}
