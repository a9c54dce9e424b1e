// Writes a packed executable: the stub's sections, then its payload as the
// last section, into a temporary file that replaces the target only when
// everything has been written.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/pack/assemble/sources.h"
#include "tools/pack/payload/writer.h"
#include "tools/pack/pe/resources.h"

// An edit of the stub's resource tree; throws a PackError.
using PackResourceEdit = std::function<void(std::vector<ResEntry>&)>;

// Builds the payload from sources. With edit, the stub's resources are
// edited and written as a section of their own in front of the payload.
void pack_exe_build(const std::filesystem::path& stub, const std::vector<PackSource>& sources,
                    const PayloadOptions& options, const std::filesystem::path& output,
                    const PayloadProgressFn& progress = nullptr, const PackResourceEdit& edit = nullptr);
// Attaches the bytes of payload, open for reading, as they are; edit as for
// pack_exe_build.
void pack_exe_attach(const std::filesystem::path& stub, PackInput& payload, const std::filesystem::path& output,
                     const PackResourceEdit& edit = nullptr);

// The stub used without --stub: ../share/molber/molber-launcher.exe beside
// the packer's own folder, or molber-launcher-windowed.exe there.
std::filesystem::path pack_default_stub(bool windowed = false);
// Why the file open in input is no launcher of this packer's format (no
// launcher mark, or one of another format), to follow its name; empty when
// it is one.
std::string pack_launcher_mark_problem(PackInput& input);
// Which launcher the file is (a stub or a packed executable), from its
// image's subsystem: "console", "windowed" or what else it holds.
std::string pack_launcher_kind(PackInput& input);
std::string pack_launcher_kind(const std::filesystem::path& exe);
