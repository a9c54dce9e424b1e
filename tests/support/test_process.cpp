// Process and file helpers of the Windows tests.
#include "tests/support/test_process.h"

#include "common/molber_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

// Converts in two passes: the first call, with no output buffer, only measures, and the second
// fills a string of exactly that size. The length is passed explicitly, so no terminating zero is
// counted into the result.
std::string narrow(const std::wstring& text)
{
    // The conversion call rejects a length of zero, so empty text is answered before it.
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n, nullptr, nullptr);
    return out;
}

// The reverse of narrow, with the same two passes. The size is in UTF-16 units, so a character
// beyond U+FFFF takes two of them.
std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n);
    return out;
}

std::wstring quote_argument(const std::wstring& arg)
{
    // An empty argument must be quoted or it would vanish from the command line. Text with no
    // white space and no quote goes through unchanged, its backslashes included.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // A run before a quote is doubled, plus one backslash for the quote itself: two
        // backslashes and a quote become five and the quote. Before any other character the run
        // keeps its length.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // A run at the end stands before the closing quote, so it is doubled to keep that quote from
    // being read as text.
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

// The environment block of the current process with the changes applied,
// sorted case-insensitively as Windows expects.
static std::vector<wchar_t> environment_block(const std::vector<EnvChange>& changes)
{
    auto upper = [](std::wstring s) {
        for (auto& c : s)
            c = (wchar_t)towupper(c);
        return s;
    };
    // The key is the upper-case name, which gives the sort order and makes Path and PATH one
    // variable. The value keeps the name as it was spelled.
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings that ends with an empty one.
    for (wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // The search starts at the second character because Windows keeps entries such as
        // =C:=C:\dir, whose name itself begins with an equals sign. A search from the start would
        // give them an empty name.
        size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos)
            continue;
        std::wstring name = entry.substr(0, eq);
        vars[upper(name)] = {name, entry.substr(eq + 1)};
    }
    FreeEnvironmentStringsW(block);
    // Changes apply in order, so a later one for the same name wins. Removing a variable that is
    // not there does nothing.
    for (const auto& c : changes) {
        if (c.remove)
            vars.erase(upper(c.name));
        else
            vars[upper(c.name)] = {c.name, c.value};
    }
    std::vector<wchar_t> out;
    for (const auto& [key, nv] : vars) {
        std::wstring entry = nv.first + L"=" + nv.second;
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(0);
    }
    // One more zero, after the last entry's own, ends the block.
    out.push_back(0);
    return out;
}

// Reads until the end: for a pipe, ReadFile fails once every write end is closed and the data is
// used up; for a file, it succeeds with zero bytes. It serves both run_process and read_file.
static void drain(HANDLE pipe, std::string* out)
{
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0)
        out->append(buf, got);
}

int create_process_retrying(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                            unsigned flags, void* environment, const wchar_t* current_directory,
                            void* startup_info, void* process_information)
{
    // Ten attempts at most, with pauses of 50, 100 and so on up to 450 ms between them, so a start
    // that keeps failing gives up after about 2.25 seconds of sleep.
    for (int attempt = 1;; attempt++) {
        if (CreateProcessW(application, command_line, nullptr, nullptr, inherit_handles, flags, environment,
                           current_directory, (STARTUPINFOW*)startup_info,
                           (PROCESS_INFORMATION*)process_information))
            return TRUE;
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 10) {
            // Callers read the reason with GetLastError after a FALSE, so the code of the last
            // attempt is put back as the last thing done.
            SetLastError(error);
            return FALSE;
        }
        Sleep(50 * attempt);
    }
}

uint32_t ended_process_id()
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write to its command line, so it gets a string of its own and not a
    // literal.
    std::wstring cmd = L"cmd.exe /c exit 0";
    if (!create_process_retrying(nullptr, cmd.data(), false, 0, nullptr, nullptr, &si, &pi))
        return 0;
    // The wait makes sure that the process is over before its id is handed out. The id is a plain
    // number in pi and stays readable after the handles are closed.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

// The C runtime writes text-mode streams with CR LF; tests compare lines.
static void normalize_line_ends(std::string* text)
{
    std::string out;
    out.reserve(text->size());
    for (size_t i = 0; i < text->size(); i++) {
        // Only a CR directly before an LF is dropped. A lone CR stays, and CR CR LF becomes CR LF.
        if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')
            continue;
        out.push_back((*text)[i]);
    }
    *text = out;
}

// Runs the command with its input from NUL and its two outputs in pipes, which two threads read
// while this one waits for the end or the timeout. A failure to set up or start is recorded as a
// test failure and still returns a result.
ProcessResult run_process(const std::wstring& command_line, const ProcessOptions& options)
{
    ProcessResult result;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return result;
    }
    // The security attributes made all four pipe ends inheritable, but the child needs only the
    // write ends, so the read ends are taken back.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    // Reading from NUL gives end of file at once, so a program that reads its input does not hang
    // the test.
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> env = environment_block(options.env);
    std::wstring cmd = command_line;
    // The environment block holds wide characters, which CREATE_UNICODE_ENVIRONMENT has to
    // announce. The command line is a copy because the call may write to it.
    BOOL ok = create_process_retrying(options.application.empty() ? nullptr : options.application.c_str(),
                                      cmd.data(), true, CREATE_UNICODE_ENVIRONMENT, env.data(),
                                      options.current_directory, &si, &pi);
    // Saved at once, as the CloseHandle calls below may change the last error.
    DWORD error = GetLastError();
    // Our copies of the write ends must go before the reading starts. While one is open the pipes
    // never report their end, and the joins below would wait forever.
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(in);
    if (!ok) {
        CloseHandle(out_r);
        CloseHandle(err_r);
        ADD_FAILURE() << "CreateProcessW failed (" << error << "): " << narrow(command_line);
        result.exit_code = 0xFFFFFFFF;
        return result;
    }
    // Reading starts before the wait, with a thread for each pipe. A child that fills a pipe
    // nobody reads blocks in its write and would never exit.
    std::thread t_out(drain, out_r, &result.out);
    std::thread t_err(drain, err_r, &result.err);
    if (WaitForSingleObject(pi.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        // A program killed for its timeout reports exit code 0xDEAD along with timed_out.
        // TerminateProcess returns before the process is gone, so a second wait follows.
        TerminateProcess(pi.hProcess, 0xDEAD);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exit_code = code;
    // Grandchildren may still hold the pipes; stop reading once they are gone.
    t_out.join();
    t_err.join();
    // Until the joins are done the reader threads own these strings, so they may be changed only
    // from here on.
    normalize_line_ends(&result.out);
    normalize_line_ends(&result.err);
    CloseHandle(out_r);
    CloseHandle(err_r);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

std::wstring test_bin_dir()
{
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(L"MOLBER_TEST_BIN", buf, 4096);
    // Zero means unset or empty, and 4096 or more means that the value did not fit. Both fall back
    // to the current directory.
    if (n == 0 || n >= 4096)
        return L".";
    std::wstring path = buf;
    // A unix path is turned into its Wine form, where drive Z: is the root by default: /home/x
    // becomes Z:\home\x.
    if (!path.empty() && path[0] == L'/') {
        std::replace(path.begin(), path.end(), L'/', L'\\');
        path = L"Z:" + path;
    }
    return path;
}

// Names look like tag_1234_0, from the process id and a counter that grows with every try. The id
// keeps processes that run at the same time apart, and the counter keeps calls in one process
// apart.
std::wstring make_scratch_dir(const std::wstring& tag)
{
    static unsigned counter = 0;
    std::wstring root = test_bin_dir() + L"\\scratch";
    // The result is not looked at: the root mostly exists already, and if it could not be made,
    // the creation below fails and reports it.
    CreateDirectoryW(root.c_str(), nullptr);
    for (;;) {
        std::wstring dir = root + L"\\" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                           std::to_wstring(counter++);
        if (CreateDirectoryW(dir.c_str(), nullptr))
            return dir;
        // A directory left by an earlier process with the same id only means trying the next
        // number. Any other error would repeat forever, so it fails the test and ends the loop.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot make " << narrow(dir);
            return dir;
        }
    }
}

// A directory that cannot be opened gives an empty list, just as an empty one does. The names are
// sorted so that tests can compare them whatever order the file system uses.
std::vector<std::wstring> list_directory(const std::wstring& path)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring n = fd.cFileName;
        if (n != L"." && n != L"..")
            names.push_back(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::wstring& path)
{
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        // Children go first, since RemoveDirectoryW takes only empty directories. The list is
        // complete and its search handle closed before the first deletion.
        for (const auto& n : list_directory(path))
            remove_tree(path + L"\\" + n);
        RemoveDirectoryW(path.c_str());
    } else {
        // DeleteFileW refuses a read-only file, so the attributes are cleared first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

bool path_exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool wait_for_path(const std::wstring& path, uint32_t milliseconds)
{
    for (uint32_t waited = 0; waited < milliseconds; waited += 2) {
        if (path_exists(path))
            return true;
        Sleep(2);
    }
    // One last look covers a file that appeared during the final sleep, and a wait of 0 ms, where
    // the loop does not run.
    return path_exists(path);
}

bool is_directory(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    // The failure value has every bit set, the directory bit too, so it must be ruled out before
    // that bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns the raw bytes, with line ends untouched. A file that cannot be opened reads as empty.
// The wide sharing mode lets a test read a file that another process still has open for writing.
std::string read_file(const std::wstring& path)
{
    std::string data;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    drain(h, &data);
    CloseHandle(h);
    return data;
}

// Replaces whatever the file held. It returns void because the fatal assertion leaves the function
// with a plain return.
void write_file(const std::wstring& path, const std::string& data)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << narrow(path);
    DWORD written = 0;
    if (!data.empty())
        WriteFile(h, data.data(), (DWORD)data.size(), &written, nullptr);
    CloseHandle(h);
}

void set_file_size(const std::wstring& path, long long size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    LARGE_INTEGER at;
    at.QuadPart = size;
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to be moved first.
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
}
