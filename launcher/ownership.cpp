// The owner-and-list check of the directories the launcher takes as its
// own: the cache's, and the sweep's candidates.
#include "launcher/ownership.h"

#include "common/nt_file_calls.h"
#include "common/security_calls.h"
#include "launcher/directory_handle.h"
#include "launcher/launcher.h"

#include <stdlib.h>

// Entries are compared by position with the SIDs that run_directory_sids gives for this process's
// own elevation, so the same SIDs in another order do not match.
bool ownership_dacl_is_the_launchers(PSECURITY_DESCRIPTOR sd)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    const SecurityCalls& api = security_calls();
    PSID sids[RUN_DIRECTORY_SIDS_CAPACITY];
    size_t count = run_directory_sids(run_token_elevated(), sids);
    // An unprotected list can take entries inherited from the parent directory, and a null one
    // grants everyone full access, so both are refused. The equal count rules out extra entries
    // and keeps the loop's index within the list.
    if (!api.get_security_descriptor_control(sd, &control, &revision) || !(control & SE_DACL_PROTECTED) ||
        !api.get_security_descriptor_dacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
        dacl->AceCount != count)
        return false;
    for (size_t i = 0; i < count; i++) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        // The type is tested before SidStart is read, because other entry types may lay out their
        // SID elsewhere; a deny entry for the right SID fails here too.
        if (!api.get_ace(dacl, (DWORD)i, (void**)&ace) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !api.equal_sid((PSID)&ace->SidStart, sids[i]))
            return false;
    }
    return true;
}

// The owner that this user's new files get is the user, or (for an
// elevated administrator) the token's owner, the Administrators group.
bool ownership_owner_is_this_user(PSID owner)
{
    const SecurityCalls& api = security_calls();
    return owner != nullptr && (api.equal_sid(owner, run_user_sid()) || api.equal_sid(owner, run_token_owner_sid()));
}

bool ownership_directory_kept_list(const wchar_t* directory)
{
    HANDLE opened = directory_open(directory, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    PSECURITY_DESCRIPTOR sd = nt_read_security(opened, DACL_SECURITY_INFORMATION);
    // The descriptor is a separate heap block, so the handle can close before the check.
    CloseHandle(opened);
    bool kept = sd != nullptr && ownership_dacl_is_the_launchers(sd);
    free(sd);
    return kept;
}

bool ownership_is_ours(HANDLE directory, ownership_place_keeps_lists keeps_lists, void* context)
{
    PSECURITY_DESCRIPTOR sd = nt_read_security(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // With the right owner but a foreign list, the result is the opposite of what keeps_lists
    // answers; a wrong owner fails without asking.
    bool ours = sd != nullptr && security_calls().get_security_descriptor_owner(sd, &owner, &defaulted) &&
                ownership_owner_is_this_user(owner) &&
                (ownership_dacl_is_the_launchers(sd) || !keeps_lists(context));
    // owner points into sd, so this release has to follow the comparison.
    free(sd);
    return ours;
}
