// The template grammar and its variables over the fake platform and environment.
#include "templates/template_expand.h"

#include "common/env.h"
#include "common/process_args.h"
#include "templates/random_string.h"
#include "templates/template_platform.h"
#include "tests/templates/fake_platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string>
#include <vector>

namespace {

void set_program(const std::wstring& program)
{
    fake_platform_set_program(program.c_str());
}

// The text is copied before the buffer from env_get is freed. A variable set to an empty value
// also reads as <unset>, because env_get gives nullptr for both.
std::wstring env_value(const char* name)
{
    wchar_t* value = env_get(name);
    std::wstring text = value != nullptr ? value : L"<unset>";
    free(value);
    return text;
}

bool is_random_text(const std::wstring& text)
{
    static const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return text.size() == RANDOM_STRING_LENGTH && text.find_first_not_of(alphabet) == std::wstring::npos;
}

// abort() itself, not a sanitizer report or another exit.
#define EXPECT_ABORTS(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGABRT), "")

// After a failed expansion, text holds what was written before the failure, and many cases check
// that part too.
struct Expansion {
    bool ok;
    std::wstring text;
};

// Expands into a heap buffer of exactly capacity units, filled with 'z' first,
// so that a write past its end is caught by the address sanitizer.
Expansion expand(const std::wstring& template_text, size_t capacity = 4096)
{
    std::vector<wchar_t> buffer(capacity, L'z');
    bool ok = expand_runtime_spec(buffer.data(), template_text.c_str(), capacity);
    // The text is read up to its first zero, so the expander must have terminated it even when it
    // returns false. Capacity 0 has no place for a zero and is tested without this helper.
    return {ok, buffer.data()};
}

class TemplateExpand : public ::testing::Test {
protected:
    // Each test starts with an empty environment, since an expansion may store variables that a
    // later one would read back.
    void SetUp() override
    {
        fake_platform_reset();
        set_program(L"C:\\x\\app.exe");
    }
};

// One row of the grammar table. The defaults let a row name only what it is about; capacity counts
// units with the terminating zero, so abcd needs 5.
struct GrammarCase {
    const char* what;
    std::wstring template_text;
    bool ok;
    std::wstring expected;
    size_t capacity = 4096;
    std::wstring program = L"C:\\x\\app.exe";
    std::wstring temp = L"C:\\Temp\\";
};

std::wstring long_text(size_t n, wchar_t c)
{
    return std::wstring(n, c);
}

std::vector<GrammarCase> grammar_cases()
{
    return {
        {"empty template", L"", true, L""},
        {"literal text", L"plain text/with slashes\\", true, L"plain text/with slashes\\"},
        {"upper case name", L"{TEMP}", true, L"C:\\Temp"},
        {"lower case name", L"{temp}", true, L"C:\\Temp"},
        {"mixed case name", L"{Program_Base}", true, L"C:\\x\\app"},
        {"only A to Z fold: dotless i", L"{t\u0131me}", false, L""},
        {"literal around a name", L"a{TEMP}\\b", true, L"aC:\\Temp\\b"},
        {"brace inside a name discards it", L"{A{TEMP}", true, L"C:\\Temp"},
        {"unterminated name is dropped", L"abc{TEMP", true, L"abc"},
        {"empty reference", L"x{}y", false, L"x"},
        {"name with a trailing space", L"x{TEMP }", false, L"x"},
        {"unknown name", L"x{FOO}y", false, L"x"},
        {"closing brace with no name open", L"a}b", false, L"a"},
        {"closing brace after a closed name", L"{TEMP}}", false, L"C:\\Temp"},
        {"1023-character unknown name", L"{" + long_text(1023, L'A') + L"}", false, L""},
        {"1024-character name", L"{" + long_text(1024, L'A') + L"}x", false, L""},
        {"long name reopened", L"{" + long_text(2000, L'A') + L"{TEMP}", true, L"C:\\Temp"},
        {"long name never closed", L"a{" + long_text(2000, L'A'), true, L"a"},
        {"literal of capacity - 1", L"abcd", true, L"abcd", 5},
        {"literal of capacity", L"abcde", false, L"abcd", 5},
        {"capacity 1 holds the empty result", L"", true, L"", 1},
        {"capacity 1 holds no literal", L"a", false, L"", 1},
        {"base: .EXE in any case", L"{PROGRAM_BASE}", true, L"C:\\x\\App", 4096, L"C:\\x\\App.EXE"},
        {"base: no extension", L"{PROGRAM_BASE}", true, L"tool", 4096, L"tool"},
        {"base: only .exe", L"{PROGRAM_BASE}", true, L"", 4096, L".exe"},
        {"base: one .exe removed", L"{PROGRAM_BASE}", true, L"a.exe", 4096, L"a.exe.exe"},
        {"base: .exe not at the end", L"{PROGRAM_BASE}", true, L"app.exe1", 4096, L"app.exe1"},
        {"base: shorter than four", L"{PROGRAM_BASE}", true, L"exe", 4096, L"exe"},
        {"base: edits only its own text", L"x.exe{PROGRAM_BASE}", true, L"x.exe", 4096, L""},
        {"dir: cut at the last backslash", L"{PROGRAM_DIR}", true, L"C:\\x", 4096, L"C:\\x\\app.exe"},
        {"dir: no backslash", L"{PROGRAM_DIR}", true, L"app.exe", 4096, L"app.exe"},
        {"dir: only a leading backslash", L"{PROGRAM_DIR}", true, L"", 4096, L"\\app.exe"},
        {"dir: edits only its own text", L"a\\b{PROGRAM_DIR}", true, L"a\\bapp", 4096, L"app"},
        {"program verbatim", L"[{PROGRAM}]", true, L"[..\\rel/x.EXE]", 4096, L"..\\rel/x.EXE"},
        {"base and dir fit exactly", L"ab{PROGRAM_BASE}", true, L"abx", 8, L"x.exe"},
        {"temp backslashes all go", L"{TEMP}", true, L"C:\\Temp", 4096, L"", L"C:\\Temp\\\\"},
        {"temp keeps forward slashes", L"{TEMP}", true, L"C:/Temp/", 4096, L"", L"C:/Temp/"},
        {"an empty temp fails the expansion", L"a\\\\{TEMP}", false, L"a\\\\", 4096, L"", L""},
        {"temp fits exactly", L"{TEMP}", true, L"C:\\Temp", 9},
        {"temp that does not fit fails the expansion", L"ab{TEMP}c", false, L"ab", 10},
        {"literal after a temp that filled the room", L"{TEMP}c", true, L"C:\\Tempc", 9},
        {"home", L"{HOME}", true, L"C:\\Users\\user"},
        {"cache dir", L"{cache_dir}\\x", true, L"C:\\Users\\user\\AppData\\Local\\x"},
    };
}

TEST_F(TemplateExpand, GrammarTable)
{
    for (const GrammarCase& c : grammar_cases()) {
        SCOPED_TRACE(c.what);
        // Every row starts afresh, so the order of the rows does not matter.
        fake_platform_reset();
        set_program(c.program);
        fake_platform_set_temp_path(c.temp.c_str());
        Expansion e = expand(c.template_text, c.capacity);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.text, c.expected);
    }
}

TEST_F(TemplateExpand, TempWithinTheRoomLeft)
{
    struct Case {
        std::wstring template_text;
        size_t capacity;
        bool cuts;
        std::wstring expected;
        uint32_t room;
        bool ok = true;
    } cases[] = {
        {L"{TEMP}", 9, false, L"C:\\Temp", 9},
        // A call that writes nothing fails the expansion.
        {L"{TEMP}", 8, false, L"", 8, false},
        {L"{TEMP}", 8, true, L"C:\\Temp", 8},
        {L"ab{TEMP}", 6, false, L"ab", 4, false},
        // The cut text "C:\" loses its backslash like any other.
        {L"ab{TEMP}", 6, true, L"abC:", 4},
        {L"abcd{TEMP}", 5, true, L"abcd", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " cuts " << c.cuts);
        fake_platform_reset();
        fake_platform_set_temp_path(L"C:\\Temp\\", c.cuts);
        Expansion e = expand(c.template_text, c.capacity);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.text, c.expected);
        EXPECT_EQ(fake_platform_last_temp_room(), c.room);
    }
}

TEST_F(TemplateExpand, CapacityZeroWritesNothing)
{
    // A single unit stands in for the buffer, so any write, even of a terminating zero, would
    // change it.
    wchar_t guard = L'z';
    EXPECT_FALSE(expand_runtime_spec(&guard, L"", 0));
    EXPECT_EQ(guard, L'z');
}

struct DeathCase {
    const char* what;
    std::wstring template_text;
    size_t capacity;
};

// Each value is one unit too long for the room left; the same templates with
// one more unit of capacity fit. {PROGRAM_BASE} needs room for the whole
// program before its ".exe" goes.
std::vector<DeathCase> overrun_cases()
{
    // Each capacity is one less than the literal x, the value and the zero need together.
    // C:\x\app.exe has 12 units, so 14 are needed and 13 are given; the default process id 4242
    // needs 6 and gets 5.
    return {
        {"program", L"x{PROGRAM}", 13},
        {"program base", L"x{PROGRAM_BASE}", 13},
        {"program dir", L"x{PROGRAM_DIR}", 13},
        {"pid from the process", L"x{PID}", 5},
        {"pid from the environment", L"x{PID}", 5},
        {"home", L"x{HOME}", 14},
        {"cache dir", L"x{CACHE_DIR}", 28},
        {"random", L"x{RANDOM}", 12},
        {"time_us", L"x{TIME_US}", 7},
        {"time", L"x{TIME}", 13},
    };
}

// Sets up the values whose lengths the capacities in overrun_cases count on, such as a time of 12
// digits.
void prepare_overrun_case(const DeathCase& c)
{
    fake_platform_reset();
    set_program(L"C:\\x\\app.exe");
    fake_platform_set_system_time(123456789012ll);
    // Chosen by the row's label, so the two must be changed together. With another label the row
    // would take the process id, also four digits long, and still pass.
    if (std::string(c.what) == "pid from the environment")
        env_set("MOLBER_ONEFILE_PARENT", L"9876");
}

TEST_F(TemplateExpand, ValueThatDoesNotFitAborts)
{
    for (const DeathCase& c : overrun_cases()) {
        SCOPED_TRACE(c.what);
        prepare_overrun_case(c);
        // The expansion that aborts runs in a child process, so the test goes on after it.
        EXPECT_ABORTS(expand(c.template_text, c.capacity));
        // Prepared again, so that the run that fits starts from the same state as the one that
        // aborts.
        prepare_overrun_case(c);
        EXPECT_TRUE(expand(c.template_text, c.capacity + 1).ok);
    }
}

TEST_F(TemplateExpand, StoredValueThatDoesNotFitAborts)
{
    // Sixteen units, longer than a generated string, so 17 are needed with the zero. The length of
    // the stored value is what counts, not RANDOM_STRING_LENGTH.
    env_set("MOLBER_ONEFILE_RANDOM", L"0123456789abcdef");
    EXPECT_ABORTS(expand(L"{RANDOM}", 16));
    EXPECT_EQ(expand(L"{RANDOM}", 17).text, L"0123456789abcdef");
}

TEST_F(TemplateExpand, AbsentProgramAborts)
{
    fake_platform_set_program(nullptr);
    EXPECT_ABORTS(expand(L"{PROGRAM}"));
    EXPECT_ABORTS(expand(L"{PROGRAM_DIR}"));
    EXPECT_ABORTS(expand(L"{PROGRAM_BASE}"));
    // A path longer than any the launcher runs from comes back cut: no
    // shorter text may stand in for it.
    set_program(L"C:\\" + std::wstring(5000, L'p') + L".exe");
    // The path has 5007 units and the buffer 8192, so the abort comes from the path itself and not
    // from a lack of room in the output.
    EXPECT_ABORTS(expand(L"{PROGRAM}", 8192));
}

TEST_F(TemplateExpand, ProgramIsTheExecutablesPathNotArgvZero)
{
    // What was typed to start the program (a bare name) never stands in for
    // the executable's own path.
    std::wstring typed = L"app.exe";
    // Laid out as a real argument vector, with writable text and a null at the end.
    wchar_t* argv[2] = {&typed[0], nullptr};
    process_argc = 1;
    process_argv = argv;
    set_program(L"C:\\Tools\\app.exe");
    EXPECT_EQ(expand(L"{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}").text,
              L"C:\\Tools\\app.exe|C:\\Tools\\app|C:\\Tools");
    // The globals point at locals of this test and the fixture does not reset them, so they are
    // cleared before those locals go away.
    process_argc = 0;
    process_argv = nullptr;
}

TEST_F(TemplateExpand, PidFromTheParentVariable)
{
    env_set("MOLBER_ONEFILE_PARENT", L"1234");
    EXPECT_EQ(expand(L"{PID}").text, L"1234");
    // Length and range are not examined, only each character.
    env_set("MOLBER_ONEFILE_PARENT", L"0099999999999999999999");
    EXPECT_EQ(expand(L"{pid}").text, L"0099999999999999999999");
}

TEST_F(TemplateExpand, PidWithANonDigitAborts)
{
    // A letter, a sign, a leading space and a character outside ASCII: nothing but plain digits is
    // accepted.
    for (const wchar_t* value : {L"12a4", L"-12", L" 12", L"12\u00e9"}) {
        env_set("MOLBER_ONEFILE_PARENT", value);
        EXPECT_ABORTS(expand(L"{PID}")) << "value " << ::testing::PrintToString(std::wstring(value));
    }
}

TEST_F(TemplateExpand, PidAbsentOrEmptyUsesTheProcessIdAndLeavesTheEnvironment)
{
    // Above the largest signed 32-bit number, so an id printed as signed would come out negative.
    fake_platform_set_process_id(4000000000u);
    Expansion absent = expand(L"{PID}");
    EXPECT_TRUE(absent.ok);
    EXPECT_EQ(absent.text, L"4000000000");
    // Unlike the random string and the times, the process id is not stored by an expansion.
    EXPECT_EQ(fake_env_count(), 0);

    env_set("MOLBER_ONEFILE_PARENT", L"");
    fake_platform_set_process_id(8);
    EXPECT_EQ(expand(L"{PID}").text, L"8");
    // The one variable is the empty one set above. It is neither filled in nor removed.
    EXPECT_EQ(fake_env_count(), 1);
    EXPECT_EQ(env_value("MOLBER_ONEFILE_PARENT"), L"<unset>");
}

// The first reference generates the string and stores it, and the second one in the same template
// already reads it back.
TEST_F(TemplateExpand, RandomIsGeneratedOnceAndStored)
{
    fake_platform_set_counter(0x0123456789abcdefll);
    Expansion e = expand(L"{RANDOM}-{random}");
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(e.text.size(), 2u * RANDOM_STRING_LENGTH + 1);
    std::wstring first = e.text.substr(0, RANDOM_STRING_LENGTH);
    // The second copy begins after the first and the dash, at position 12.
    EXPECT_EQ(e.text.substr(RANDOM_STRING_LENGTH + 1), first);
    EXPECT_EQ(env_value("MOLBER_ONEFILE_RANDOM"), first);
    EXPECT_TRUE(is_random_text(first));
    // A later expansion reads the stored value even when the counter moved.
    fake_platform_set_counter(77);
    EXPECT_EQ(expand(L"{RANDOM}").text, first);
}

// Stored text goes out as it is: a reference such as {TEMP} inside it is not expanded again, and
// its length and form are not checked.
TEST_F(TemplateExpand, StoredValuesAreUsedVerbatim)
{
    struct Case {
        const char* variable;
        std::wstring template_text;
        std::wstring value;
    } cases[] = {
        {"MOLBER_ONEFILE_RANDOM", L"{RANDOM}", L"{TEMP}\\ \u00fc\U0001F600 and far more than eleven"},
        {"MOLBER_ONEFILE_RANDOM", L"{RANDOM}", L"x"},
        {"MOLBER_ONEFILE_TIME_US", L"{TIME_US}", L"42"},
        {"MOLBER_ONEFILE_TIME_US", L"{TIME_US}", L"not a time\\"},
        {"MOLBER_ONEFILE_START", L"{TIME}", L"-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        fake_platform_reset();
        env_set(c.variable, c.value.c_str());
        Expansion e = expand(c.template_text);
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.text, c.value);
        // Still only the variable set above: using a stored value stores nothing else.
        EXPECT_EQ(fake_env_count(), 1);
    }
}

// The time counts steps of 100 ns, so the expected digits are the count divided by ten, modulo a
// million, with leading zeros. In the first case the 7 is lost in the division and 42 becomes
// 000042. For INT64_MAX the division gives 922337203685477580, which ends in 477580.
TEST_F(TemplateExpand, TimeUsIsTheMicrosecondAlwaysInSixDigits)
{
    struct Case {
        int64_t filetime;
        std::wstring expected;
    } cases[] = {
        {10 * (1000000ll * 13300000000ll + 42) + 7, L"000042"},
        {0, L"000000"},
        {9, L"000000"},
        {10 * 999999ll, L"999999"},
        {10 * 1000000ll, L"000000"},
        {INT64_MAX, L"477580"},
        // A count past the signed range is still read as a time, not a negative number.
        {(int64_t)0xFFFFFFFFFFFFFFFFull, L"955161"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filetime);
        fake_platform_reset();
        fake_platform_set_system_time(c.filetime);
        Expansion e = expand(L"{TIME_US}");
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.text, c.expected);
        EXPECT_EQ(env_value("MOLBER_ONEFILE_TIME_US"), c.expected);
    }
}

TEST_F(TemplateExpand, TimeIsTheFiletimeCountAndStored)
{
    fake_platform_set_system_time(133456789012345678ll);
    EXPECT_EQ(expand(L"{TIME}").text, L"133456789012345678");
    EXPECT_EQ(env_value("MOLBER_ONEFILE_START"), L"133456789012345678");
    // The clock moves, but the second expansion must still give the first time, from
    // MOLBER_ONEFILE_START.
    fake_platform_set_system_time(1);
    EXPECT_EQ(expand(L"{TIME}").text, L"133456789012345678");
}

TEST_F(TemplateExpand, FolderCallThatFailsGivesFalse)
{
    fake_platform_set_folder(TEMPLATE_FOLDER_PROFILE, nullptr);
    Expansion home = expand(L"a\\{HOME}b");
    EXPECT_FALSE(home.ok);
    // The text before the failing reference stays, and the b after it is never reached.
    EXPECT_EQ(home.text, L"a\\");
    // The two folders answer independently, so this one still works while the profile fails.
    EXPECT_TRUE(expand(L"{CACHE_DIR}").ok);

    fake_platform_set_folder(TEMPLATE_FOLDER_LOCAL_APPDATA, nullptr);
    EXPECT_FALSE(expand(L"{CACHE_DIR}").ok);
}

TEST_F(TemplateExpand, FalseKeepsTheValuesAlreadyStored)
{
    Expansion e = expand(L"{RANDOM}{NOPE}");
    EXPECT_FALSE(e.ok);
    // The template has no literal text, so what was written before {NOPE} is the random string
    // alone and must equal the stored one.
    EXPECT_EQ(env_value("MOLBER_ONEFILE_RANDOM"), e.text);
}

TEST_F(TemplateExpand, TargetDirectoryShape)
{
    fake_platform_set_temp_path(L"C:\\Users\\u\\AppData\\Local\\Temp\\");
    fake_platform_set_process_id(5124);
    fake_platform_set_counter(987654321);
    fake_platform_set_system_time(133456789012345678ll);
    Expansion e = expand(TARGET_DIR_SPEC);
    ASSERT_TRUE(e.ok);
    // The six digits come from the time: 133456789012345678 divided by ten is 13345678901234567,
    // which ends in 234567.
    const std::wstring head = L"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_5124_234567_";
    // Fatal on a mismatch, because the substr below would throw on a text shorter than head.
    ASSERT_EQ(e.text.compare(0, head.size(), head), 0);
    EXPECT_TRUE(is_random_text(e.text.substr(head.size())));
    // The random string and the microseconds were stored; the process id was not, so the test sets
    // the parent variable itself below.
    EXPECT_EQ(fake_env_count(), 2);
    // The child, with the parent's variables, arrives at the same directory.
    env_set("MOLBER_ONEFILE_PARENT", L"5124");
    // Process id, counter and clock all change, so the same directory can come only from the
    // variables in the environment.
    fake_platform_set_process_id(6000);
    fake_platform_set_counter(1);
    fake_platform_set_system_time(1);
    EXPECT_EQ(expand(TARGET_DIR_SPEC).text, e.text);
}

} // namespace
