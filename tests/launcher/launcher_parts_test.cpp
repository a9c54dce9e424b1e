// The launcher's parts driven in-process: the target directory, the
// directory walk and the cleanup with every console event code.
#include "common/fatal.h"
#include "launcher/launcher.h"
#include "tests/support/test_process.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <chrono>
#include <string>

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void set_target(const std::wstring& path)
{
    wide_copy(target_directory, WIDE_PATH_CAPACITY, path.c_str());
}

} // namespace

TEST(TargetDirectory, ExistingDirectoryIsRefusedAndLeftUntouched)
{
    std::wstring dir = make_scratch_dir(L"exists");
    write_file(dir + L"\\planted.dll", "not ours");
    set_target(dir);
    EXPECT_EXIT(create_target_directory(), ::testing::ExitedWithCode(2),
                "Error, couldn't create target directory '.*exists.*'\\. \\(\\[Error 183\\]");
    EXPECT_EQ(read_file(dir + L"\\planted.dll"), "not ours");
}

// The DACL must be protected (nothing inherited from a shared TEMP) and
// hold one entry: full access for the user's SID, inherited below.
void expect_user_only(PSECURITY_DESCRIPTOR sd)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, (void**)&ace));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, (DWORD)FILE_ALL_ACCESS);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char user[512];
    DWORD got = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &got));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid((PSID)&ace->SidStart, ((TOKEN_USER*)user)->User.Sid));
}

TEST(TargetDirectory, IsMadeForTheUserAlone)
{
    SECURITY_ATTRIBUTES sa = {};
    target_directory_security(&sa);
    EXPECT_EQ(sa.bInheritHandle, FALSE);
    expect_user_only(sa.lpSecurityDescriptor);
}

// An elevated run's directory: the elevated token's owner and SYSTEM alone,
// and a High label, so that the same user's unelevated processes (Medium)
// can write nothing into it. Wine has no UAC: the list is built and read
// back in memory only.
TEST(TargetDirectory, AnElevatedRunsListGrantsTheOwnerAndSystemAndCarriesAHighLabel)
{
    SECURITY_ATTRIBUTES sa = {};
    target_directory_security_for(true, &sa);
    PSECURITY_DESCRIPTOR sd = sa.lpSecurityDescriptor;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char owner[512];
    DWORD got = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenOwner, owner, sizeof owner, &got));
    CloseHandle(token);
    PSID system = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
    PSID expected[] = {((TOKEN_OWNER*)owner)->Owner, system};
    for (DWORD i = 0; i < 2; i++) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, (void**)&ace));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, (DWORD)FILE_ALL_ACCESS);
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_TRUE(EqualSid((PSID)&ace->SidStart, expected[i])) << "entry " << i;
    }
    LocalFree(system);
    PACL sacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
    ASSERT_TRUE(present && sacl != nullptr);
    ASSERT_EQ(sacl->AceCount, 1);
    SYSTEM_MANDATORY_LABEL_ACE* label = nullptr;
    ASSERT_TRUE(GetAce(sacl, 0, (void**)&label));
    EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(label->Mask, (DWORD)SYSTEM_MANDATORY_LABEL_NO_WRITE_UP);
    PSID high = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-16-12288", &high));
    EXPECT_TRUE(EqualSid((PSID)&label->SidStart, high));
    LocalFree(high);

    // A plain run's list is the user's alone, with no label.
    target_directory_security_for(false, &sa);
    expect_user_only(sa.lpSecurityDescriptor);
    ASSERT_TRUE(GetSecurityDescriptorSacl(sa.lpSecurityDescriptor, &present, &sacl, &defaulted));
    EXPECT_FALSE(present);
}

TEST(TargetDirectory, MadeWithItsParentsAndReadBack)
{
    std::wstring dir = make_scratch_dir(L"acl") + L"\\one\\two\\onefile_x";
    set_target(dir);
    create_target_directory();
    ASSERT_TRUE(is_directory(dir));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &sd),
              (DWORD)ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (!(control & SE_DACL_PROTECTED)) {
        LocalFree(sd);
        // Wine keeps no security descriptor for a directory made with one
        // and reports its token's default instead.
        GTEST_SKIP() << "this system does not store directory security descriptors";
    }
    expect_user_only(sd);
    LocalFree(sd);
}

TEST(DirectoryWalk, MakesEveryMissingLevelAndTreatsDrivesAsMade)
{
    std::wstring base = make_scratch_dir(L"walk");
    std::wstring file = base + L"\\outer\\inner\\file.bin";
    EXPECT_TRUE(create_containing_directories(file.c_str()));
    EXPECT_TRUE(is_directory(base + L"\\outer\\inner"));
    EXPECT_TRUE(create_directory_cached(L"C:"));
    EXPECT_TRUE(create_containing_directories(L"nobackslash"));
    // A file in the way counts as made; the open that follows reports it.
    write_file(base + L"\\plain", "x");
    EXPECT_TRUE(create_directory_cached((base + L"\\plain").c_str()));
    EXPECT_FALSE(create_directory_cached((base + L"\\missing\\deeper").c_str()));
}

// The cleanup, driven through the handler as the system would call it.
class Cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        cleanup_armed.store(true);
        cleanup_ends_process_on_event = false;
    }
};

TEST_F(Cleanup, EveryTerminatingEventRemovesTheDirectory)
{
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        std::wstring dir = make_scratch_dir(L"event");
        CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
        write_file(dir + L"\\sub\\f.bin", "data");
        set_target(dir);
        EXPECT_FALSE(console_control_handler(event));
        EXPECT_FALSE(path_exists(dir)) << "event " << event;
    }
}

TEST_F(Cleanup, AnEventEndsTheProcessWithTheInterruptStatus)
{
    // The death test runs this body again in a child process: one fixed
    // path, so that the child removes the directory this process checks.
    std::wstring dir = test_bin_dir() + L"\\scratch\\event_ends";
    CreateDirectoryW((test_bin_dir() + L"\\scratch").c_str(), nullptr);
    CreateDirectoryW(dir.c_str(), nullptr);
    ASSERT_TRUE(is_directory(dir));
    set_target(dir);
    cleanup_ends_process_on_event = true;
    EXPECT_EXIT(console_control_handler(CTRL_CLOSE_EVENT),
                ::testing::ExitedWithCode((int)STATUS_CONTROL_C_EXIT), "");
    EXPECT_FALSE(path_exists(dir)) << "the cleanup ran before the end";
}

DWORD WINAPI deliver_ctrl_c(LPVOID)
{
    console_control_handler(CTRL_C_EVENT);
    return 0;
}

// The main thread fails inside a step just as an event comes: the handler
// waits for that step, so ending the process there would leave the
// directory. The failure must leave the end to the handler instead.
TEST_F(Cleanup, AFatalErrorAfterAnEventLeavesTheEndToTheHandler)
{
    std::wstring dir = test_bin_dir() + L"\\scratch\\fatal_after_event";
    CreateDirectoryW((test_bin_dir() + L"\\scratch").c_str(), nullptr);
    CreateDirectoryW(dir.c_str(), nullptr);
    write_file(dir + L"\\part.bin", "x");
    set_target(dir);
    cleanup_ends_process_on_event = true;
    EXPECT_EXIT(
        {
            cleanup_hook_fatal_exits();
            cleanup_begin_step(nullptr);
            CloseHandle(CreateThread(nullptr, 0, deliver_ctrl_c, nullptr, 0, nullptr));
            while (!cleanup_event_received())
                Sleep(1);
            fatal_exit("Error, couldn't decode attached data.");
        },
        ::testing::ExitedWithCode((int)STATUS_CONTROL_C_EXIT), "");
    EXPECT_FALSE(path_exists(dir)) << "the handler's removal was cut short";
}

// A child that has ended with a status of its own (a program, or the
// launcher that ran a library whose handler chose it) gives the run's
// status after an event, whether the handler waits for the child or the
// main thread has taken it back already (the console reached the child
// first and the main thread found it ended before the handler ran). A
// library child's 0 is Wine's default handler ending it in its start-up:
// that run ends with the interrupt status.
TEST_F(Cleanup, AnEventsEndPassesTheChildsOwnStatusOn)
{
    struct Case {
        const char* name;
        bool library;
        int child_status;
        bool released_first;
        DWORD status;
    } cases[] = {
        {"program 255, the handler waits", false, 255, false, 255},
        {"program 255, the main thread took the child back", false, 255, true, 255},
        {"library 255, the handler waits", true, 255, false, 255},
        {"library 255, the main thread took the child back", true, 255, true, 255},
        {"program 0", false, 0, true, 0},
        {"library 0, the handler waits", true, 0, false, (DWORD)STATUS_CONTROL_C_EXIT},
        {"library 0, the main thread took the child back", true, 0, true, (DWORD)STATUS_CONTROL_C_EXIT},
    };
    wchar_t cmd[MAX_PATH];
    GetSystemDirectoryW(cmd, MAX_PATH);
    for (const Case& c : cases) {
        std::wstring line = L"\"" + std::wstring(cmd) + L"\\cmd.exe\" /c exit " + std::to_wstring(c.child_status);
        std::wstring dir = test_bin_dir() + L"\\scratch\\event_status";
        CreateDirectoryW((test_bin_dir() + L"\\scratch").c_str(), nullptr);
        CreateDirectoryW(dir.c_str(), nullptr);
        set_target(dir);
        cleanup_ends_process_on_event = true;
        EXPECT_EXIT(
            {
                register_console_control_handler(c.library);
                STARTUPINFOW startup = {};
                startup.cb = sizeof startup;
                PROCESS_INFORMATION process = {};
                if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &process))
                    ExitProcess(7);
                CloseHandle(process.hThread);
                cleanup_adopt_child(process.hProcess);
                if (c.released_first) {
                    WaitForSingleObject(process.hProcess, INFINITE);
                    cleanup_release_child();
                }
                console_control_handler(CTRL_C_EVENT);
            },
            ::testing::ExitedWithCode((int)c.status), "")
            << c.name;
        EXPECT_FALSE(path_exists(dir)) << c.name;
    }
}

TEST_F(Cleanup, OtherEventCodesDoNothing)
{
    std::wstring dir = make_scratch_dir(L"other");
    set_target(dir);
    for (DWORD event : {3u, 4u, 7u, 0x8000u})
        EXPECT_FALSE(console_control_handler(event));
    EXPECT_TRUE(is_directory(dir));
}

TEST_F(Cleanup, NothingIsRemovedBeforeArming)
{
    std::wstring dir = make_scratch_dir(L"unarmed");
    set_target(dir);
    cleanup_armed.store(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(console_control_handler(CTRL_C_EVENT));
    EXPECT_LT(elapsed_ms(start), 100.0);
    EXPECT_TRUE(is_directory(dir));
}

TEST_F(Cleanup, GoneDirectoryOrAFileCostsOneAttemptAndNoPause)
{
    std::wstring base = make_scratch_dir(L"gone");
    write_file(base + L"\\a_file", "x");
    for (const std::wstring& path : {base + L"\\never_made", base + L"\\a_file"}) {
        set_target(path);
        auto start = std::chrono::steady_clock::now();
        stop_child_and_remove_target();
        EXPECT_LT(elapsed_ms(start), 90.0) << narrow(path);
    }
}

TEST_F(Cleanup, DirectoryHeldOpenIsTriedTwentyOneTimesThenLeft)
{
    std::wstring dir = make_scratch_dir(L"held");
    std::wstring file = dir + L"\\held.bin";
    write_file(file, "x");
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    set_target(dir);
    auto start = std::chrono::steady_clock::now();
    stop_child_and_remove_target();
    double ms = elapsed_ms(start);
    CloseHandle(held);
    if (!path_exists(file))
        GTEST_SKIP() << "this system deletes files that are open without delete sharing";
    EXPECT_GE(ms, 1900.0);
    EXPECT_LT(ms, 4000.0);
    EXPECT_TRUE(is_directory(dir));
}
