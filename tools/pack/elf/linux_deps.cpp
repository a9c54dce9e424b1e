// The shared objects a Linux entry needs: DT_NEEDED read from the entry
// and from every shared object packed or found, the base system's libraries
// left to the system, the rest packed at the payload's root, where the
// launcher's library search begins.
#include "tools/pack/elf/linux_build.h"

#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/sources.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/elf/elf_image.h"
#include "tools/pack/host/host.h"

#include <algorithm>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// The libraries that the manylinux policy (PEP 599's manylinux2014, whose
// list PEP 600's manylinux_2_17 and later keep) takes every Linux system
// to have, and the dynamic loader, which every dynamic program names.
const char* const linux_base_libraries[] = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6", "libnsl.so.1",
    "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libX11.so.6", "libXext.so.6", "libXrender.so.1",
    "libICE.so.6", "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
    "ld-linux-x86-64.so.2",
};

// The system's own library folders, in the dynamic loader's order on
// Debian's multiarch layout.
const char* const linux_system_folders[] = {
    "/usr/local/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
    "/usr/local/lib", "/lib64", "/usr/lib64", "/lib", "/usr/lib",
};

bool linux_is_shared_object_name(const std::u16string& name)
{
    std::string text = pack_utf16_to_utf8(name);
    size_t slash = text.find_last_of('\\');
    std::string leaf = slash == std::string::npos ? text : text.substr(slash + 1);
    size_t so = leaf.find(".so");
    return so != std::string::npos && (so + 3 == leaf.size() || leaf[so + 3] == '.');
}

ElfImage linux_read_image(const fs::path& path)
{
    PackInputOwner file(path);
    std::vector<uint8_t> bytes((size_t)file.input.size);
    if (!bytes.empty() && pack_input_read(file.input, bytes.data(), bytes.size()) != bytes.size())
        throw PackError("'" + file.input.shown + "' shrank while it was read");
    ElfImage image;
    if (!elf_read(bytes.data(), bytes.size(), image).empty())
        image = ElfImage();
    return image;
}

struct LinuxNeed {
    std::vector<std::string> needed_by;
};

}  // namespace

bool linux_base_library(const std::string& soname)
{
    for (const char* name : linux_base_libraries)
        if (soname == name)
            return true;
    return false;
}

std::vector<std::string> linux_resolve_deps(std::vector<PackSource>& sources, const PackDepsOptions& options)
{
    std::set<std::string> packed;  // the root's names
    for (const PackSource& source : sources)
        if (source.name.find(u'\\') == std::u16string::npos)
            packed.insert(pack_utf16_to_utf8(source.name));
    std::set<std::string> allowed(options.allow_missing.begin(), options.allow_missing.end());
    std::vector<fs::path> folders = options.deps_from;
    for (const char* folder : linux_system_folders)
        folders.push_back(folder);

    std::vector<std::string> added;
    std::map<std::string, LinuxNeed> missing;
    std::set<size_t> read;
    for (size_t i = 0; i < sources.size(); i++) {
        if (i > 0 && !linux_is_shared_object_name(sources[i].name))
            continue;
        ElfImage image = linux_read_image(sources[i].path);
        std::string importer = pack_utf16_to_utf8(sources[i].name);
        for (const std::string& need : image.needed) {
            if (need.empty() || linux_base_library(need) || packed.count(need) > 0 || allowed.count(need) > 0)
                continue;
            if (need.find('/') != std::string::npos) {
                missing[need].needed_by.push_back(importer);
                continue;
            }
            fs::path found;
            for (const fs::path& folder : folders) {
                std::error_code error;
                fs::path candidate = folder / need;
                if (fs::is_regular_file(candidate, error)) {
                    found = candidate;
                    break;
                }
            }
            if (found.empty()) {
                missing[need].needed_by.push_back(importer);
                continue;
            }
            pack_add_found(sources, found, "needed by '" + importer + "'");
            packed.insert(need);
            added.push_back(need + "' from '" + pack_shown(found));
        }
    }
    if (missing.empty())
        return added;
    std::string text;
    for (const auto& item : missing) {
        std::string by;
        for (const std::string& importer : item.second.needed_by)
            by += (by.empty() ? "" : ", ") + importer;
        text += (text.empty() ? "" : "; ") + item.first + " (needed by " + by + ")";
    }
    throw PackError("shared objects not found: " + text +
                    "; name a folder that has them with --deps-from DIR, or --allow-missing NAME for one the "
                    "target system provides");
}
