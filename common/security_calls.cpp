// The security functions, from libraries loaded by name from the system
// directory only: never from the executable's folder or the current
// directory, where a planted copy could wait. They stay loaded until the
// process ends.
#include "common/security_calls.h"

#include "common/fatal.h"

// Process-wide: filled by the main thread alone (the console handler's
// cleanup calls none of these).
static SecurityCalls security_table;
static SecurityReadCalls security_read_table;
static bool security_found, security_read_found;
static HMODULE security_advapi32;
static HMODULE security_base_set;
static bool security_base_set_tried;

static HMODULE security_load_advapi32(void)
{
    if (security_advapi32 == nullptr) {
        security_advapi32 = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (security_advapi32 == nullptr) {
            DWORD error = GetLastError();
            fatal_system_error("Error, couldn't load the system's security library.", error);
        }
    }
    return security_advapi32;
}

// Since Windows 8 (and in Wine) the base security functions live in
// kernelbase, which every process has loaded, and advapi32 only forwards
// to them; the API set's name reaches them there without loading advapi32.
// A system that does not know the name, or whose set lacks a function,
// has it in advapi32.
static FARPROC security_base_procedure(const char* name)
{
    if (!security_base_set_tried) {
        security_base_set_tried = true;
        security_base_set = LoadLibraryExW(L"api-ms-win-security-base-l1-1-0.dll", nullptr,
                                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    FARPROC found = security_base_set != nullptr ? GetProcAddress(security_base_set, name) : nullptr;
    return found != nullptr ? found : GetProcAddress(security_load_advapi32(), name);
}

static FARPROC security_advapi32_procedure(const char* name)
{
    return GetProcAddress(security_load_advapi32(), name);
}

template <typename Function>
static void security_find(FARPROC (*lookup)(const char*), const char* name, Function* out)
{
    *out = (Function)(void*)lookup(name);
    if (*out == nullptr) {
        DWORD error = GetLastError();
        char message[128];
        snprintf(message, sizeof message, "Error, couldn't find %s in the system's security library.", name);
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
    security_find(base, "GetAce", &t.get_ace);
    security_find(base, "EqualSid", &t.equal_sid);
    security_found = true;
    return security_table;
}

const SecurityReadCalls& security_read_calls(void)
{
    if (security_read_found)
        return security_read_table;
    SecurityReadCalls& t = security_read_table;
    security_find(security_advapi32_procedure, "GetSecurityInfo", &t.get_security_info);
    security_find(security_advapi32_procedure, "GetNamedSecurityInfoW", &t.get_named_security_info);
    security_read_found = true;
    return security_read_table;
}
