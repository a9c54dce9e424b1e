// One more process and nothing else: the platform's own cost of a launcher
// that starts a program and waits for it, which a program entry's run pays.
// Starts the rest of its command line as it stands, handing on its standard
// handles and its environment as the launcher does, and exits with the
// program's status.
//   bench_spawn.exe PROGRAM [ARGS...]
#include "common/molber_windows.h"

#include <stdio.h>

// The rest of the line after the first element, read as the C runtime
// reads argv[0]: up to the closing quote when it starts with one, else up
// to the first blank.
static wchar_t* spawn_rest_of_line(wchar_t* line)
{
    if (*line == L'"') {
        line++;
        while (*line != 0 && *line != L'"')
            line++;
        if (*line == L'"')
            line++;
    } else {
        while (*line != 0 && *line != L' ' && *line != L'\t')
            line++;
    }
    while (*line == L' ' || *line == L'\t')
        line++;
    return line;
}

int wmain(void)
{
    wchar_t* program = spawn_rest_of_line(GetCommandLineW());
    if (*program == 0) {
        fprintf(stderr, "usage: bench_spawn PROGRAM [ARGS...]\n");
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, program, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        DWORD error = GetLastError();
        fprintf(stderr, "bench_spawn: cannot start '%ls' (error %lu)\n", program, error);
        return 2;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
