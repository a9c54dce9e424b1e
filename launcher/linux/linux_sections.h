// The sections of a packed Linux executable, which the packer adds to the
// Linux stub (tools/pack/elf) and the launcher reads from its own image:
// the payload, the entry's kind and fixed arguments (as the Windows image's
// MOLBER_ENTRY resource holds them), the run-directory template, the cached
// mode's place and the variables set for the application, each in the form
// of the Windows image's resource of the same meaning. Portable.
#pragma once

#define LINUX_SECTION_PAYLOAD ".molber"
#define LINUX_SECTION_ENTRY ".molber.entry"
#define LINUX_SECTION_RUN_DIR ".molber.run_dir"
#define LINUX_SECTION_CACHE ".molber.cache"
// The variables set for the application (--env), as MOLBER_ENV holds them.
#define LINUX_SECTION_ENV ".molber.env"
