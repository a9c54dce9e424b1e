// ntdll's file functions, found on first use.
#include "common/nt_file_calls.h"

#include "common/system_library.h"

#include <stdlib.h>
#include <wchar.h>

// Process-wide: filled once under the init-once, then only read.
static SystemLibrary nt_library{nullptr};
// Starts zeroed, and a lookup that fails leaves its entry null, which is what nt_file_calls tests
// for.
static NtFileCalls nt_table;
static INIT_ONCE nt_once = INIT_ONCE_STATIC_INIT;

// Returns TRUE even when a lookup failed: the init-once then counts as done, and the search is not
// repeated on later calls.
static BOOL CALLBACK nt_find(PINIT_ONCE, PVOID, PVOID*)
{
    nt_table.create_file =
        (NtCreateFileFunction)(void*)system_library_procedure(&nt_library, L"ntdll.dll", "NtCreateFile");
    nt_table.query_directory_file = (NtQueryDirectoryFileFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQueryDirectoryFile");
    nt_table.query_information_file = (NtQueryInformationFileFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQueryInformationFile");
    nt_table.status_to_error = (RtlNtStatusToDosErrorFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "RtlNtStatusToDosError");
    nt_table.query_security_object = (NtQuerySecurityObjectFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQuerySecurityObject");
    nt_table.query_full_attributes_file = (NtQueryFullAttributesFileFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQueryFullAttributesFile");
    return TRUE;
}

const NtFileCalls* nt_file_calls(void)
{
    // A second thread arriving during the search waits here until nt_find has returned, so no
    // caller sees a half-filled table.
    InitOnceExecuteOnce(&nt_once, nt_find, nullptr, nullptr);
    // All or nothing: callers may use any entry of a table they get without testing it.
    if (nt_table.create_file == nullptr || nt_table.query_directory_file == nullptr ||
        nt_table.query_information_file == nullptr || nt_table.status_to_error == nullptr ||
        nt_table.query_security_object == nullptr || nt_table.query_full_attributes_file == nullptr)
        return nullptr;
    return &nt_table;
}

// name (length units, not terminated) below directory, or a full NT path
// with none, looked up without regard to case; false when it is too long.
static bool nt_name(UNICODE_STRING* unicode, OBJECT_ATTRIBUTES* attributes, const wchar_t* name, size_t length,
                    HANDLE directory)
{
    // UNICODE_STRING counts bytes in a USHORT. 32767 units make 65534 (0xFFFE) and fit; 32768
    // would make 65536 and wrap to 0.
    if (length * sizeof(wchar_t) > 0xFFFE)
        return false;
    unicode->Length = unicode->MaximumLength = (USHORT)(length * sizeof(wchar_t));
    // Only the pointers are kept: attributes points to unicode, and unicode to name, so all three
    // must live until the native call has returned.
    unicode->Buffer = (PWSTR)name;
    InitializeObjectAttributes(attributes, unicode, OBJ_CASE_INSENSITIVE, directory, nullptr);
    return true;
}

HANDLE nt_open_relative(HANDLE directory, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                        ULONG disposition, ULONG options, NTSTATUS* status)
{
    const NtFileCalls* calls = nt_file_calls();
    *status = (NTSTATUS)0xC0000001u; // STATUS_UNSUCCESSFUL
    UNICODE_STRING unicode;
    OBJECT_ATTRIBUTES attributes;
    // On this path no call is made, and the caller finds the STATUS_UNSUCCESSFUL set above.
    if (calls == nullptr || !nt_name(&unicode, &attributes, name, length, directory))
        return INVALID_HANDLE_VALUE;
    // The call below adds SYNCHRONIZE to the caller's access because FILE_SYNCHRONOUS_IO_NONALERT
    // requires it.
    IO_STATUS_BLOCK io = {};
    HANDLE opened = INVALID_HANDLE_VALUE;
    *status = calls->create_file(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
    // An NTSTATUS is signed: errors and warnings have the top bit set and are negative, successes
    // are zero or more.
    return *status >= 0 ? opened : INVALID_HANDLE_VALUE;
}

enum { NT_PATH_CAPACITY = 32768 };

// \??\ before a drive path, \??\UNC\ for a share, and a \\?\ or \\.\ prefix
// taken as \??\.
size_t nt_path_from(const wchar_t* path, wchar_t* out, size_t capacity)
{
    const wchar_t* rest = path;
    const wchar_t* prefix = L"\\??\\";
    if (path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\') {
        rest = path + 4;
    } else if (path[0] == L'\\' && path[1] == L'\\') {
        rest = path + 2;
        prefix = L"\\??\\UNC\\";
    }
    size_t prefix_length = wcslen(prefix), rest_length = wcslen(rest);
    // The 1 is for the terminator, which the returned length leaves out. Nothing has been written
    // to out when this returns 0.
    if (prefix_length + rest_length + 1 > capacity)
        return 0;
    wmemcpy(out, prefix, prefix_length);
    // Copies the terminator too; nt_create_directory measures the result with wcslen.
    wmemcpy(out + prefix_length, rest, rest_length + 1);
    return prefix_length + rest_length;
}

bool nt_query_attributes(const wchar_t* nt_path, size_t length, NtFileAttributes* out)
{
    const NtFileCalls* calls = nt_file_calls();
    UNICODE_STRING unicode;
    OBJECT_ATTRIBUTES attributes;
    // The null directory makes nt_path a full NT path instead of a relative one.
    return calls != nullptr && nt_name(&unicode, &attributes, nt_path, length, nullptr) &&
           calls->query_full_attributes_file(&attributes, out) >= 0;
}

bool nt_under_wine(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

HANDLE nt_create_directory(const wchar_t* path, PSECURITY_DESCRIPTOR sd, bool inheritable, ACCESS_MASK access,
                           ULONG share, NTSTATUS* status)
{
    const NtFileCalls* calls = nt_file_calls();
    *status = (NTSTATUS)0xC0000001u; // STATUS_UNSUCCESSFUL
    wchar_t* name = (wchar_t*)malloc(NT_PATH_CAPACITY * sizeof(wchar_t));
    // The order matters: name is filled by nt_path_from only after it is known not to be null, and
    // wcslen reads it only after that succeeded.
    if (calls == nullptr || name == nullptr || nt_path_from(path, name, NT_PATH_CAPACITY) == 0 ||
        wcslen(name) * sizeof(wchar_t) > 0xFFFE) {
        // name may be null here, which free accepts.
        free(name);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING unicode;
    unicode.Length = unicode.MaximumLength = (USHORT)(wcslen(name) * sizeof(wchar_t));
    unicode.Buffer = name;
    OBJECT_ATTRIBUTES attributes;
    // OBJ_INHERIT lets child processes inherit the handle. Passing sd here gives the directory its
    // security as it is created, so it never exists with another one.
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | (inheritable ? OBJ_INHERIT : 0), nullptr,
                               sd);
    IO_STATUS_BLOCK io = {};
    // FILE_CREATE in the call below refuses a name that already exists rather than opening it, so
    // a handle returned here belongs to a new directory.
    HANDLE made = INVALID_HANDLE_VALUE;
    *status = calls->create_file(&made, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 FILE_CREATE,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                                 0);
    // Not before the call: unicode.Buffer points into this memory.
    free(name);
    return *status >= 0 ? made : INVALID_HANDLE_VALUE;
}

DWORD nt_status_error(NTSTATUS status)
{
    const NtFileCalls* calls = nt_file_calls();
    // Without the table there is no translation, so every status becomes the general failure code.
    return calls == nullptr ? ERROR_GEN_FAILURE : (DWORD)calls->status_to_error(status);
}

PSECURITY_DESCRIPTOR nt_read_security(HANDLE handle, SECURITY_INFORMATION what)
{
    const NtFileCalls* calls = nt_file_calls();
    if (calls == nullptr)
        return nullptr;
    // A first guess in bytes; when it is too small, the call reports the size needed and the next
    // attempt allocates that, for example 512 and then 700.
    ULONG size = 512;
    // The size asked for may grow between two calls: a few tries.
    for (int attempt = 0; attempt < 4; attempt++) {
        PSECURITY_DESCRIPTOR sd = malloc(size);
        if (sd == nullptr)
            return nullptr;
        ULONG needed = 0;
        NTSTATUS status = calls->query_security_object(handle, what, sd, size, &needed);
        // The block passes to the caller here; every other path frees it or never got one.
        if (status >= 0)
            return sd;
        free(sd);
        // Another try helps only when the buffer was too small and the reported size is larger;
        // otherwise the same request would just be repeated.
        if ((ULONG)status != NT_STATUS_BUFFER_TOO_SMALL || needed <= size)
            return nullptr;
        size = needed;
    }
    // Four buffers in a row were too small.
    return nullptr;
}
