// The security functions that the parent calls, reached through libraries
// loaded on first use. Linked, advapi32 (and with it sechost and ucrtbase)
// would load into every process at start-up, the child included, which
// never calls them: about 3 ms of each start under Wine.
#pragma once
#include "common/molber_windows.h"

#include <aclapi.h>

// What the run directory's access list and the sweep's checks need.
struct SecurityCalls {
    decltype(&::OpenProcessToken) open_process_token;
    decltype(&::GetTokenInformation) get_token_information;
    decltype(&::InitializeAcl) initialize_acl;
    decltype(&::AddAccessAllowedAceEx) add_access_allowed_ace_ex;
    decltype(&::InitializeSecurityDescriptor) initialize_security_descriptor;
    decltype(&::SetSecurityDescriptorDacl) set_security_descriptor_dacl;
    decltype(&::SetSecurityDescriptorControl) set_security_descriptor_control;
    decltype(&::GetSecurityDescriptorControl) get_security_descriptor_control;
    decltype(&::GetSecurityDescriptorDacl) get_security_descriptor_dacl;
    decltype(&::GetSecurityDescriptorOwner) get_security_descriptor_owner;
    decltype(&::GetAce) get_ace;
    decltype(&::EqualSid) equal_sid;
    // The elevated run's access list and label.
    decltype(&::AddMandatoryAce) add_mandatory_ace;
    decltype(&::SetSecurityDescriptorSacl) set_security_descriptor_sacl;
};

// The functions, every one found; ends the process with a message naming
// what is missing otherwise. Main thread only.
const SecurityCalls& security_calls(void);
