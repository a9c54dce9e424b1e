// ntdll's file functions, found on first use.
#include "common/nt_file_calls.h"

#include "common/system_library.h"

// Process-wide: filled once under the init-once, then only read.
static SystemLibrary nt_library{nullptr};
static NtFileCalls nt_table;
static INIT_ONCE nt_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK nt_find(PINIT_ONCE, PVOID, PVOID*)
{
    nt_table.create_file =
        (NtCreateFileFunction)(void*)system_library_procedure(&nt_library, L"ntdll.dll", "NtCreateFile");
    nt_table.query_directory_file = (NtQueryDirectoryFileFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQueryDirectoryFile");
    nt_table.query_information_file = (NtQueryInformationFileFunction)(void*)system_library_procedure(
        &nt_library, L"ntdll.dll", "NtQueryInformationFile");
    return TRUE;
}

const NtFileCalls* nt_file_calls(void)
{
    InitOnceExecuteOnce(&nt_once, nt_find, nullptr, nullptr);
    if (nt_table.create_file == nullptr || nt_table.query_directory_file == nullptr ||
        nt_table.query_information_file == nullptr)
        return nullptr;
    return &nt_table;
}

HANDLE nt_open_relative(HANDLE directory, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                        ULONG disposition, ULONG options, NTSTATUS* status)
{
    const NtFileCalls* calls = nt_file_calls();
    *status = (NTSTATUS)0xC0000001u; // STATUS_UNSUCCESSFUL
    if (calls == nullptr || length * sizeof(wchar_t) > 0xFFFE)
        return INVALID_HANDLE_VALUE;
    UNICODE_STRING unicode;
    unicode.Length = unicode.MaximumLength = (USHORT)(length * sizeof(wchar_t));
    unicode.Buffer = (PWSTR)name;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE opened = INVALID_HANDLE_VALUE;
    *status = calls->create_file(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
    return *status >= 0 ? opened : INVALID_HANDLE_VALUE;
}
