// An example application: prints what it was given and what travels beside
// it, and returns the exit code asked for with --exit N.
#include <molber/app.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

static std::string utf8(const std::wstring& text)
{
    // With length -1 the count includes the terminating zero, so the string gets n - 1 characters.
    // A failed conversion gives 0 and ends as an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    // Writes n bytes: the last is a zero that lands on the string's own terminator.
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

static std::string variable(const wchar_t* name)
{
    std::vector<wchar_t> value(32768);
    DWORD n = GetEnvironmentVariableW(name, value.data(), (DWORD)value.size());
    // The call also returns 0 for a variable that exists but is empty, so that prints as not set
    // too.
    return n == 0 ? "(not set)" : utf8(value.data());
}

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    int exit_code = 0;
    std::cout << "Hello from a packed application.\n";
    for (int i = 0; i < argc; i++) {
        std::cout << "  argv[" << i << "] = [" << utf8(argv[i]) << "]\n";
        // The bound keeps a trailing --exit from reading past the arguments. The scan goes on, so
        // the last --exit wins; base 0 takes 0x10 as 16 and 010 as 8.
        if (std::wstring(argv[i]) == L"--exit" && i + 1 < argc)
            exit_code = (int)std::wcstoul(argv[i + 1], nullptr, 0);
    }
    std::cout << "  MOLBER_ONEFILE_DIRECTORY = " << variable(L"MOLBER_ONEFILE_DIRECTORY") << "\n";
    std::cout << "  MOLBER_ORIGINAL_ARGV0    = " << variable(L"MOLBER_ORIGINAL_ARGV0") << "\n";
    std::wstring dir = library_path;
    // Keeps the trailing backslash, so that the pattern can be appended directly. Without a
    // backslash, npos + 1 wraps to 0 and dir becomes empty.
    dir.resize(dir.find_last_of(L'\\') + 1);
    std::cout << "  beside me in " << utf8(dir) << ":\n";
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        // FindFirstFileW has already filled fd with the first match, so it is printed before the
        // next is asked for.
        do {
            std::wstring name = fd.cFileName;
            if (name != L"." && name != L"..")
                std::cout << "    " << utf8(name) << ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : "")
                          << "\n";
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    std::cout << "  exiting with " << exit_code << "\n";
    std::cout.flush();
    return exit_code;
}
