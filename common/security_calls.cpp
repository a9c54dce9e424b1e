// advapi32, loaded by name from the system directory only: never from the
// executable's folder or the current directory, where a planted copy could
// wait. The library stays loaded until the process ends.
#include "common/security_calls.h"

#include "common/fatal.h"

// Process-wide: filled once, by the main thread (the console handler's
// cleanup calls none of these).
static SecurityCalls security_table;
static bool security_loaded;

template <typename Function>
static void security_find(HMODULE library, const char *name, Function *out) {
  *out = (Function)(void *)GetProcAddress(library, name);
  if (*out == nullptr) {
    DWORD error = GetLastError();
    char message[128];
    snprintf(message, sizeof message,
             "Error, couldn't find %s in the system's security library.", name);
    fatal_system_error(message, error);
  }
}

const SecurityCalls &security_calls(void) {
  if (security_loaded)
    return security_table;
  HMODULE library =
      LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    DWORD error = GetLastError();
    fatal_system_error("Error, couldn't load the system's security library.",
                       error);
  }
  SecurityCalls &t = security_table;
  security_find(library, "OpenProcessToken", &t.open_process_token);
  security_find(library, "GetTokenInformation", &t.get_token_information);
  security_find(library, "InitializeAcl", &t.initialize_acl);
  security_find(library, "AddAccessAllowedAceEx", &t.add_access_allowed_ace_ex);
  security_find(library, "InitializeSecurityDescriptor",
                &t.initialize_security_descriptor);
  security_find(library, "SetSecurityDescriptorDacl",
                &t.set_security_descriptor_dacl);
  security_find(library, "SetSecurityDescriptorControl",
                &t.set_security_descriptor_control);
  security_find(library, "GetSecurityDescriptorControl",
                &t.get_security_descriptor_control);
  security_find(library, "GetSecurityDescriptorDacl",
                &t.get_security_descriptor_dacl);
  security_find(library, "GetAce", &t.get_ace);
  security_find(library, "EqualSid", &t.equal_sid);
  security_find(library, "GetSecurityInfo", &t.get_security_info);
  security_find(library, "GetNamedSecurityInfoW", &t.get_named_security_info);
  security_loaded = true;
  return security_table;
}
