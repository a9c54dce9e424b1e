// Following a build's imports to the DLLs it must carry.
#include "tools/pack/assemble/deps.h"

#include "tools/pack/base/error.h"
#include "tools/pack/assemble/app_check.h"
#include "tools/pack/assemble/sources.h"
#include "tools/pack/host/host.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/pe/image.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// The DLLs that Windows provides (the KnownDLLs and the other libraries of
// its system folder), lower case and sorted; the API sets are matched by
// their prefix instead. make_system_dlls.py writes the table from the
// mingw-w64 import libraries.
const char* const PACK_SYSTEM_DLLS[] = {
#include "tools/pack/assemble/system_dlls.inc"
};

std::string pack_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return text;
}

bool pack_ends_with_dll(const std::u16string& name)
{
    std::u16string folded = pack_fold_name(name);
    return folded.size() > 4 && folded.compare(folded.size() - 4, 4, u".DLL") == 0;
}

// An import name as an entry name would fold; bytes that are not UTF-8 are
// taken one by one, which matches no real entry name.
std::u16string pack_fold_import(const std::string& name)
{
    std::u16string wide;
    if (!pack_utf8_to_utf16(name, wide)) {
        wide.clear();
        for (unsigned char c : name)
            wide += (char16_t)c;
    }
    return pack_fold_name(wide);
}

std::u16string pack_folder_of(const std::u16string& name)
{
    size_t cut = name.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : name.substr(0, cut + 1);
}

// The folded names of the packed files, for finding an import among them.
// For a program entry, the loader looks in the application directory (the
// program's own folder) for every DLL that the program and its DLLs import.
struct PackPackedNames {
    std::set<std::u16string> names;
    bool program_entry = false;
    std::u16string program_folder;  // folded, with its last backslash

    bool meets(const std::u16string& importer, const std::string& import) const
    {
        std::u16string folded = pack_fold_import(import);
        if (program_entry)
            return names.count(program_folder + folded) != 0;
        std::u16string beside = pack_fold_name(pack_folder_of(importer)) + folded;
        return names.count(folded) != 0 || names.count(beside) != 0;
    }
};

// The folders of --deps-from, each read once into folded name -> file.
struct PackDepsFolders {
    const std::vector<fs::path>& dirs;
    std::vector<std::map<std::u16string, fs::path>> listings;

    explicit PackDepsFolders(const std::vector<fs::path>& from) : dirs(from) {}

    // The file for the import, and the folder it was found in.
    const fs::path* find(const std::string& import, const fs::path** dir)
    {
        if (listings.empty())
            read_all();
        std::u16string folded = pack_fold_import(import);
        for (size_t i = 0; i < listings.size(); i++) {
            auto found = listings[i].find(folded);
            if (found != listings[i].end()) {
                *dir = &dirs[i];
                return &found->second;
            }
        }
        return nullptr;
    }

    void read_all()
    {
        for (const fs::path& dir : dirs) {
            std::map<std::u16string, fs::path> listing;
            std::error_code error;
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                std::u16string name;
                std::error_code ignored;
                if (fs::is_regular_file(it->path(), ignored) &&
                    pack_utf8_to_utf16(pack_host_name(it->path().filename()), name))
                    listing.emplace(pack_fold_name(name), it->path());
            }
            if (error)
                throw PackError("--deps-from '" + pack_shown(dir) + "': cannot read the folder: " + error.message());
            listings.push_back(std::move(listing));
        }
    }
};

std::string pack_missing_text(const std::map<std::string, std::vector<std::string>>& missing)
{
    std::string text = "DLLs neither packed nor provided by Windows: ";
    bool first = true;
    for (const auto& item : missing) {
        text += first ? "'" : "; '";
        first = false;
        text += item.first + "', imported by ";
        for (size_t i = 0; i < item.second.size(); i++)
            text += (i == 0 ? "'" : ", '") + item.second[i] + "'";
    }
    return text + " (--add them, name their folder with --deps-from DIR, or --allow-missing NAME)";
}

// The first function of imported that module does not export, as text
// ("'name'" or "ordinal N"); empty when it exports them all.
std::string pack_first_missing(const PeModule& module, const PeImportedDll& imported)
{
    for (const PeImportedFunction& function : imported.functions) {
        if (!pe_exports_function(module, function))
            return function.by_ordinal ? "ordinal " + std::to_string(function.ordinal) : "'" + function.name + "'";
    }
    return std::string();
}

// The exports of the packed DLLs, read once each, for checking that a DLL
// met by name alone holds what its importers take from it.
struct PackExporters {
    std::map<size_t, PeModule> modules;
    std::map<size_t, std::string> problems;
    // The kind every DLL must be: the first entry's (a 32-bit program
    // loads 32-bit DLLs only).
    uint16_t magic = PE_MAGIC_PE32_PLUS;
    uint16_t machine = PE_MACHINE_AMD64;

    // Refuses source (the DLL that meets the import) when it cannot be read
    // as an image of the first entry's kind or lacks one of the functions.
    void check(const PackSource& source, size_t index, const std::u16string& importer,
               const PeImportedDll& imported)
    {
        auto found = modules.find(index);
        if (found == modules.end()) {
            PeModule module;
            std::string problem = pack_read_module(source.path, module);
            if (problem.empty() && (module.magic != magic || module.machine != machine))
                problem = magic == PE_MAGIC_PE32 ? "is not a PE32 x86 image, as the 32-bit program is"
                                                 : "is not a PE32+ x86-64 image";
            problems[index] = problem;
            found = modules.emplace(index, std::move(module)).first;
        }
        std::string what = "'" + source.shown + "' (from " + source.origin + "), which '" +
                           pack_utf16_to_utf8(importer) + "' imports as '" + imported.dll + "',";
        if (!problems[index].empty())
            throw PackError(what + " " + problems[index]);
        if (imported.functions.empty())
            return;
        std::string missing = pack_first_missing(found->second, imported);
        if (!missing.empty())
            throw PackError(what + " does not export " + missing +
                            " (another library of that name? name the right one's folder with --deps-from, or "
                            "--add it)");
    }
};

// Which packed source meets an import: the DLL beside the importer, else the
// one at the root; none when neither is packed. index holds each source's
// folded name.
size_t pack_meeting_source(const std::map<std::u16string, size_t>& index, const std::u16string& importer,
                           const std::string& import, size_t none)
{
    std::u16string folded = pack_fold_import(import);
    auto beside = index.find(pack_fold_name(pack_folder_of(importer)) + folded);
    if (beside != index.end())
        return beside->second;
    auto root = index.find(folded);
    return root != index.end() ? root->second : none;
}

}  // namespace

bool pack_is_system_dll(const std::string& name)
{
    std::string lower = pack_lower(name);
    if (lower.rfind("api-ms-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0)
        return true;
    if (lower.find('.') == std::string::npos)
        lower += ".dll";
    return std::binary_search(std::begin(PACK_SYSTEM_DLLS), std::end(PACK_SYSTEM_DLLS), lower,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

std::vector<std::string> pack_resolve_deps(std::vector<PackSource>& sources, const PackDepsOptions& options)
{
    PackPackedNames packed;
    std::map<std::u16string, size_t> index;
    for (size_t i = 0; i < sources.size(); i++) {
        packed.names.insert(pack_fold_name(sources[i].name));
        index.emplace(pack_fold_name(sources[i].name), i);
    }
    packed.program_entry = options.program_entry;
    std::u16string program_folder = pack_folder_of(sources[0].name);
    packed.program_folder = pack_fold_name(program_folder);
    std::string found_folder = options.program_entry && !program_folder.empty()
                                   ? pack_utf16_to_utf8(program_folder.substr(0, program_folder.size() - 1))
                                   : std::string();
    std::set<std::string> allowed;
    for (const std::string& name : options.allow_missing)
        allowed.insert(pack_lower(name));
    for (const fs::path& dir : options.deps_from) {
        std::error_code error;
        if (!fs::is_directory(dir, error))
            throw PackError("--deps-from '" + pack_shown(dir) + "' is not a folder");
    }
    // The loader looks in a program's own folder first: on the packing
    // machine, the folder the program is packed from. Its DLLs are taken
    // before those of --deps-from.
    std::vector<fs::path> search = options.deps_from;
    bool beside_program = options.program_entry;
    if (beside_program) {
        fs::path folder = sources[0].path.parent_path();
        search.insert(search.begin(), folder.empty() ? fs::path(".") : folder);
    }
    PackDepsFolders folders(search);
    PackExporters exporters;
    {
        PeModule first;
        if (pack_read_module(sources[0].path, first).empty() && first.magic == PE_MAGIC_PE32 &&
            first.machine == PE_MACHINE_I386) {
            exporters.magic = first.magic;
            exporters.machine = first.machine;
        }
    }
    std::map<std::string, std::vector<std::string>> missing;
    std::vector<std::string> added;
    for (size_t i = 0; i < sources.size(); i++) {
        if (i != 0 && !pack_ends_with_dll(sources[i].name))
            continue;
        PeModule module;
        // What cannot be read as a PE32+ image has no imports to follow;
        // the application library's own checks speak for it.
        if (!pack_read_module(sources[i].path, module).empty() && module.imports.empty())
            continue;
        // A copy: adding a source may move the vector's elements.
        std::u16string importer = sources[i].name;
        std::map<std::string, const PeImportedDll*> functions;
        for (const PeImportedDll& dll : module.import_functions)
            functions.emplace(dll.dll, &dll);
        for (const std::string& import : module.imports) {
            if (pack_is_system_dll(import) || allowed.count(pack_lower(import)))
                continue;
            auto taken = functions.find(import);
            const PeImportedDll* imported = taken == functions.end() ? nullptr : taken->second;
            if (packed.meets(importer, import)) {
                // A program's DLLs are met in its own folder alone.
                size_t meeting = pack_meeting_source(index, options.program_entry ? sources[0].name : importer, import,
                                                     sources.size());
                if (imported != nullptr && meeting < sources.size())
                    exporters.check(sources[meeting], meeting, importer, *imported);
                continue;
            }
            const fs::path* dir = nullptr;
            const fs::path* found = folders.find(import, &dir);
            if (found == nullptr) {
                std::vector<std::string>& by = missing[import];
                if (std::find(by.begin(), by.end(), pack_utf16_to_utf8(importer)) == by.end())
                    by.push_back(pack_utf16_to_utf8(importer));
                continue;
            }
            bool beside = beside_program && dir == &search[0];
            pack_add_found(sources, *found, beside ? "beside the program" : "--deps-from '" + pack_shown(*dir) + "'",
                           found_folder);
            packed.names.insert(pack_fold_name(sources.back().name));
            index.emplace(pack_fold_name(sources.back().name), sources.size() - 1);
            if (imported != nullptr)
                exporters.check(sources.back(), sources.size() - 1, importer, *imported);
            added.push_back(pack_shown(*found));
        }
    }
    if (!missing.empty())
        throw PackError(pack_missing_text(missing));
    return added;
}

namespace {

// FNV-1a over the UTF-16 units. Two names of one hash would list an importer
// wrongly; nothing else rests on it.
uint64_t pack_name_hash(const std::u16string& name)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (char16_t unit : name) {
        hash = (hash ^ (unit & 0xFF)) * 0x100000001B3ull;
        hash = (hash ^ (unit >> 8)) * 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

void PackImportIndex::entry_begin(const std::u16string& name, uint64_t size)
{
    name_ = name;
    size_ = size;
    at_ = 0;
    head_.clear();
    kept_.clear();
    planned_ = false;
    keep_ = entries_++ == 0 || pack_ends_with_dll(name);
    head_size_ = (size_t)std::min<uint64_t>(size, PE_HEADER_LIMIT);
}

// Once the headers are in: which bytes the import tables need.
void PackImportIndex::plan()
{
    planned_ = true;
    for (const PeRange& range : pe_import_ranges(head_.data(), head_.size(), size_)) {
        Kept kept;
        kept.offset = range.offset;
        kept.size = range.size;
        if (range.offset < head_.size())
            kept.bytes.assign(head_.begin() + (size_t)range.offset,
                              head_.begin() + (size_t)std::min<uint64_t>(head_.size(), range.offset + range.size));
        kept_.push_back(std::move(kept));
    }
}

void PackImportIndex::entry_data(const uint8_t* bytes, size_t size)
{
    if (!keep_)
        return;
    if (!planned_) {
        size_t take = std::min(size, head_size_ - head_.size());
        head_.insert(head_.end(), bytes, bytes + take);
        at_ += take;
        bytes += take;
        size -= take;
        if (head_.size() < head_size_)
            return;
        plan();
    }
    for (Kept& kept : kept_) {
        uint64_t from = kept.offset + kept.bytes.size();
        uint64_t to = kept.offset + kept.size;
        if (kept.bytes.size() == kept.size || from < at_ || from >= at_ + size)
            continue;
        size_t start = (size_t)(from - at_);
        size_t count = (size_t)std::min<uint64_t>(to - from, size - start);
        kept.bytes.insert(kept.bytes.end(), bytes + start, bytes + start + count);
    }
    at_ += size;
}

size_t PackImportIndex::read(uint64_t offset, uint8_t* buffer, size_t size) const
{
    const uint8_t* from = nullptr;
    uint64_t available = 0;
    if (offset < head_.size()) {
        from = head_.data() + offset;
        available = head_.size() - offset;
    }
    // The span that reaches furthest: a table may start in the headers'
    // bytes and go on in a section's.
    for (const Kept& kept : kept_) {
        if (offset >= kept.offset && offset - kept.offset < kept.bytes.size() &&
            kept.bytes.size() - (offset - kept.offset) > available) {
            from = kept.bytes.data() + (offset - kept.offset);
            available = kept.bytes.size() - (offset - kept.offset);
        }
    }
    size_t n = (size_t)std::min<uint64_t>(size, available);
    if (n != 0)
        memcpy(buffer, from, n);
    return n;
}

void PackImportIndex::entry_end()
{
    if (!keep_)
        return;
    if (!planned_)
        plan();
    PeModule module;
    pe_read_imports_only([this](uint64_t offset, uint8_t* buffer, size_t size) { return read(offset, buffer, size); },
                         size_, module);
    if (!module.imports.empty()) {
        std::vector<uint64_t>& hashes = imports_[name_];
        for (const std::string& import : module.imports)
            hashes.push_back(pack_name_hash(pack_fold_import(import)));
        std::sort(hashes.begin(), hashes.end());
    }
    head_.clear();
    head_.shrink_to_fit();
    kept_.clear();
}

std::vector<std::u16string> PackImportIndex::importers(const std::u16string& name) const
{
    // An import meets the entry at the root, or beside its importer.
    std::u16string folded = pack_fold_name(name);
    uint64_t at_root = pack_name_hash(folded);
    std::vector<std::u16string> by;
    for (const auto& item : imports_) {
        auto imports = [&](uint64_t hash) { return std::binary_search(item.second.begin(), item.second.end(), hash); };
        std::u16string folder = pack_fold_name(pack_folder_of(item.first));
        bool beside = !folder.empty() && folded.compare(0, folder.size(), folder) == 0 &&
                      imports(pack_name_hash(folded.substr(folder.size())));
        if (imports(at_root) || beside)
            by.push_back(item.first);
    }
    return by;
}
