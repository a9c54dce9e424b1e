// The windowed launcher, run for real: the status and the removal, no
// console, fatal messages in a file or a message box, and the session's end
// sent to the parent's hidden window while it unpacks and while the
// application runs.
#include "launcher/launcher.h"
#include "tests/launcher/launcher_test_util.h"

#include "common/molber_windows.h"

#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::StartsWith;

namespace {

const uint32_t STATUS_CONTROL_C_EXIT_CODE = 0xC000013A;

// A packed exe started with TEMP and TMP on a fresh directory, and with the
// given standard handles: files, or none at all (what a GUI program started
// from the desktop has).
struct WindowedRun {
    std::wstring temp;
    PROCESS_INFORMATION process = {};
    std::wstring out_path;
    std::wstring err_path;

    ~WindowedRun()
    {
        if (process.hProcess != nullptr) {
            TerminateProcess(process.hProcess, 0xDEAD);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }

    uint32_t finish(DWORD timeout_ms = 60000)
    {
        if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the run did not end";
            return 0xDEAD;
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }
};

HANDLE inheritable_file(const std::wstring& path)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0,
                       nullptr);
}

// temp, when given, is the TEMP to run with instead of a fresh directory;
// desktop, the window station and desktop to start on.
void start(WindowedRun& run, const std::wstring& exe, const std::vector<std::wstring>& args, bool with_files,
           const std::wstring& temp = L"", const wchar_t* desktop = nullptr)
{
    run.temp = make_scratch_dir(L"temp");
    // The child inherits these; every run of this test sets its own.
    SetEnvironmentVariableW(L"TEMP", (temp.empty() ? run.temp : temp).c_str());
    SetEnvironmentVariableW(L"TMP", (temp.empty() ? run.temp : temp).c_str());
    std::wstring line = quote_argument(exe);
    for (const auto& a : args)
        line += L" " + quote_argument(a);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.lpDesktop = (wchar_t*)desktop;
    HANDLE out = nullptr, err = nullptr;
    if (with_files) {
        std::wstring logs = make_scratch_dir(L"logs");
        run.out_path = logs + L"\\out.txt";
        run.err_path = logs + L"\\err.txt";
        out = inheritable_file(run.out_path);
        err = inheritable_file(run.err_path);
        si.hStdOutput = out;
        si.hStdError = err;
    }
    BOOL ok = create_process_retrying(exe.c_str(), line.data(), with_files, 0, nullptr, nullptr, &si, &run.process);
    DWORD error = GetLastError();
    if (with_files) {
        CloseHandle(out);
        CloseHandle(err);
    }
    ASSERT_TRUE(ok) << "CreateProcessW failed (" << error << "): " << narrow(line);
}

struct WindowSearch {
    DWORD pid;  // 0: any process
    const wchar_t* window_class;
    const wchar_t* title;  // null: any title
    HWND found;
};

BOOL CALLBACK match_window(HWND window, LPARAM context)
{
    WindowSearch* search = (WindowSearch*)context;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t text[512];
    if (search->pid != 0 && pid != search->pid)
        return TRUE;
    if (GetClassNameW(window, text, 512) == 0 || wcscmp(text, search->window_class) != 0)
        return TRUE;
    if (search->title != nullptr && (GetWindowTextW(window, text, 512) < 0 || wcscmp(text, search->title) != 0))
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND wait_for_window(DWORD pid, const wchar_t* window_class, const wchar_t* title, DWORD timeout_ms = 30000)
{
    for (DWORD waited = 0;; waited += 5) {
        WindowSearch search = {pid, window_class, title, nullptr};
        EnumWindows(match_window, (LPARAM)&search);
        if (search.found != nullptr || waited >= timeout_ms)
            return search.found;
        Sleep(5);
    }
}

// The run's child, found among the processes by its parent's id.
HANDLE open_child_of(DWORD parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    HANDLE child = nullptr;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && child == nullptr;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent)
            child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return child;
}

// Sends what the system sends at log-off; returns the answer to the query.
LRESULT end_session(HWND window, BOOL ending)
{
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, ending, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
    return (LRESULT)answer;
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at; !what.empty() && (at = text.find(what)) != std::string::npos;)
        text.replace(at, what.size(), with);
    return text;
}

// What a run wrote, with the path of a run directory it left behind (which
// differs between runs) put as <run>.
std::string run_output(const WindowedRun& run, const std::wstring& path)
{
    std::string text = read_file(path);
    std::vector<std::wstring> left = list_directory(run.temp);
    if (left.size() == 1)
        text = replaced(text, narrow(run.temp + L"\\" + left[0]), "<run>");
    return text;
}

} // namespace

TEST(Windowed, StatusComesThroughWithoutAConsoleAndNothingIsLeft)
{
    for (uint32_t code : {0u, 7u, 0xC0000005u}) {
        WindowedRun run;
        start(run, fixture(L"windowed_probe"), {L"--exit", std::to_wstring(code)}, true);
        EXPECT_EQ(run.finish(), code);
        Report report = parse_report(read_file(run.out_path));
        EXPECT_EQ(report.get("dep"), "42") << read_file(run.out_path) << read_file(run.err_path);
        EXPECT_EQ(report.get("console"), "none") << "a console was allocated";
        EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
    }
}

TEST(Windowed, FatalMessagesReachTheirFilesAsTheConsoleLauncherWritesThem)
{
    for (const wchar_t* name : {L"no_entries", L"not_a_library", L"file_where_dir"}) {
        WindowedRun console, windowed;
        start(console, fixture(name), {}, true);
        start(windowed, fixture(std::wstring(L"windowed_") + name), {}, true);
        uint32_t console_status = console.finish();
        EXPECT_EQ(windowed.finish(), console_status) << narrow(name);
        EXPECT_EQ(console_status, 2u) << narrow(name);
        std::string console_text = run_output(console, console.out_path) + "|" + run_output(console, console.err_path);
        EXPECT_THAT(console_text, ::testing::HasSubstr("Error, ")) << narrow(name);
        EXPECT_EQ(run_output(windowed, windowed.out_path) + "|" + run_output(windowed, windowed.err_path),
                  console_text)
            << narrow(name);
    }
}

TEST(Windowed, WithoutStreamsTheMessageComesInABox)
{
    // The parent's message for standard output; the child's for standard
    // error (a windowed child has no streams either); and one before an
    // abort, which must then end the run without a dialog of the runtime's.
    std::wstring too_long = L"C:";
    for (int i = 0; i < 22; i++)
        too_long += L"\\" + std::wstring(200, L'a');
    struct {
        const wchar_t* name;
        std::wstring temp;
        std::string message_start;
        uint32_t status;
    } cases[] = {
        {L"windowed_no_entries", L"", "Error, attached data holds no application library.", 2},
        {L"windowed_not_a_library", L"", "Error, load DLL. ([Error ", 2},
        {L"windowed_probe", too_long, "Error, couldn't runtime expand spec '{TEMP}\\onefile_", 3},
    };
    for (const auto& c : cases) {
        WindowedRun run;
        start(run, fixture(c.name), {}, false, c.temp);
        std::wstring title = std::wstring(c.name) + L".exe";
        HWND box = wait_for_window(0, L"#32770", title.c_str());
        ASSERT_NE(box, nullptr) << "no message box titled " << narrow(title);
        wchar_t text[2048] = {};
        // The static text of a message box has the identifier 0xFFFF.
        GetDlgItemTextW(box, 0xFFFF, text, 2048);
        EXPECT_THAT(narrow(text), StartsWith(c.message_start));
        EXPECT_EQ(narrow(text).find('\n'), std::string::npos) << "the line feed stays out of the box";
        EXPECT_EQ(WaitForSingleObject(run.process.hProcess, 200), (DWORD)WAIT_TIMEOUT) << "ended before OK";
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(run.finish(20000), c.status) << narrow(c.name);
    }
}

TEST(Windowed, SessionEndWhileTheApplicationRuns)
{
    WindowedRun run;
    std::wstring ready = make_scratch_dir(L"ready") + L"\\app.ready";
    start(run, fixture(L"windowed_probe"), {L"--sleep", L"60000", L"--ready", ready}, true);
    ASSERT_TRUE(wait_for_path(ready, 30000)) << "the application never started";
    HWND window = wait_for_window(run.process.dwProcessId, SESSION_WINDOW_CLASS, nullptr);
    ASSERT_NE(window, nullptr) << "the parent has no session window";
    HANDLE child = open_child_of(run.process.dwProcessId);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(wait_for_window(GetProcessId(child), SESSION_WINDOW_CLASS, nullptr, 0), nullptr)
        << "only the parent has a session window";

    // An end that is called off changes nothing.
    EXPECT_EQ(end_session(window, FALSE), TRUE);
    EXPECT_EQ(WaitForSingleObject(run.process.hProcess, 300), (DWORD)WAIT_TIMEOUT);

    ULONGLONG sent = GetTickCount64();
    end_session(window, TRUE);
    EXPECT_EQ(run.finish(), STATUS_CONTROL_C_EXIT_CODE);
    ULONGLONG took = GetTickCount64() - sent;
    // The child gets nothing (a window of its own would), so it is ended
    // after its five seconds of grace.
    EXPECT_GE(took, 4500u);
    EXPECT_EQ(WaitForSingleObject(child, 0), (DWORD)WAIT_OBJECT_0) << "the child outlived the run";
    CloseHandle(child);
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

TEST(Windowed, SessionEndDuringTheUnpacking)
{
    // Many small files, and a few big ones whose pieces are written with
    // the file held open when the message comes.
    struct {
        const wchar_t* name;
        const wchar_t* first_directory;
    } cases[] = {{L"windowed_many", L"d00"}, {L"windowed_big", L"big"}};
    for (const auto& c : cases) {
        WindowedRun run;
        std::wstring ready = make_scratch_dir(L"ready") + L"\\app.ready";
        start(run, fixture(c.name), {L"--ready", ready}, true);
        HWND window = wait_for_window(run.process.dwProcessId, SESSION_WINDOW_CLASS, nullptr);
        ASSERT_NE(window, nullptr) << "the parent has no session window";
        // Once the first directory of the entries is there, files are being written.
        std::wstring target;
        for (DWORD waited = 0; waited < 30000 && target.empty(); waited += 2) {
            std::vector<std::wstring> names = list_directory(run.temp);
            if (names.size() == 1 && path_exists(run.temp + L"\\" + names[0] + L"\\" + c.first_directory))
                target = names[0];
            else
                Sleep(2);
        }
        ASSERT_FALSE(target.empty()) << "the unpacking was not seen";
        EXPECT_EQ(end_session(window, TRUE), TRUE);
        EXPECT_EQ(run.finish(), STATUS_CONTROL_C_EXIT_CODE) << narrow(c.name);
        EXPECT_FALSE(path_exists(ready)) << narrow(c.name) << ": the application started: the unpacking had ended first";
        EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(c.name) << ": the run directory was left behind";
    }
}

TEST(Windowed, SessionEndWhileAFatalMessageIsShownLeavesTheRunToItsEnd)
{
    // The parent's own box: an entry's file cannot be made. The box's loop
    // delivers the session's messages; the run still ends as a fatal end
    // does, with its status, once the box is closed.
    WindowedRun run;
    start(run, fixture(L"windowed_file_where_dir"), {}, false);
    std::wstring title = L"windowed_file_where_dir.exe";
    HWND box = wait_for_window(0, L"#32770", title.c_str());
    ASSERT_NE(box, nullptr) << "no message box titled " << narrow(title);
    HWND window = wait_for_window(run.process.dwProcessId, SESSION_WINDOW_CLASS, nullptr, 0);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(end_session(window, TRUE), TRUE);
    EXPECT_EQ(WaitForSingleObject(run.process.hProcess, 300), (DWORD)WAIT_TIMEOUT) << "ended before OK";
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(run.finish(20000), 2u);
}

// A WM_ENDSESSION that no WM_QUERYENDSESSION of this window came before is
// none of the session's: any process on the desktop can send one.
TEST(Windowed, EndSessionWithoutItsQueryIsIgnored)
{
    WindowedRun run;
    std::wstring ready = make_scratch_dir(L"ready") + L"\\app.ready";
    start(run, fixture(L"windowed_probe"), {L"--sleep", L"3000", L"--ready", ready}, true);
    ASSERT_TRUE(wait_for_path(ready, 30000)) << "the application never started";
    HWND window = wait_for_window(run.process.dwProcessId, SESSION_WINDOW_CLASS, nullptr);
    ASSERT_NE(window, nullptr) << "the parent has no session window";
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
    // A query whose end was called off does not count for a later end.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
    EXPECT_EQ(run.finish(), 0u) << "the run was ended";
    EXPECT_EQ(parse_report(read_file(run.out_path)).get("dep"), "42");
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

// Where no session window can be made, the run goes on without it and says
// nothing. Wine's desktop process, asked for a desktop with a display driver
// that does not exist, makes one on which every window fails to be made,
// without an error code: what a Wine without a display gives.
TEST(Windowed, RunsWithoutASessionWindow)
{
    const wchar_t* desktop = L"MolberNoDisplay";
    std::wstring line = L"explorer.exe /desktop=" + std::wstring(desktop) + L",800x600,nosuchdriver";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION explorer = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &explorer));
    HDESK made = nullptr;
    for (int i = 0; i < 400 && made == nullptr; i++) {
        made = OpenDesktopW(desktop, 0, FALSE, GENERIC_READ);
        if (made == nullptr)
            Sleep(25);
    }
    if (made == nullptr) {
        TerminateProcess(explorer.hProcess, 0);
        GTEST_SKIP() << "no desktop without a display can be made here";
    }
    CloseDesktop(made);
    {
        WindowedRun run;
        std::wstring station_desktop = L"WinSta0\\" + std::wstring(desktop);
        start(run, fixture(L"windowed_probe"), {L"--exit", L"7"}, true, L"", station_desktop.c_str());
        EXPECT_EQ(run.finish(), 7u) << read_file(run.out_path) << read_file(run.err_path);
        EXPECT_EQ(parse_report(read_file(run.out_path)).get("dep"), "42");
        EXPECT_EQ(read_file(run.err_path), "");
        EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
    }
    TerminateProcess(explorer.hProcess, 0);
    CloseHandle(explorer.hThread);
    CloseHandle(explorer.hProcess);
}
