// The application's arguments held to those of a plain executable started
// with the same raw command line: the lines that a split and quote again
// would change, and random ones.
#include "tests/launcher/launcher_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The argument vector a run reported, argv[1] on, as hex.
std::vector<std::string> arguments_after_argv0(const Report& report)
{
    std::vector<std::string> out;
    int argc = atoi(report.get("argc").c_str());
    for (int i = 1; i < argc; i++)
        out.push_back(report.get("hex[" + std::to_string(i) + "]"));
    return out;
}

std::wstring replace_all(std::wstring text, const std::wstring& from, const std::wstring& to)
{
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs the plain executable and each packed probe (the library, and the
// program started as it is) on the same raw command line ({EXE} stands for
// the path of whichever runs) and expects the same arguments after argv[0].
void expect_same_arguments(const std::wstring& line_template, const std::string& what)
{
    std::wstring plain = test_bin_dir() + L"\\tests\\launcher\\plain_argv.exe";
    ProcessOptions options;
    options.application = plain;
    ProcessResult p = run_process(replace_all(line_template, L"{EXE}", plain), options);
    ASSERT_EQ(p.exit_code, 0u) << what << p.err;
    Report plain_report = parse_report(p.out);
    for (const wchar_t* name : {L"probe", L"program"}) {
        std::wstring temp = make_scratch_dir(L"argv");
        options.application = fixture(name);
        options.env = {{L"TEMP", temp}, {L"TMP", temp}};
        ProcessResult q = run_process(replace_all(line_template, L"{EXE}", fixture(name)), options);
        ASSERT_EQ(q.exit_code, 0u) << what << q.out << q.err;
        Report packed_report = parse_report(q.out);
        EXPECT_EQ(arguments_after_argv0(packed_report), arguments_after_argv0(plain_report)) << what;
        std::string argv0 = lower(packed_report.get("arg[0]"));
        if (std::wstring(name) == L"probe")
            EXPECT_EQ(argv0, lower(narrow(fixture(name)))) << what;
        else
            EXPECT_EQ(argv0, lower(packed_report.get("library"))) << what;
    }
}

} // namespace

TEST(LauncherArguments, AsTheRuntimeParsedThem)
{
    // Lines whose arguments a split and quote again would change.
    const wchar_t* lines[] = {
        L"{EXE} \"a\"\"b\" c",
        L"{EXE} \"a\"\"\"b\" c",
        L"\"{EXE}\"extra more",
        L"\"{EXE}\"\"\" a",
        L"\"{EXE}\"\"\"",
        L"\"{EXE}\"\"",
        L"x\"y z\".exe a b",
        L"x\"y z\".exe",
        L"{EXE}",
        L"{EXE} ",
        L"{EXE}\t\"a b\"\t",
        L"{EXE}  a   b  ",
        L"\"{EXE}\" \"\" \"\"",
        L"{EXE} a\\\\\"b c\\\" d\\\\",
        L"{EXE} \"unclosed \\\"quote",
        L" x.exe a",
        L"{EXE} \"\"\"\" \"\"\"\"\"\" x",
    };
    for (const wchar_t* line : lines)
        expect_same_arguments(line, narrow(line));
}

TEST(LauncherArguments, RandomCommandLinesGiveTheRuntimesArguments)
{
    const std::vector<std::wstring> pieces = {L" ", L"\t", L"\"", L"\"\"", L"\\", L"\\\\", L"\\\"", L"a", L"Z",
                                              L"\u00e9", L"\U0001F600", L"-", L"*"};
    const std::vector<std::wstring> starts = {L"{EXE}", L"\"{EXE}\"", L"\"{EXE}\"", L"\"{EXE}"};
    std::mt19937 rng(20261221);
    for (int round = 0; round < 60; round++) {
        std::wstring line = starts[rng() % starts.size()];
        int len = (int)(rng() % 12);
        for (int k = 0; k < len; k++)
            line += pieces[rng() % pieces.size()];
        expect_same_arguments(line, "round " + std::to_string(round) + ": " + narrow(line));
    }
}
