// molber-spawn [--env NAME=VALUE]... [--unset NAME]... [--exit-file FILE]
//              [--ready-file FILE] -- PROGRAM [ARG]...
// Sets and removes variables from the Windows side, runs PROGRAM with the
// arguments re-quoted, waits, writes its full 32-bit exit code in decimal to
// FILE (the unix side of Wine sees only 8 bits of it) and exits with it.
// The ready file is made just before PROGRAM starts. Every failure of the
// spawner's own is told on stderr and ends it with 125, with no exit file.
#include "common/molber_windows.h"
#include "tests/support/test_process.h"

#include <errno.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

// Console events are meant for the program under test; the spawner stays
// to report its exit code. A handler, not SetConsoleCtrlHandler(NULL, TRUE):
// the ignore flag would be inherited and hide Ctrl+C from the child.
static BOOL WINAPI spawn_ignore_event(DWORD)
{
    return TRUE;
}

int wmain(int argc, wchar_t** argv)
{
    SetConsoleCtrlHandler(spawn_ignore_event, TRUE);
    const wchar_t* exit_file = nullptr;
    const wchar_t* ready_file = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        if (wcscmp(argv[i], L"--") == 0) {
            i++;
            break;
        }
        if (wcscmp(argv[i], L"--env") == 0 && i + 1 < argc) {
            wchar_t* spec = argv[++i];
            wchar_t* eq = wcschr(spec, L'=');
            if (eq == nullptr) {
                fwprintf(stderr, L"molber-spawn: --env wants NAME=VALUE, got %ls\n", spec);
                return 125;
            }
            *eq = 0;
            SetEnvironmentVariableW(spec, eq + 1);
        } else if (wcscmp(argv[i], L"--unset") == 0 && i + 1 < argc) {
            SetEnvironmentVariableW(argv[++i], nullptr);
        } else if (wcscmp(argv[i], L"--ready-file") == 0 && i + 1 < argc) {
            ready_file = argv[++i];
        } else if (wcscmp(argv[i], L"--exit-file") == 0 && i + 1 < argc) {
            exit_file = argv[++i];
        } else {
            fwprintf(stderr, L"molber-spawn: unknown option %ls\n", argv[i]);
            return 125;
        }
    }
    if (i >= argc) {
        fwprintf(stderr, L"molber-spawn: no program given\n");
        return 125;
    }
    std::wstring command_line;
    for (int k = i; k < argc; k++) {
        if (k > i)
            command_line += L' ';
        command_line += quote_argument(argv[k]);
    }
    // Tests that send console events wait for this: from here on the
    // spawner outlives them. Without it, the program was never started.
    if (ready_file != nullptr) {
        HANDLE h = CreateFileW(ready_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            fwprintf(stderr, L"molber-spawn: cannot make the ready file %ls (error %lu)\n", ready_file,
                     GetLastError());
            return 125;
        }
        CloseHandle(h);
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!create_process_retrying(nullptr, command_line.data(), true, 0, nullptr, nullptr, &si, &pi)) {
        DWORD error = GetLastError();
        fwprintf(stderr, L"molber-spawn: cannot start %ls (error %lu)\n", argv[i], error);
        return 125;
    }
    CloseHandle(pi.hThread);
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) {
        fwprintf(stderr, L"molber-spawn: no exit code from %ls (error %lu)\n", argv[i], GetLastError());
        return 125;
    }
    CloseHandle(pi.hProcess);
    if (exit_file != nullptr) {
        FILE* f = _wfopen(exit_file, L"w");
        bool written = f != nullptr && fprintf(f, "%lu\n", (unsigned long)code) > 0;
        if (f != nullptr && fclose(f) != 0)
            written = false;
        if (!written) {
            fwprintf(stderr, L"molber-spawn: cannot write the exit code %lu to %ls (errno %d)\n",
                     (unsigned long)code, exit_file, errno);
            return 125;
        }
    }
    return (int)code;
}
