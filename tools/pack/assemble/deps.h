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

#include "tools/pack/assemble/sources.h"
#include "tools/pack/pe/module.h"

struct PackDepsOptions {
    std::vector<std::string> allow_missing;
    std::vector<std::filesystem::path> deps_from;
    // A program entry's DLLs are found in its own folder, the application
    // directory, and not at the root or beside each importer; what the
    // program's folder on this machine and then --deps-from supply goes
    // there. False for a library entry.
    bool program_entry = false;
};

// Whether Windows itself provides the DLL (any case; a name without an
// extension is taken as NAME.dll): an API set (api-ms-*, ext-ms-*) or one of
// the libraries of its system folder.
bool pack_is_system_dll(const std::string& name);

// Reads the imports of sources[0] (the application library or the program)
// and of every source named *.dll, adds what is missing from the deps_from
// folders (for a program, from the folder it is packed from first) and
// follows their imports too, and throws a PackError naming each import
// that is still missing with the entries that import it. Returns the added
// sources' host paths, for the summary.
std::vector<std::string> pack_resolve_deps(std::vector<PackSource>& sources, const PackDepsOptions& options);

// The imports of the DLL entries of a payload as they are decoded (the
// first entry and every *.dll), for listing who imports what. Of each entry
// only the headers and the bytes around its import tables are kept; the
// rest streams past.
class PackImportIndex {
public:
    void entry_begin(const std::u16string& name, uint64_t size);
    void entry_data(const uint8_t* bytes, size_t size);
    void entry_end();
    // The entries that import the entry of this name.
    std::vector<std::u16string> importers(const std::u16string& name) const;

private:
    struct Kept {
        uint64_t offset = 0;
        uint64_t size = 0;
        std::vector<uint8_t> bytes;
    };
    void plan();
    size_t read(uint64_t offset, uint8_t* buffer, size_t size) const;

    // Importer -> the hashes of the folded names it imports, sorted: 8
    // bytes a name, however many and long they are.
    std::map<std::u16string, std::vector<uint64_t>> imports_;
    std::u16string name_;
    uint64_t size_ = 0;
    uint64_t at_ = 0;
    std::vector<uint8_t> head_;
    size_t head_size_ = 0;
    bool planned_ = false;
    std::vector<Kept> kept_;
    bool keep_ = false;
    uint64_t entries_ = 0;
};
