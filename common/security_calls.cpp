// The security functions, from system libraries loaded on first use.
#include "common/security_calls.h"

#include "common/fatal.h"
#include "common/system_library.h"
#include "common/text_format.h"

// Process-wide: filled by the main thread alone (the console handler's
// cleanup calls none of these).
static SecurityCalls security_table;
static bool security_found;
static SystemLibrary security_advapi32{nullptr};
static SystemLibrary security_base_set{nullptr};

static FARPROC security_advapi32_procedure(const char* name)
{
    return system_library_procedure(&security_advapi32, L"advapi32.dll", name);
}

// Since Windows 8 (and in Wine) the base security functions live in
// kernelbase, which every process has loaded, and advapi32 only forwards
// to them; the API set's name reaches them there without loading advapi32.
// A system that does not know the name, or whose set lacks a function,
// has it in advapi32.
static FARPROC security_base_procedure(const char* name)
{
    FARPROC found = system_library_procedure(&security_base_set, L"api-ms-win-security-base-l1-1-0.dll", name);
    return found != nullptr ? found : security_advapi32_procedure(name);
}

template <typename Function>
static void security_find(FARPROC (*lookup)(const char*), const char* name, Function* out)
{
    *out = (Function)(void*)lookup(name);
    if (*out == nullptr) {
        DWORD error = GetLastError();
        char message[128];
        text_format(message, sizeof message, "Error, couldn't find %s in the system's security library.", name);
        fatal_system_error(message, error);
    }
}

const SecurityCalls& security_calls(void)
{
    if (security_found)
        return security_table;
    SecurityCalls& t = security_table;
    FARPROC (*base)(const char*) = security_base_procedure;
    security_find(base, "OpenProcessToken", &t.open_process_token);
    security_find(base, "GetTokenInformation", &t.get_token_information);
    security_find(base, "InitializeAcl", &t.initialize_acl);
    security_find(base, "AddAccessAllowedAceEx", &t.add_access_allowed_ace_ex);
    security_find(base, "InitializeSecurityDescriptor", &t.initialize_security_descriptor);
    security_find(base, "SetSecurityDescriptorDacl", &t.set_security_descriptor_dacl);
    security_find(base, "SetSecurityDescriptorControl", &t.set_security_descriptor_control);
    security_find(base, "GetSecurityDescriptorControl", &t.get_security_descriptor_control);
    security_find(base, "GetSecurityDescriptorDacl", &t.get_security_descriptor_dacl);
    security_find(base, "GetSecurityDescriptorOwner", &t.get_security_descriptor_owner);
    security_find(base, "GetAce", &t.get_ace);
    security_find(base, "EqualSid", &t.equal_sid);
    security_find(base, "AddMandatoryAce", &t.add_mandatory_ace);
    security_find(base, "SetSecurityDescriptorSacl", &t.set_security_descriptor_sacl);
    security_found = true;
    return security_table;
}
