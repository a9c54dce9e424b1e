// The benchmarks' timing harness, run under Wine so that Wine's own start-up
// stays out of the figures. It runs the programs of a plan in interleaved
// rounds (A B A B ...), each with TEMP and TMP set to a fresh directory, and
// writes one tab-separated line per run.
//   bench_timer.exe runs PLAN ROUNDS OUT TEMPBASE
//     PLAN lines: LABEL<TAB>COMMAND LINE
//     OUT lines:  LABEL ROUND SECONDS EXIT PEAK_WORKING_SET LEFTOVER_FILES
//                 PHASE1 PHASE2
//     A packed exe whose label starts with "P:" is held open once its
//     application runs: PHASE1 is the time to that point (unpacking and the
//     child's start), PHASE2 the time from its release to its end (the
//     child's end and the removal). Other programs may write their own two
//     phases into the file that MOLBER_BENCH_PHASES names; -1 otherwise.
// TEMPBASE may hold %VARIABLES%; each run's TEMP is TEMPBASE_rROUND_INDEX,
// made for the run and removed after it. A plan line may name a TEMP of its
// own in a third field: that directory is used as it stands and kept, and
// LEFTOVER_FILES counts the entries the run added to it.
//   bench_timer.exe startup PLAN ROUNDS OUT TEMPBASE
//     PLAN lines: LABEL<TAB>PACKED EXE; each is held open as a live parent
//     while child launchers of its run are started and timed to run_code.
//     OUT lines:  LABEL ROUND STARTUP_SECONDS WHOLE_SECONDS EXIT
#include "common/molber_windows.h"

#include <psapi.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

struct TimerEntry {
    std::wstring label;
    std::wstring command;
    std::wstring temp;
};

struct TimerRun {
    double seconds = 0;
    DWORD exit_code = 0;
    uint64_t peak_working_set = 0;
    double phase1 = -1;
    double phase2 = -1;
};

static void timer_fail(const char* what, DWORD error)
{
    fprintf(stderr, "bench_timer: %s failed (error %lu)\n", what, error);
    exit(2);
}

static std::wstring timer_widen(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n);
    return out;
}

static std::string timer_narrow(const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n, nullptr, nullptr);
    return out;
}

static std::string timer_read_file(const std::wstring& path)
{
    std::string data;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return data;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        data.append(buffer, got);
    CloseHandle(file);
    return data;
}

static void timer_write_file(const std::wstring& path, const std::string& data)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        timer_fail("writing a file", error);
    }
    DWORD written = 0;
    WriteFile(file, data.data(), (DWORD)data.size(), &written, nullptr);
    CloseHandle(file);
}

static std::vector<TimerEntry> timer_read_plan(const std::wstring& path)
{
    std::vector<TimerEntry> plan;
    std::string text = timer_read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        size_t second = line.find('\t', tab + 1);
        std::string command = line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
        std::string temp = second == std::string::npos ? std::string() : line.substr(second + 1);
        plan.push_back({timer_widen(line.substr(0, tab)), timer_widen(command), timer_widen(temp)});
    }
    if (plan.empty())
        timer_fail("reading the plan", 0);
    return plan;
}

// Counts the files left below a directory and removes all of it.
static int timer_remove_tree(const std::wstring& dir)
{
    int files = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                files += timer_remove_tree(path);
            } else {
                files++;
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
    return files;
}

// The entries directly below a directory, "." and ".." aside.
static int timer_count_entries(const std::wstring& dir)
{
    int entries = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            entries++;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return entries;
}

static void timer_set_temp(const std::wstring& dir)
{
    CreateDirectoryW(dir.c_str(), nullptr);
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
    SetEnvironmentVariableW(L"TMP", dir.c_str());
}

static double timer_seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(to.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

static uint64_t timer_peak(HANDLE process, uint64_t so_far)
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process, &counters, sizeof counters) && counters.PeakWorkingSetSize > so_far)
        return counters.PeakWorkingSetSize;
    return so_far;
}

static PROCESS_INFORMATION timer_start(const std::wstring& command)
{
    // Output goes to NUL: a console or pipe would time the terminal too.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    std::wstring line = command;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        DWORD error = GetLastError();
        fprintf(stderr, "bench_timer: cannot start %s\n", timer_narrow(command).c_str());
        timer_fail("CreateProcessW", error);
    }
    CloseHandle(nul);
    CloseHandle(process.hThread);
    return process;
}

static bool timer_exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits for the process, reading its working set meanwhile: a process that
// has ended may no longer report it, and its peak only ever grows. With a
// hold base, the wait first ends at BASE.ready and releases it by BASE.stop.
static TimerRun timer_run_once(const std::wstring& command, const std::wstring& hold)
{
    TimerRun run;
    LARGE_INTEGER start, ready, release, end;
    QueryPerformanceCounter(&start);
    PROCESS_INFORMATION process = timer_start(command);
    if (!hold.empty()) {
        std::wstring ready_file = hold + L".ready";
        for (int tick = 0; !timer_exists(ready_file); tick++) {
            if (WaitForSingleObject(process.hProcess, 1) == WAIT_OBJECT_0)
                break;
            if (tick % 10 == 0)
                run.peak_working_set = timer_peak(process.hProcess, run.peak_working_set);
        }
        QueryPerformanceCounter(&ready);
        timer_write_file(hold + L".stop", "");
        QueryPerformanceCounter(&release);
    }
    while (WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT)
        run.peak_working_set = timer_peak(process.hProcess, run.peak_working_set);
    QueryPerformanceCounter(&end);
    run.peak_working_set = timer_peak(process.hProcess, run.peak_working_set);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hProcess);
    run.seconds = timer_seconds(start, end);
    if (!hold.empty()) {
        run.phase1 = timer_seconds(start, ready);
        run.phase2 = timer_seconds(release, end);
    }
    return run;
}

static void timer_read_phases(const std::wstring& path, TimerRun* run)
{
    std::string text = timer_read_file(path);
    double a = 0, b = 0;
    if (sscanf(text.c_str(), "%lf %lf", &a, &b) == 2) {
        run->phase1 = a;
        run->phase2 = b;
    }
}

static void timer_append(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void timer_append(FILE* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

static int timer_runs(const std::vector<TimerEntry>& plan, int rounds, FILE* out, const std::wstring& base)
{
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < plan.size(); i++) {
            bool kept = !plan[i].temp.empty();
            std::wstring temp = kept ? plan[i].temp : base + L"_r" + std::to_wstring(round) + L"_" + std::to_wstring(i);
            timer_set_temp(temp);
            int before = kept ? timer_count_entries(temp) : 0;
            bool held = plan[i].label.compare(0, 2, L"P:") == 0;
            std::wstring hold = held ? temp + L"\\hold" : std::wstring();
            std::wstring phases = temp + L"\\phases";
            SetEnvironmentVariableW(L"MOLBER_BENCH_HOLD", held ? hold.c_str() : nullptr);
            SetEnvironmentVariableW(L"MOLBER_BENCH_PHASES", phases.c_str());
            TimerRun run = timer_run_once(plan[i].command, hold);
            SetEnvironmentVariableW(L"MOLBER_BENCH_HOLD", nullptr);
            SetEnvironmentVariableW(L"MOLBER_BENCH_PHASES", nullptr);
            if (!held)
                timer_read_phases(phases, &run);
            for (const wchar_t* own : {L"\\phases", L"\\hold.ready", L"\\hold.stop"})
                DeleteFileW((temp + own).c_str());
            int leftover = kept ? timer_count_entries(temp) - before : timer_remove_tree(temp);
            timer_append(out, "%s\t%d\t%.6f\t%lu\t%llu\t%d\t%.6f\t%.6f\n", timer_narrow(plan[i].label).c_str(),
                         round, run.seconds, run.exit_code, (unsigned long long)run.peak_working_set, leftover,
                         run.phase1, run.phase2);
        }
    }
    return 0;
}

struct TimerParent {
    PROCESS_INFORMATION process = {};
    std::wstring temp;
    std::wstring hold;
    std::wstring parent_pid, image, run_directory;
};

static void timer_hold_parent(TimerParent* parent, const TimerEntry& entry)
{
    timer_set_temp(parent->temp);
    parent->hold = parent->temp + L"\\hold";
    SetEnvironmentVariableW(L"MOLBER_BENCH_HOLD", parent->hold.c_str());
    parent->process = timer_start(entry.command);
    SetEnvironmentVariableW(L"MOLBER_BENCH_HOLD", nullptr);
    std::wstring ready = parent->hold + L".ready";
    for (int i = 0; i < 60000 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; i++) {
        if (WaitForSingleObject(parent->process.hProcess, 10) == WAIT_OBJECT_0)
            timer_fail("holding a parent open (it ended)", 0);
    }
    std::wstring lines = timer_widen(timer_read_file(ready));
    size_t a = lines.find(L'\n');
    size_t b = lines.find(L'\n', a + 1);
    size_t c = lines.find(L'\n', b + 1);
    if (a == std::wstring::npos || b == std::wstring::npos || c == std::wstring::npos)
        timer_fail("reading the parent's run identity", 0);
    parent->parent_pid = lines.substr(0, a);
    parent->image = lines.substr(a + 1, b - a - 1);
    parent->run_directory = lines.substr(b + 1, c - b - 1);
}

static void timer_release_parent(TimerParent* parent)
{
    timer_write_file(parent->hold + L".stop", "");
    if (WaitForSingleObject(parent->process.hProcess, 120000) != WAIT_OBJECT_0)
        TerminateProcess(parent->process.hProcess, 1);
    CloseHandle(parent->process.hProcess);
    timer_remove_tree(parent->temp);
}

static int64_t timer_counter_now(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// One child launcher of a held run, started as the parent starts its own
// (the parent's id and the mark, the image it published, the run
// directory), so that it takes the child's role and loads the library from
// the parent's directory: from just before its creation to the stamp its
// application writes on entering run_code.
static void timer_child(const TimerParent& parent, const TimerEntry& entry, int round, FILE* out)
{
    static const wchar_t* const names[] = {L"MOLBER_ONEFILE_PARENT", L"MOLBER_ONEFILE_CHILD_OF",
                                           L"MOLBER_ONEFILE_IMAGE", L"MOLBER_ONEFILE_RUN_DIR"};
    const std::wstring* values[] = {&parent.parent_pid, &parent.parent_pid, &parent.image, &parent.run_directory};
    timer_set_temp(parent.temp);
    for (int i = 0; i < 4; i++)
        SetEnvironmentVariableW(names[i], values[i]->c_str());
    std::wstring stamp = parent.temp + L"\\stamp" + std::to_wstring(round);
    SetEnvironmentVariableW(L"MOLBER_BENCH_STAMP", stamp.c_str());
    int64_t start = timer_counter_now();
    TimerRun run = timer_run_once(entry.command, std::wstring());
    SetEnvironmentVariableW(L"MOLBER_BENCH_STAMP", nullptr);
    for (const wchar_t* name : names)
        SetEnvironmentVariableW(name, nullptr);
    std::string text = timer_read_file(stamp);
    DeleteFileW(stamp.c_str());
    double startup = -1;
    if (!text.empty()) {
        LARGE_INTEGER from, to;
        from.QuadPart = start;
        to.QuadPart = _strtoi64(text.c_str(), nullptr, 10);
        startup = timer_seconds(from, to);
    }
    timer_append(out, "%s\t%d\t%.6f\t%.6f\t%lu\n", timer_narrow(entry.label).c_str(), round, startup, run.seconds,
                 run.exit_code);
}

static int timer_startup(const std::vector<TimerEntry>& plan, int rounds, FILE* out, const std::wstring& base)
{
    std::vector<TimerParent> parents(plan.size());
    for (size_t i = 0; i < plan.size(); i++) {
        parents[i].temp = base + L"_held" + std::to_wstring(i);
        timer_hold_parent(&parents[i], plan[i]);
    }
    for (int round = 0; round < rounds; round++)
        for (size_t i = 0; i < plan.size(); i++)
            timer_child(parents[i], plan[i], round, out);
    for (TimerParent& parent : parents)
        timer_release_parent(&parent);
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: bench_timer runs|startup PLAN ROUNDS OUT TEMPBASE\n");
        return 2;
    }
    std::wstring mode = argv[1];
    std::vector<TimerEntry> plan = timer_read_plan(argv[2]);
    int rounds = _wtoi(argv[3]);
    FILE* out = _wfopen(argv[4], L"wb");
    if (out == nullptr)
        timer_fail("opening the output", 0);
    wchar_t base[MAX_PATH];
    DWORD n = ExpandEnvironmentStringsW(argv[5], base, MAX_PATH);
    if (n == 0 || n > MAX_PATH)
        timer_fail("expanding TEMPBASE", 0);
    int status = mode == L"startup" ? timer_startup(plan, rounds, out, base) : timer_runs(plan, rounds, out, base);
    fclose(out);
    return status;
}
