// The sections of a packed Linux executable, which the packer adds to the
// Linux stub (tools/pack/elf) and the launcher reads from its own image:
// the payload, the entry's kind and fixed arguments (as the Windows image's
// MOLBER_ENTRY resource holds them), the run-directory template and the
// cached mode's place (UTF-16LE text with its terminator). Portable.
#pragma once

#define LINUX_SECTION_PAYLOAD ".molber"
#define LINUX_SECTION_ENTRY ".molber.entry"
#define LINUX_SECTION_RUN_DIR ".molber.run_dir"
#define LINUX_SECTION_CACHE ".molber.cache"
