// The application manifest as text: the check a replacement passes, and the
// two edits the packer makes (execution level, DPI awareness).
#pragma once
#include <string>

#define MANIFEST_MAX_BYTES (64u << 10)

// Why the text is no manifest the loader takes: not UTF-8, not
// well-formed XML of the strict part the packer reads (named with its line
// and column), a document type, a root other than an assembly of the
// urn:schemas-microsoft-com:asm.v1 namespace with manifestVersion "1.0".
// Empty when it is fine.
std::string manifest_check(const std::string& text);

// asInvoker, highestAvailable or requireAdministrator; false for others.
bool manifest_level_known(const std::string& level);
// Sets requestedExecutionLevel's level (uiAccess stays as it is, false when
// the element is new). The text must have passed manifest_check. False,
// with the text unchanged, when a trustInfo without the element is there.
bool manifest_set_level(std::string& text, const std::string& level);
// Declares per-monitor DPI awareness (v2 where the system has it, per
// monitor before), replacing any earlier dpiAware or dpiAwareness.
void manifest_set_dpi_aware(std::string& text);

// What a manifest declares: the level ("asInvoker" when none) and the DPI
// awareness ("" when none), for molber-pack info.
std::string manifest_level(const std::string& text);
std::string manifest_dpi_awareness(const std::string& text);
