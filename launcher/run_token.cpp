// Who the run is: the user's SID, whether the token is elevated, and the
// access list the run's directories are made with.
//
// A plain run's directory belongs to the user alone: a protected list with
// one entry for the user's SID, inherited by everything below it. An
// elevated run's grants the elevated token's owner and SYSTEM alone and
// carries a High mandatory label (no write up): an unelevated process of
// the same user, which runs at Medium, can then write nothing into it.
#include "common/fatal.h"
#include "common/nt_file_calls.h"
#include "common/security_calls.h"
#include "launcher/launcher.h"

// Fixed well-known SIDs, laid out by hand: SYSTEM (S-1-5-18) and the High
// mandatory level (S-1-16-12288).
static SID token_system_sid = {SID_REVISION, 1, {{0, 0, 0, 0, 0, 5}}, {SECURITY_LOCAL_SYSTEM_RID}};
static SID token_high_label = {SID_REVISION, 1, {{0, 0, 0, 0, 0, 16}}, {SECURITY_MANDATORY_HIGH_RID}};

// The process's own token as a pseudo handle (Windows 8 and later, and
// Wine), which needs no open and no close: under Wine each is a round trip
// to its server. Windows 7 refuses it, and the token is then opened.
static const HANDLE TOKEN_OF_THIS_PROCESS = (HANDLE)(LONG_PTR)-4;

static void token_read(TOKEN_INFORMATION_CLASS what, void* out, DWORD size)
{
    const SecurityCalls& api = security_calls();
    HANDLE token = nullptr;
    DWORD got = 0;
    if (api.get_token_information(TOKEN_OF_THIS_PROCESS, what, out, size, &got))
        return;
    if (!api.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !api.get_token_information(token, what, out, size, &got)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't read the user's identity.", error);
    }
    CloseHandle(token);
}

PSID run_user_sid(void)
{
    // Process-wide: a fact of the token, read once by the main thread.
    static unsigned char user_storage[512];
    static PSID user;
    if (user == nullptr) {
        token_read(TokenUser, user_storage, sizeof user_storage);
        user = ((TOKEN_USER*)user_storage)->User.Sid;
    }
    return user;
}

PSID run_token_owner_sid(void)
{
    // Process-wide, as the user's.
    static unsigned char owner_storage[512];
    static PSID owner;
    if (owner == nullptr) {
        token_read(TokenOwner, owner_storage, sizeof owner_storage);
        owner = ((TOKEN_OWNER*)owner_storage)->Owner;
    }
    return owner;
}

bool run_token_elevated(void)
{
    static int elevated = -1;
    if (elevated < 0) {
        TOKEN_ELEVATION elevation = {};
        token_read(TokenElevation, &elevation, sizeof elevation);
        // Wine has no UAC and gives every process a full elevated token,
        // which grants nothing beyond what the unix user has: no unelevated
        // process of the same user exists to guard against there.
        elevated = elevation.TokenIsElevated != 0 && !nt_under_wine();
    }
    return elevated == 1;
}

size_t run_directory_sids(bool elevated, PSID sids[RUN_DIRECTORY_SIDS_CAPACITY])
{
    if (!elevated) {
        sids[0] = run_user_sid();
        return 1;
    }
    sids[0] = run_token_owner_sid();
    sids[1] = &token_system_sid;
    return 2;
}

void target_directory_security_for(bool elevated, SECURITY_ATTRIBUTES* sa)
{
    // Process-wide storage for the descriptor handed out; main thread only.
    static SECURITY_DESCRIPTOR sd;
    static unsigned char acl_storage[1024];
    static unsigned char label_storage[128];
    const SecurityCalls& api = security_calls();
    PSID sids[RUN_DIRECTORY_SIDS_CAPACITY];
    size_t count = run_directory_sids(elevated, sids);
    PACL acl = (PACL)acl_storage;
    PACL label = (PACL)label_storage;
    bool made = api.initialize_acl(acl, sizeof acl_storage, ACL_REVISION) &&
                api.initialize_security_descriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    for (size_t i = 0; made && i < count; i++)
        made = api.add_access_allowed_ace_ex(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                             FILE_ALL_ACCESS, sids[i]);
    made = made && api.set_security_descriptor_dacl(&sd, TRUE, acl, FALSE) &&
           api.set_security_descriptor_control(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (made && elevated)
        made = api.initialize_acl(label, sizeof label_storage, ACL_REVISION) &&
               api.add_mandatory_ace(label, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                     SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, &token_high_label) &&
               api.set_security_descriptor_sacl(&sd, TRUE, label, FALSE);
    if (!made) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't prepare the target directory's access rights.", error);
    }
    sa->nLength = sizeof *sa;
    sa->lpSecurityDescriptor = &sd;
    sa->bInheritHandle = FALSE;
}

void target_directory_security(SECURITY_ATTRIBUTES* sa)
{
    target_directory_security_for(run_token_elevated(), sa);
}
