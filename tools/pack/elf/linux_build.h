// The build of a Linux executable: chosen when the entry (--app or --exe)
// is an ELF image, it packs into the Linux launcher stub, with the Linux
// name rules and the shared objects the entry needs.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct BuildRequest;

// Whether the request's entry is an ELF image (the Linux target), unless the
// stub named is no ELF image: a Windows launcher keeps the Windows build.
bool linux_build_wanted(const BuildRequest& request);
void linux_build_run(const BuildRequest& request);

// The stub used without --stub: ../lib/molber/molber-launcher-linux
// beside the packer's own folder.
std::filesystem::path linux_default_stub();

// The libraries a Linux system is taken to have, which are never packed:
// the manylinux policy's list (PEP 599, kept by PEP 600) and the dynamic
// loader itself.
bool linux_base_library(const std::string& soname);

// The shared objects that the ELF files among sources need (DT_NEEDED,
// followed through what is found) and that are neither packed nor part of
// the base system: found in deps_from, then in the folders the entry's
// RUNPATH names, then in the system's library folders; added to sources
// at the root under the needed name. Returns what it added, with where it
// came from; a need found nowhere and not allowed missing is refused.
struct PackSource;
struct PackDepsOptions;
std::vector<std::string> linux_resolve_deps(std::vector<PackSource>& sources, const PackDepsOptions& options);

// A Windows entry with the Linux stub named: refused, naming both.
void linux_refuse_stub(const BuildRequest& request);

// attach with the Linux stub: the payload's bytes as they are, with a
// program entry's record when one is given. False, doing nothing, when the
// stub is no ELF image.
#include <stdint.h>
#include "tools/pack/host/host.h"
bool linux_attach(const std::filesystem::path& stub, PackInput& payload, const std::filesystem::path& output,
                  const std::vector<uint8_t>& entry_record = {});
// Whether the file starts as an ELF image (a Linux stub or entry); false when
// it cannot be read.
bool linux_is_elf_file(const std::filesystem::path& path);
