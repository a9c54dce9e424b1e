// The role decision's rules with the system's answers faked: paths longer
// than any buffer (which Wine cannot even run), cut answers, and the mark a
// parent leaves for its child.
#include "common/wide.h"
#include "launcher/role_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the module-path calls return for a path of length units in a buffer
// of capacity: the length when it fits; when it does not, GetModuleFileNameW
// returns the capacity and K32GetModuleFileNameExW one less.
enum CutStyle { RETURNS_CAPACITY, RETURNS_CAPACITY_LESS_ONE };

uint32_t returned_for(size_t length, size_t capacity, CutStyle style)
{
    if (length + 1 <= capacity)
        return (uint32_t)length;
    return (uint32_t)(style == RETURNS_CAPACITY ? capacity : capacity - 1);
}

// A path of exactly length units (at least 20): C:, directories of 200
// units, one shorter directory and tool.exe.
std::wstring long_path(size_t length)
{
    const std::wstring file = L"\\tool.exe";
    std::wstring path = L"C:";
    while (path.size() + 201 + file.size() + 2 <= length)
        path += L"\\" + std::wstring(200, L'd');
    path += L"\\" + std::wstring(length - path.size() - 1 - file.size(), L'e');
    return path + file;
}

} // namespace

TEST(RoleDecision, EveryPathTheLauncherAcceptsIsReadWhole)
{
    // The launcher runs from any path that fits launcher_path; the other
    // process's path must fit the candidate buffer just as well.
    const size_t longest = WIDE_PATH_CAPACITY - 1;
    for (CutStyle style : {RETURNS_CAPACITY, RETURNS_CAPACITY_LESS_ONE}) {
        for (size_t length : {(size_t)12, (size_t)2047, (size_t)2048, (size_t)3000, longest}) {
            EXPECT_TRUE(role_path_is_whole(returned_for(length, WIDE_CANDIDATE_PATH_CAPACITY, style),
                                           WIDE_CANDIDATE_PATH_CAPACITY))
                << "candidate path of " << length << " units";
            EXPECT_TRUE(role_path_is_whole(returned_for(length, WIDE_EXE_PATH_CAPACITY, style), WIDE_EXE_PATH_CAPACITY))
                << "own path of " << length << " units";
        }
    }
}

TEST(RoleDecision, CutOrMissingPathsAreNeverWhole)
{
    const struct {
        size_t length;
        size_t capacity;
    } cases[] = {
        {2048, 2048}, {2100, 2048}, {4096, 4097}, {4097, 4097}, {32767, 4097}, {10, 10}, {9, 10},
    };
    for (const auto& c : cases) {
        for (CutStyle style : {RETURNS_CAPACITY, RETURNS_CAPACITY_LESS_ONE})
            EXPECT_FALSE(role_path_is_whole(returned_for(c.length, c.capacity, style), c.capacity))
                << c.length << " units in " << c.capacity;
    }
    EXPECT_TRUE(role_path_is_whole(8, 10));
    EXPECT_FALSE(role_path_is_whole(0, 4097)) << "a failed call";
}

TEST(RoleDecision, ComparisonOfPaths)
{
    const std::wstring own = long_path(3000);
    ASSERT_EQ(own.size(), 3000u);
    // What a buffer of 2048 units held of the same path.
    const std::wstring cut = own.substr(0, 2047);
    const struct {
        std::wstring candidate;
        bool candidate_whole;
        std::wstring own;
        bool own_whole;
        RoleComparison expected;
    } cases[] = {
        {own, true, own, true, ROLE_SAME_EXECUTABLE},
        {L"C:\\a\\tool.exe", true, L"C:\\a\\tool.exe", true, ROLE_SAME_EXECUTABLE},
        {L"C:\\a\\other.exe", true, L"C:\\a\\tool.exe", true, ROLE_OTHER_EXECUTABLE},
        {L"C:\\a\\tool.ex", true, L"C:\\a\\tool.exe", true, ROLE_OTHER_EXECUTABLE},
        {L"C:\\A\\TOOL.EXE", true, L"C:\\a\\tool.exe", true, ROLE_OTHER_EXECUTABLE},
        // A cut path is no answer, whatever its text.
        {cut, false, own, true, ROLE_NOT_COMPARED},
        {cut, false, cut, false, ROLE_NOT_COMPARED},
        {own, true, cut, false, ROLE_NOT_COMPARED},
        {L"", false, own, true, ROLE_NOT_COMPARED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(role_compare_paths(c.candidate.c_str(), c.candidate_whole, c.own.c_str(), c.own_whole), c.expected)
            << "candidate of " << c.candidate.size() << " units: " << testing::PrintToString(c.candidate.substr(0, 20));
}

TEST(RoleDecision, RoleFromTheMarkAndTheComparison)
{
    const struct {
        bool started_as_child;
        RoleComparison comparison;
        LauncherRole expected;
    } cases[] = {
        {false, ROLE_SAME_EXECUTABLE, LAUNCHER_ROLE_CHILD},
        {false, ROLE_OTHER_EXECUTABLE, LAUNCHER_ROLE_PARENT},
        {false, ROLE_NOT_COMPARED, LAUNCHER_ROLE_PARENT},
        {true, ROLE_SAME_EXECUTABLE, LAUNCHER_ROLE_CHILD},
        // The child its parent started never unpacks again.
        {true, ROLE_NOT_COMPARED, LAUNCHER_ROLE_CHILD},
        {true, ROLE_OTHER_EXECUTABLE, LAUNCHER_ROLE_REFUSED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(role_decide(c.started_as_child, c.comparison), c.expected)
            << "mark " << c.started_as_child << ", comparison " << c.comparison;
}

TEST(RoleDecision, TheChildOfALongPathIsAChild)
{
    // The parent runs from a path of 3000 units and starts its child with
    // the mark. The child reads that path as the parent's executable.
    const std::wstring path = long_path(3000);
    uint32_t candidate_returned = returned_for(path.size(), WIDE_CANDIDATE_PATH_CAPACITY, RETURNS_CAPACITY_LESS_ONE);
    uint32_t own_returned = returned_for(path.size(), WIDE_EXE_PATH_CAPACITY, RETURNS_CAPACITY);
    RoleComparison comparison =
        role_compare_paths(path.c_str(), role_path_is_whole(candidate_returned, WIDE_CANDIDATE_PATH_CAPACITY),
                           path.c_str(), role_path_is_whole(own_returned, WIDE_EXE_PATH_CAPACITY));
    EXPECT_EQ(comparison, ROLE_SAME_EXECUTABLE);
    EXPECT_EQ(role_decide(true, comparison), LAUNCHER_ROLE_CHILD);
    EXPECT_EQ(role_decide(false, comparison), LAUNCHER_ROLE_CHILD) << "a further instance of the same run";
}

TEST(RoleDecision, ImagesDecideWhereThePathsAgree)
{
    const RoleImageId parent = {0x1234ABCDu, 0x0001000000000042ull};
    const RoleImageId same = parent;
    // A new version copied to the old one's name: another file id, or the
    // same id on another volume.
    const RoleImageId replaced = {0x1234ABCDu, 0x0001000000000043ull};
    const RoleImageId other_volume = {0x1234ABCEu, 0x0001000000000042ull};
    const struct {
        const char* what;
        RoleComparison paths;
        const RoleImageId* published;
        const RoleImageId* own;
        RoleComparison expected;
    } cases[] = {
        {"same path, same file", ROLE_SAME_EXECUTABLE, &parent, &same, ROLE_SAME_EXECUTABLE},
        {"same path, replaced file", ROLE_SAME_EXECUTABLE, &parent, &replaced, ROLE_OTHER_EXECUTABLE},
        {"same path, other volume", ROLE_SAME_EXECUTABLE, &parent, &other_volume, ROLE_OTHER_EXECUTABLE},
        {"same path, nothing published", ROLE_SAME_EXECUTABLE, nullptr, &same, ROLE_NOT_COMPARED},
        {"same path, own file unread", ROLE_SAME_EXECUTABLE, &parent, nullptr, ROLE_NOT_COMPARED},
        {"other path, same file", ROLE_OTHER_EXECUTABLE, &parent, &same, ROLE_OTHER_EXECUTABLE},
        {"paths not compared, same file", ROLE_NOT_COMPARED, &parent, &same, ROLE_NOT_COMPARED},
    };
    for (const auto& c : cases) {
        RoleComparison comparison = role_compare_images(c.paths, c.published, c.own);
        EXPECT_EQ(comparison, c.expected) << c.what;
    }
    // The self-update: the new image at the old path, started by the
    // application without the mark, unpacks its own run.
    EXPECT_EQ(role_decide(false, role_compare_images(ROLE_SAME_EXECUTABLE, &parent, &replaced)),
              LAUNCHER_ROLE_PARENT);
}

TEST(RoleDecision, ImageIdText)
{
    wchar_t text[ROLE_IMAGE_ID_TEXT_CAPACITY];
    const RoleImageId ids[] = {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}, {0x00C0FFEEu, 0x0123456789ABCDEFull}};
    for (const RoleImageId& id : ids) {
        role_image_id_format(text, id);
        EXPECT_EQ(std::wstring(text).size(), 25u);
        RoleImageId back = {1, 1};
        ASSERT_TRUE(role_image_id_parse(text, &back)) << testing::PrintToString(std::wstring(text));
        EXPECT_EQ(back.volume_serial, id.volume_serial);
        EXPECT_EQ(back.file_id, id.file_id);
    }
    role_image_id_format(text, ids[2]);
    EXPECT_EQ(std::wstring(text), L"00C0FFEE-0123456789ABCDEF");
    const wchar_t* refused[] = {
        L"", L"00C0FFEE", L"00C0FFEE-0123456789ABCDE", L"00C0FFEE-0123456789ABCDEF0", L"00c0ffee-0123456789ABCDEF",
        L"00C0FFEE_0123456789ABCDEF", L" 0C0FFEE-0123456789ABCDEF", L"00C0FFEE-0123456789ABCDEG",
    };
    RoleImageId id = {};
    for (const wchar_t* t : refused)
        EXPECT_FALSE(role_image_id_parse(t, &id)) << testing::PrintToString(std::wstring(t));
    EXPECT_FALSE(role_image_id_parse(nullptr, &id));
}
