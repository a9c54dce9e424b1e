// Final and short path forms against real files, directories and handles.
#include "paths/path_forms.h"
#include "common/molber_windows.h"
#include "common/wide.h"
#include "tests/support/test_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The runtime's abort ends the process with status 3: this tells an abort
// from a crash, which a plain death test would accept too.
const auto aborted = ::testing::ExitedWithCode(3);

const wchar_t GUARD = L'#';
const size_t GUARD_UNITS = 8;

// Runs one rewriting on text in a buffer of the given capacity, followed by
// guard units that the rewriting must never touch.
template <typename Capacity>
std::wstring rewritten(void (*rewrite)(wchar_t*, Capacity), const std::wstring& text, size_t capacity)
{
    std::vector<wchar_t> buffer(capacity + GUARD_UNITS, GUARD);
    EXPECT_LT(text.size(), capacity) << "the incoming text must fit the capacity";
    text.copy(buffer.data(), text.size());
    buffer[text.size()] = 0;
    rewrite(buffer.data(), (Capacity)capacity);
    for (size_t i = capacity; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], GUARD) << "written past the capacity at " << i;
    return buffer.data();
}

std::wstring resolved(const std::wstring& text, size_t capacity = WIDE_EXE_PATH_CAPACITY)
{
    return rewritten(resolve_final_path, text, capacity);
}

std::wstring shortened(const std::wstring& text, size_t capacity = WIDE_EXE_PATH_CAPACITY)
{
    return rewritten(to_short_path, text, capacity);
}

std::wstring compared_form(const std::wstring& text)
{
    return shortened(resolved(text, WIDE_CANDIDATE_PATH_CAPACITY), WIDE_CANDIDATE_PATH_CAPACITY);
}

// The system's short form of a whole path; the text itself when it has none.
std::wstring system_short_form(const std::wstring& path)
{
    wchar_t buffer[WIDE_PATH_CAPACITY];
    DWORD n = GetShortPathNameW(path.c_str(), buffer, WIDE_PATH_CAPACITY);
    return n > 0 && n < WIDE_PATH_CAPACITY ? std::wstring(buffer) : path;
}

std::wstring upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = (wchar_t)towupper(c);
    return text;
}

class PathForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_scratch_dir(L"paths");
        long_dir = dir + L"\\Long Directory Name";
        ASSERT_TRUE(CreateDirectoryW(long_dir.c_str(), nullptr));
        file = long_dir + L"\\tool file.exe";
        write_file(file, "x");
    }
    void TearDown() override { remove_tree(dir); }

    std::wstring dir;
    std::wstring long_dir;
    std::wstring file;
};

struct TextCase {
    const wchar_t* in;
    const wchar_t* out;
};

TEST(PathStripFinalPrefix, RemovesOnlyTheDriveAndUncPrefixes)
{
    const TextCase cases[] = {
        {L"\\\\?\\C:\\Apps\\tool.exe", L"C:\\Apps\\tool.exe"},
        {L"\\\\?\\C:", L"C:"},
        {L"\\\\?\\UNC\\srv\\pub\\tool.exe", L"\\\\srv\\pub\\tool.exe"},
        {L"\\\\?\\UNC\\", L"\\\\"},
        {L"\\\\?\\Volume{3f2a}\\tool.exe", L"\\\\?\\Volume{3f2a}\\tool.exe"},
        {L"\\\\?\\C", L"\\\\?\\C"},
        {L"\\\\?\\", L"\\\\?\\"},
        {L"\\\\?\\UNC", L"\\\\?\\UNC"},
        {L"\\\\.\\C:\\tool.exe", L"\\\\.\\C:\\tool.exe"},
        {L"C:\\Apps\\tool.exe", L"C:\\Apps\\tool.exe"},
        {L"", L""},
    };
    for (const TextCase& c : cases) {
        std::wstring text = c.in;
        std::vector<wchar_t> buffer(text.begin(), text.end());
        buffer.push_back(0);
        path_strip_final_prefix(buffer.data());
        EXPECT_EQ(std::wstring(buffer.data()), std::wstring(c.out)) << narrow(c.in);
    }
}

TEST_F(PathForms, ResolveGivesThePlainDrivePathForEveryFormOfAFile)
{
    const std::wstring forms[] = {
        file,
        L"\\\\?\\" + file,
        upper(file),
        dir + L"\\Long Directory Name\\..\\Long Directory Name\\tool file.exe",
    };
    for (const std::wstring& form : forms)
        EXPECT_EQ(resolved(form), file) << narrow(form);
}

TEST_F(PathForms, ResolveLeavesTextOfAMissingFileUnchanged)
{
    const std::wstring missing[] = {
        dir + L"\\missing.exe",
        L"\\\\?\\" + dir + L"\\missing.exe",
        L"\\\\?\\UNC\\molber-no-such-host\\share\\tool.exe",
        long_dir + L"\\No Such Dir\\tool.exe",
        L"",
    };
    for (const std::wstring& text : missing)
        EXPECT_EQ(resolved(text), text) << narrow(text);
}

// A pipe opens like a file, but the system names no final path for it.
TEST_F(PathForms, ResolveLeavesTextUnchangedWhenTheSystemGivesNoFinalPath)
{
    std::wstring pipe = L"\\\\.\\pipe\\molber_paths_" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(resolved(pipe), pipe);
    CloseHandle(server);
}

// The system delivers the final path with its four-unit prefix; that text
// and its terminator must fit the capacity, whatever the prefix rules then
// remove.
TEST_F(PathForms, ResolveAcceptsAFinalPathOfCapacityLessOneAndAbortsOnOneMore)
{
    size_t final_length = wide_length(L"\\\\?\\") + file.size();
    EXPECT_EQ(resolved(file, final_length + 1), file);
    EXPECT_EXIT(resolved(file, final_length), aborted, "");
}

TEST_F(PathForms, ShortFormOfTheDirectoryPartKeepsTheLastComponent)
{
    std::wstring short_dir = system_short_form(long_dir);
    if (short_dir == long_dir)
        GTEST_SKIP() << "the system gives no short form for a long directory name";
    EXPECT_EQ(short_dir.find(L' '), std::wstring::npos);
    const struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {long_dir + L"\\", short_dir + L"\\"},
        {long_dir + L"\\tool file.exe", short_dir + L"\\tool file.exe"},
        {long_dir + L"\\not yet there.exe", short_dir + L"\\not yet there.exe"},
        {long_dir + L"\\No Such Dir\\tool.exe", long_dir + L"\\No Such Dir\\tool.exe"},
        {L"C:\\No Such Dir\\tool.exe", L"C:\\No Such Dir\\tool.exe"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortened(c.in), c.out) << narrow(c.in);
}

TEST_F(PathForms, ShortFormOfATextWithoutBackslashIsTheWholeText)
{
    wchar_t previous[WIDE_PATH_CAPACITY];
    ASSERT_GT(GetCurrentDirectoryW(WIDE_PATH_CAPACITY, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
    std::wstring short_name = system_short_form(L"Long Directory Name");
    std::wstring result = shortened(L"Long Directory Name");
    std::wstring missing = shortened(L"No Such Name");
    SetCurrentDirectoryW(previous);

    EXPECT_EQ(result, short_name);
    EXPECT_EQ(result.find(L'\\'), std::wstring::npos);
    EXPECT_EQ(missing, L"No Such Name");
}

// "a b" is no valid 8.3 name, so its short form is longer than the name: a
// result that outgrows the incoming text must still fit the capacity.
TEST_F(PathForms, ShortFormAcceptsCapacityLessOneAndAbortsOnOneMore)
{
    std::wstring base = system_short_form(dir);
    ASSERT_TRUE(CreateDirectoryW((base + L"\\a b").c_str(), nullptr));
    std::wstring short_dir = system_short_form(base + L"\\a b");
    if (short_dir.size() <= base.size() + 4)
        GTEST_SKIP() << "the system gives no longer short form for \"a b\"";
    const struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {base + L"\\a b\\f.txt", short_dir + L"\\f.txt"},
        {base + L"\\a b\\", short_dir + L"\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortened(c.in, c.out.size() + 1), c.out) << narrow(c.in);
        EXPECT_EXIT(shortened(c.in, c.out.size()), aborted, "") << narrow(c.in);
    }
    // Too small for the short form of the directory part itself.
    EXPECT_EXIT(shortened(base + L"\\a b\\", short_dir.size()), aborted, "");
}

TEST_F(PathForms, LongAndShortFormsOfOneFileCompareEqual)
{
    std::wstring short_file = system_short_form(file);
    if (short_file == file)
        GTEST_SKIP() << "the system gives no 8.3 form for a long directory name";
    std::wstring expected = compared_form(file);
    EXPECT_EQ(compared_form(short_file), expected);
    EXPECT_EQ(compared_form(L"\\\\?\\" + short_file), expected);
    EXPECT_EQ(compared_form(upper(file)), expected);
    EXPECT_NE(expected.find(L"\\tool file.exe"), std::wstring::npos);
}

}  // namespace
