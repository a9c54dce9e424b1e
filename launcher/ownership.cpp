// The owner-and-list check of the directories the launcher takes as its
// own: the cache's, and the sweep's candidates.
#include "launcher/ownership.h"

#include "common/security_calls.h"
#include "launcher/launcher.h"

#include <aclapi.h>

bool ownership_dacl_is_the_launchers(PSECURITY_DESCRIPTOR sd)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ACCESS_ALLOWED_ACE* ace = nullptr;
    const SecurityCalls& api = security_calls();
    return api.get_security_descriptor_control(sd, &control, &revision) && (control & SE_DACL_PROTECTED) &&
           api.get_security_descriptor_dacl(sd, &present, &dacl, &defaulted) && present && dacl != nullptr &&
           dacl->AceCount == 1 && api.get_ace(dacl, 0, (void**)&ace) &&
           ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && api.equal_sid((PSID)&ace->SidStart, run_user_sid());
}

// The owner that this user's new files get: the user, or (for an elevated
// administrator) the Administrators group. Read once; null when unknown.
static PSID ownership_default_owner(void)
{
    // Process-wide: a fact of the token, read once by the main thread.
    static unsigned char owner_storage[512];
    static int read = -1;
    if (read < 0) {
        const SecurityCalls& api = security_calls();
        HANDLE token = nullptr;
        DWORD got = 0;
        read = api.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token) &&
               api.get_token_information(token, TokenOwner, owner_storage, sizeof owner_storage, &got);
        if (token != nullptr)
            CloseHandle(token);
    }
    return read == 1 ? ((TOKEN_OWNER*)owner_storage)->Owner : nullptr;
}

bool ownership_owner_is_this_user(PSID owner)
{
    const SecurityCalls& api = security_calls();
    PSID fallback = ownership_default_owner();
    return owner != nullptr &&
           (api.equal_sid(owner, run_user_sid()) || (fallback != nullptr && api.equal_sid(owner, fallback)));
}

bool ownership_directory_kept_list(const wchar_t* directory)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool kept = security_read_calls().get_named_security_info(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                              nullptr, nullptr, nullptr, nullptr, &sd) ==
                    ERROR_SUCCESS &&
                ownership_dacl_is_the_launchers(sd);
    if (sd != nullptr)
        LocalFree(sd);
    return kept;
}

bool ownership_is_ours(HANDLE directory, ownership_place_keeps_lists keeps_lists, void* context)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    if (security_read_calls().get_security_info(directory, SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ours = ownership_owner_is_this_user(owner) &&
                (ownership_dacl_is_the_launchers(sd) || !keeps_lists(context));
    LocalFree(sd);
    return ours;
}
