// The native file functions that the removal works through: an open
// relative to a directory's handle, and a listing read through one. The
// documented functions reach a file only by its path, which a link swapped
// in between two calls can redirect.
#pragma once
#include "common/molber_windows.h"

#include <winternl.h>

// Statuses the removal tells apart (winternl.h declares none of them).
enum : ULONG {
    NT_STATUS_NO_MORE_FILES = 0x80000006u,
    NT_STATUS_SHARING_VIOLATION = 0xC0000043u,
    NT_STATUS_OBJECT_NAME_COLLISION = 0xC0000035u,
    NT_STATUS_BUFFER_TOO_SMALL = 0xC0000023u,
    NT_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    NT_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003Au,
    NT_STATUS_CANNOT_DELETE = 0xC0000121u,
};

typedef NTSTATUS(NTAPI* NtCreateFileFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* NtQueryDirectoryFileFunction)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                                      ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                                      BOOLEAN);
typedef NTSTATUS(NTAPI* NtQueryInformationFileFunction)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// FILE_NETWORK_OPEN_INFORMATION, which winternl.h does not declare.
struct NtFileAttributes {
    LARGE_INTEGER creation_time;
    LARGE_INTEGER last_access_time;
    LARGE_INTEGER last_write_time;
    LARGE_INTEGER change_time;
    LARGE_INTEGER allocation_size;
    LARGE_INTEGER end_of_file;
    ULONG attributes;
};
typedef NTSTATUS(NTAPI* NtQueryFullAttributesFileFunction)(POBJECT_ATTRIBUTES, NtFileAttributes*);

typedef ULONG(NTAPI* RtlNtStatusToDosErrorFunction)(NTSTATUS);
typedef NTSTATUS(NTAPI* NtQuerySecurityObjectFunction)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG,
                                                       PULONG);

struct NtFileCalls {
    NtCreateFileFunction create_file;
    NtQueryDirectoryFileFunction query_directory_file;
    NtQueryInformationFileFunction query_information_file;
    RtlNtStatusToDosErrorFunction status_to_error;
    NtQuerySecurityObjectFunction query_security_object;
    NtQueryFullAttributesFileFunction query_full_attributes_file;
};

// The functions from ntdll (found once, from either thread); null when one
// is missing, which no supported system does.
const NtFileCalls* nt_file_calls(void);

// name (not terminated, length units) opened relative to directory, never
// following a reparse point at the last component; options add to
// FILE_OPEN_REPARSE_POINT and synchronous I/O. INVALID_HANDLE_VALUE, with
// the status in *status, when it fails.
HANDLE nt_open_relative(HANDLE directory, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                        ULONG disposition, ULONG options, NTSTATUS* status);

// The NT form of a full Win32 path (drive, UNC or \\?\ form) in out, which
// holds capacity units: its length, or 0 when it does not fit.
size_t nt_path_from(const wchar_t* path, wchar_t* out, size_t capacity);

// The attributes, size and times of what the NT path nt_path (length
// units) names, without a handle: no server round trip under Wine. A
// reparse point at the last level is reported as the system finds it
// (under Wine, as its target). False when it cannot be read.
bool nt_query_attributes(const wchar_t* nt_path, size_t length, NtFileAttributes* out);

// Whether this process runs under Wine, which shows itself by an export of
// its ntdll.
bool nt_under_wine(void);

// A new directory at path (a full Win32 path: drive, UNC or \\?\ form), made
// with the security descriptor sd and opened by that very call, so that the
// handle holds the directory made and no other that a rename put at its
// name. INVALID_HANDLE_VALUE, with the status in *status, when it fails
// (an existing name included).
HANDLE nt_create_directory(const wchar_t* path, PSECURITY_DESCRIPTOR sd, bool inheritable, ACCESS_MASK access,
                           ULONG share, NTSTATUS* status);
// The Win32 error code of an NT status.
DWORD nt_status_error(NTSTATUS status);
// The parts what of the security descriptor of the object that handle holds
// (opened with READ_CONTROL), self-relative, on the heap (free() it); null
// when it cannot be read. GetSecurityInfo does the same, but loads advapi32
// for it: a few milliseconds of every run under Wine.
PSECURITY_DESCRIPTOR nt_read_security(HANDLE handle, SECURITY_INFORMATION what);
