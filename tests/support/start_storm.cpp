// Starts a program many times from several threads at once and counts how
// CreateProcessW fails: run with a program that is not ours, it tells which
// start failures Wine makes on its own. Not a test; scripts/flake-rate runs it.
#include "common/molber_windows.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

static const wchar_t* storm_target;
static int storm_per_thread;
static std::atomic<long> storm_started, storm_internal_errors, storm_other_errors, storm_nonzero_exits;

static DWORD WINAPI storm_worker(LPVOID)
{
    for (int i = 0; i < storm_per_thread; i++) {
        wchar_t line[1024];
        swprintf(line, 1024, L"\"%ls\"", storm_target);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(storm_target, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            DWORD error = GetLastError();
            if (error == ERROR_INTERNAL_ERROR)
                storm_internal_errors++;
            else
                storm_other_errors++;
            continue;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(pi.hProcess, &code) && code != 0)
            storm_nonzero_exits++;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        storm_started++;
    }
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: start_storm PROGRAM THREADS STARTS_PER_THREAD\n");
        return 2;
    }
    storm_target = argv[1];
    int threads = _wtoi(argv[2]);
    storm_per_thread = _wtoi(argv[3]);
    if (threads < 1 || threads > MAXIMUM_WAIT_OBJECTS || storm_per_thread < 1)
        return 2;
    HANDLE workers[MAXIMUM_WAIT_OBJECTS];
    for (int t = 0; t < threads; t++)
        workers[t] = CreateThread(nullptr, 0, storm_worker, nullptr, 0, nullptr);
    WaitForMultipleObjects((DWORD)threads, workers, TRUE, INFINITE);
    printf("started %ld; failed with ERROR_INTERNAL_ERROR %ld, with another error %ld; nonzero exits %ld\n",
           storm_started.load(), storm_internal_errors.load(), storm_other_errors.load(), storm_nonzero_exits.load());
    return 0;
}
