// The application the launcher tests pack. It reports what reached it and
// behaves as the test asks through its arguments:
//   --exit N          return N (decimal or 0x hex, taken as 32 bits)
//   --sleep MS        sleep before returning
//   --ignore-ctrl-c   handle console events itself and keep running
//   --ready FILE      create FILE once running (tests wait for it)
//   --list            report every file of the run directory
// Report, on standard output, one line each, UTF-8:
//   argc=N / arg[i]=... / hex[i]=UTF-16 units in hex / library=... / dir=...
//   argv0=... / dep=42 / console=yes or none (whether the process has one)
//   file=RELATIVE:SIZE:FNV1A64 (with --list, sorted)
#include "include/molber/app.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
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
        char buf[65536];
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

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    unsigned long exit_code = 0;
    unsigned long sleep_ms = 0;
    bool list = false;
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
        else if (a == L"--ignore-ctrl-c")
            SetConsoleCtrlHandler(keep_running, TRUE);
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
    if (list) {
        std::wstring root = library_path;
        root.resize(root.find_last_of(L'\\') + 1);
        std::vector<std::string> files;
        list_files(root, L"", &files);
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            out += f + "\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    if (sleep_ms > 0)
        Sleep(sleep_ms);
    return (int)(unsigned int)exit_code;
}
