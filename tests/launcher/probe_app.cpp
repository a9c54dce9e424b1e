// The application the launcher tests pack. It reports what reached it and
// behaves as the test asks through its arguments:
//   --exit N          return N (decimal or 0x hex, taken as 32 bits)
//   --sleep MS        sleep before returning
//   --ignore-ctrl-c   handle console events itself and keep running
//   --exit-on-ctrl-c N  handle console events itself: end with status N
//   --ready FILE      create FILE once running (tests wait for it)
//   --wait-for FILE   before returning, wait up to 60 s for FILE to exist
//   --list            report every file of the run directory
//   --modules         report whether shell32, user32 and advapi32 are loaded
//   --make-tree DIR   leave files of its own in the run directory: nested
//                     directories, a read-only file, and a junction and a
//                     directory link to DIR (those the system can make)
//   --start-copy MS READY  start the packed exe again, without inherited
//                     handles, as "--sleep MS --ready READY"; wait for READY
//   --replace-self NEW  rename the packed exe (argv[0]) to argv[0].old and
//                     copy NEW to its name, as a self-update does
//   --run-copy TEMP   run the packed exe again, with TEMP and TMP on TEMP and
//                     this process's standard handles; wait for it
//   --plugin NAME     load NAME as given (LoadLibraryW) and report its path
//   --env NAME        report the environment variable NAME
//   --run EXE TEXT    start EXE with the line "EXE" TEXT, inheriting handles
//                     and the environment, wait for it and report its status
//   --state           report what the process's start-up set: the x87
//                     control word and the C runtime's default file mode
//   --fault           after the report, set a SIGSEGV handler through
//                     signal() and write through a null pointer; the
//                     handler reports and ends the process with status 9
//   --throw           after the report, throw a C++ exception that nothing
//                     catches
//                     (both only where the process has an unhandled-
//                     exception filter; without, they report filter=none)
// Report, on standard output, one line each, UTF-8:
//   argc=N / arg[i]=... / hex[i]=UTF-16 units in hex / library=... / dir=...
//   argv0=... / dep=42 / plugin=PATH or (none)
//   console=yes or none (whether the process has one)
//   file=RELATIVE:SIZE:FNV1A64 (with --list, sorted) / env=NAME=VALUE or (none)
//   replaced=0|1 (with --replace-self) / copy_exit=N (with --run-copy)
//   ran=STATUS in hex, or ran=failed (with --run; after the other one's report)
//   shell32=0|1 / user32=0|1 / advapi32=0|1 (with --modules)
//   link=junction / link=dirlink for each link made (with --make-tree)
//   fpu=control word in hex / fmode=N (with --state)
//   signal=SIGSEGV (from the handler, with --fault)
#include "include/molber/app.h"

#include <windows.h>
// junction.h asks for the lean header; the probe, built as an application
// would be, has the full one first.
#include "tests/support/junction.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" __declspec(dllimport) int probe_dep_answer(void);

static std::string utf8(const wchar_t* text)
{
    if (text == nullptr)
        return "(none)";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

static std::string env_text(const wchar_t* name)
{
    static wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n == 0 ? "(none)" : utf8(value);
}

static unsigned long long fnv1a(const std::string& data)
{
    unsigned long long h = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

static void list_files(const std::wstring& root, const std::wstring& relative, std::vector<std::string>* out)
{
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((root + relative + L"*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            list_files(root, relative + name + L"\\", out);
            continue;
        }
        std::string data;
        HANDLE f = CreateFileW((root + relative + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        static char buf[65536];
        DWORD got = 0;
        while (f != INVALID_HANDLE_VALUE && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0)
            data.append(buf, got);
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
        char line[64];
        snprintf(line, sizeof line, ":%zu:%016llx", data.size(), fnv1a(data));
        out->push_back("file=" + utf8((relative + name).c_str()) + line);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}

static BOOL WINAPI keep_running(DWORD)
{
    return TRUE;
}

static UINT status_on_event;

static BOOL WINAPI exit_on_event(DWORD)
{
    ExitProcess(status_on_event);
}

static bool is_link(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

static void write_small_file(const std::wstring& path, DWORD attributes)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    DWORD written = 0;
    WriteFile(h, "left by the application", 23, &written, nullptr);
    CloseHandle(h);
}

static std::string make_tree(const std::wstring& root, const std::wstring& outside)
{
    std::wstring own = root + L"own";
    CreateDirectoryW(own.c_str(), nullptr);
    CreateDirectoryW((own + L"\\a").c_str(), nullptr);
    CreateDirectoryW((own + L"\\a\\b").c_str(), nullptr);
    CreateDirectoryW((own + L"\\empty").c_str(), nullptr);
    write_small_file(own + L"\\a\\b\\deep.txt", 0);
    write_small_file(own + L"\\top.txt", 0);
    write_small_file(own + L"\\a\\read-only.txt", FILE_ATTRIBUTE_READONLY);
    std::string out;
    if (make_junction(own + L"\\junction", outside) && is_link(own + L"\\junction"))
        out += "link=junction\n";
    // 2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE. Wine 8 answers TRUE
    // and makes nothing, so the result is read back.
    std::wstring dirlink = own + L"\\dirlink";
    if (CreateSymbolicLinkW(dirlink.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 2) && is_link(dirlink))
        out += "link=dirlink\n";
    return out;
}

static void start_copy(const wchar_t* exe, const wchar_t* sleep_ms, const wchar_t* ready)
{
    std::wstring line = L"\"" + std::wstring(exe) + L"\" --sleep " + sleep_ms + L" --ready \"" + ready + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 400 && GetFileAttributesW(ready) == INVALID_FILE_ATTRIBUTES; i++)
        Sleep(25);
}

static std::string replace_self(const wchar_t* exe, const wchar_t* replacement)
{
    std::wstring old = std::wstring(exe) + L".old";
    bool done = MoveFileW(exe, old.c_str()) && CopyFileW(replacement, exe, TRUE);
    return std::string("replaced=") + (done ? "1" : "0") + "\n";
}

static std::string run_copy(const wchar_t* exe, const wchar_t* temp)
{
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"TMP", temp);
    std::wstring line = L"\"" + std::wstring(exe) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    fflush(stdout);
    if (!CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return "copy_exit=(not started)\n";
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return "copy_exit=" + std::to_string(code) + "\n";
}

static std::string run_and_wait(const wchar_t* exe, const wchar_t* text)
{
    // What the other one writes comes first: the report so far goes out now.
    fflush(stdout);
    std::wstring line = L"\"" + std::wstring(exe) + L"\" " + text;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return "ran=failed\n";
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    char out[32];
    snprintf(out, sizeof out, "ran=%08lx\n", (unsigned long)status);
    return out;
}

static std::string process_state(void)
{
    unsigned short control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control));
    char out[64];
    snprintf(out, sizeof out, "fpu=%04x\nfmode=%d\n", (unsigned)control, *__p__fmode());
    return out;
}

static bool has_exception_filter(void)
{
    LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(filter);
    return filter != nullptr;
}

static void report_fault(int)
{
    fputs("signal=SIGSEGV\n", stdout);
    fflush(stdout);
    _exit(9);
}

static void fault(void)
{
    signal(SIGSEGV, report_fault);
    // Through a variable, so that the compiler cannot see the null and
    // put a trap of its own in place of the write.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    unsigned long exit_code = 0;
    unsigned long sleep_ms = 0;
    const wchar_t* wait_for = nullptr;
    bool list = false;
    const wchar_t* plugin = nullptr;
    std::vector<const wchar_t*> variables;
    bool modules = false;
    bool state = false;
    bool fault_after = false;
    bool throw_after = false;
    std::string made;
    const wchar_t* run_exe = nullptr;
    const wchar_t* run_text = nullptr;
    std::wstring root = library_path;
    root.resize(root.find_last_of(L'\\') + 1);
    std::string out = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++) {
        out += "arg[" + std::to_string(i) + "]=" + utf8(argv[i]) + "\n";
        out += "hex[" + std::to_string(i) + "]=";
        for (const wchar_t* p = argv[i]; *p != 0; p++) {
            char unit[8];
            snprintf(unit, sizeof unit, "%04x", (unsigned)*p);
            out += unit;
        }
        out += "\n";
        std::wstring a = argv[i];
        if (a == L"--exit" && i + 1 < argc)
            exit_code = wcstoul(argv[i + 1], nullptr, 0);
        else if (a == L"--sleep" && i + 1 < argc)
            sleep_ms = wcstoul(argv[i + 1], nullptr, 10);
        else if (a == L"--list")
            list = true;
        else if (a == L"--plugin" && i + 1 < argc)
            plugin = argv[i + 1];
        else if (a == L"--env" && i + 1 < argc)
            variables.push_back(argv[i + 1]);
        else if (a == L"--modules")
            modules = true;
        else if (a == L"--state")
            state = true;
        else if (a == L"--fault")
            fault_after = true;
        else if (a == L"--throw")
            throw_after = true;
        else if (a == L"--make-tree" && i + 1 < argc)
            made = make_tree(root, argv[i + 1]);
        else if (a == L"--start-copy" && i + 2 < argc)
            start_copy(argv[0], argv[i + 1], argv[i + 2]);
        else if (a == L"--replace-self" && i + 1 < argc)
            made += replace_self(argv[0], argv[i + 1]);
        else if (a == L"--run-copy" && i + 1 < argc)
            made += run_copy(argv[0], argv[i + 1]);
        else if (a == L"--run" && i + 2 < argc) {
            run_exe = argv[i + 1];
            run_text = argv[i + 2];
        } else if (a == L"--ignore-ctrl-c")
            SetConsoleCtrlHandler(keep_running, TRUE);
        else if (a == L"--exit-on-ctrl-c" && i + 1 < argc) {
            status_on_event = (UINT)wcstoul(argv[i + 1], nullptr, 0);
            SetConsoleCtrlHandler(exit_on_event, TRUE);
        }
        else if (a == L"--wait-for" && i + 1 < argc)
            wait_for = argv[i + 1];
        else if (a == L"--ready" && i + 1 < argc) {
            HANDLE h = CreateFileW(argv[i + 1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    }
    out += "library=" + utf8(library_path) + "\n";
    out += "dir=" + env_text(L"MOLBER_ONEFILE_DIRECTORY") + "\n";
    out += "argv0=" + env_text(L"MOLBER_ORIGINAL_ARGV0") + "\n";
    out += "dep=" + std::to_string(probe_dep_answer()) + "\n";
    out += std::string("console=") + (GetConsoleWindow() != nullptr ? "yes" : "none") + "\n";
    for (const wchar_t* name : variables)
        out += "env=" + utf8(name) + "=" + env_text(name) + "\n";
    if (plugin != nullptr) {
        HMODULE module = LoadLibraryW(plugin);
        static wchar_t path[32768];
        out += "plugin=" + utf8(module != nullptr && GetModuleFileNameW(module, path, 32768) ? path : nullptr) + "\n";
    }
    if (modules) {
        out += std::string("shell32=") + (GetModuleHandleW(L"shell32.dll") != nullptr ? "1" : "0") + "\n";
        out += std::string("user32=") + (GetModuleHandleW(L"user32.dll") != nullptr ? "1" : "0") + "\n";
        out += std::string("advapi32=") + (GetModuleHandleW(L"advapi32.dll") != nullptr ? "1" : "0") + "\n";
    }
    if (state)
        out += process_state();
    out += made;
    if (list) {
        std::vector<std::string> files;
        list_files(root, L"", &files);
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            out += f + "\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    // Both end in the process's unhandled-exception filter. Without one
    // Wine starts its debugger, which waits for ever: the probe reports
    // that instead.
    if ((fault_after || throw_after) && !has_exception_filter()) {
        fputs("filter=none\n", stdout);
        fflush(stdout);
        return 0;
    }
    if (fault_after)
        fault();
    if (throw_after)
        throw std::runtime_error("probe");
    if (run_exe != nullptr) {
        std::string ran = run_and_wait(run_exe, run_text);
        fwrite(ran.data(), 1, ran.size(), stdout);
        fflush(stdout);
    }
    if (sleep_ms > 0)
        Sleep(sleep_ms);
    for (int waited = 0; wait_for != nullptr && waited < 60000 && GetFileAttributesW(wait_for) == INVALID_FILE_ATTRIBUTES;
         waited += 10)
        Sleep(10);
    return (int)(unsigned int)exit_code;
}
