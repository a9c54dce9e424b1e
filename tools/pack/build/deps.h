// The DLLs a build needs: the imports and delayed imports of the application
// library and of every packed DLL, followed transitively. An import is met
// by a packed DLL of that name at the root (the run directory is on the
// library search path) or beside its importer, by a system DLL, or by the
// user's --allow-missing; --deps-from folders supply the others.
#pragma once
#include <stdint.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/pack/build/sources.h"
#include "tools/pack/pe/module.h"

struct PackDepsOptions {
    std::vector<std::string> allow_missing;
    std::vector<std::filesystem::path> deps_from;
};

// Reads the imports of sources[0] (the application library) and of every
// source named *.dll, adds what is missing from the deps_from folders (and
// follows their imports too), and throws a PackError naming each import
// that is still missing with the entries that import it. Returns the added
// sources' host paths, for the summary.
std::vector<std::string> pack_resolve_deps(std::vector<PackSource>& sources, const PackDepsOptions& options);

// The imports of the DLL entries of a payload as they are decoded (the
// first entry and every *.dll), for listing who imports what.
class PackImportIndex {
public:
    void entry_begin(const std::u16string& name, uint64_t size);
    void entry_data(const uint8_t* bytes, size_t size);
    void entry_end();
    // The entries that import the entry of this name.
    std::vector<std::u16string> importers(const std::u16string& name) const;

private:
    std::map<std::u16string, std::vector<std::string>> imports_;
    std::u16string name_;
    std::vector<uint8_t> bytes_;
    bool keep_ = false;
    uint64_t entries_ = 0;
};
