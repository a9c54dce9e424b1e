// Collecting the entries of a build from the host file system.
#include "tools/pack/assemble/sources.h"

#include "tools/pack/base/error.h"
#include "tools/pack/host/host.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/pe/debug_strip.h"
#include "tools/pack/pe/image.h"

#include <algorithm>
#include <memory>
#include <filesystem>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

struct PackWalk {
    std::vector<PackSource>& sources;
    fs::path root;  // resolved
    std::string dest;
    std::string shown_root;
    std::string origin;
    // The real directories being walked, to stop a link that leads back up
    // the tree from looping, and those already entered through a link.
    std::vector<PackFileId> active;
    std::set<PackFileId> linked;
};

// Warnings of the collection, printed once a build has succeeded
// (process-wide, like the build itself).
std::vector<std::string> pack_warnings;

[[noreturn]] void pack_fs_fail(const std::string& what, const std::string& shown, const std::error_code& error)
{
    throw PackError(what + " '" + shown + "': " + error.message());
}

fs::file_status pack_status(const fs::path& path, const std::string& shown)
{
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error)
        pack_fs_fail("cannot read", shown, error);
    return status;
}

void pack_add_file(std::vector<PackSource>& sources, const fs::path& path, const std::string& dest,
                   const std::vector<std::string>& levels, const PackFileId& id, const std::string& origin)
{
    std::string shown = pack_shown(path);
    PackSource source{pack_entry_name(dest, levels, shown), path, shown, 0};
    source.id = id;
    source.origin = origin;
    sources.push_back(source);
}

// real_dir is where dir really is. Only links are resolved, where the host
// does not hand out the real path anyway: the real path of anything else is
// its real directory's plus its name, and resolving every file cost a
// readlink per path component, the larger part of a big tree's walk. Each
// real directory is entered through a link at most once, which stops a
// diamond of links (two links from each level to the next) from making
// 2^levels paths: the walk stays within (links + 1) times the tree.
void pack_walk(PackWalk& walk, const fs::path& dir, const fs::path& real_dir, std::vector<std::string>& levels)
{
    std::error_code error;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        children.push_back(*it);
    if (error)
        pack_fs_fail("cannot read the directory", pack_shown(dir), error);
    if (children.empty())
        pack_warnings.push_back("directory '" + pack_shown(dir) + "' is empty; a payload holds files only, so it is "
                                "not packed");
    std::sort(children.begin(), children.end());
    for (const fs::directory_entry& entry : children) {
        const fs::path& child = entry.path();
        std::string shown = pack_shown(child);
        levels.push_back(pack_host_name(child.filename()));
        PackFileInfo info = pack_file_info(child, shown);
        if (info.link && info.kind == PackKind::missing)
            throw PackError("cannot resolve '" + shown + "': it is a link to nothing");
        fs::path real = !info.real.empty() ? info.real
                        : info.link        ? pack_real_path(child, shown)
                                           : real_dir / child.filename();
        if (!pack_path_within(real, walk.root))
            throw PackError("'" + shown + "' is a symbolic link that leads out of '" + walk.shown_root + "'");
        if (info.kind == PackKind::regular) {
            pack_add_file(walk.sources, child, walk.dest, levels, info.id, walk.origin);
        } else if (info.kind == PackKind::directory) {
            if (std::find(walk.active.begin(), walk.active.end(), info.id) != walk.active.end())
                throw PackError("'" + shown + "' is a symbolic link that loops back into its own tree");
            if (info.link && !walk.linked.insert(info.id).second)
                throw PackError("'" + shown + "' is a second symbolic link to a directory already reached through "
                                "one; each directory is packed through one link at most");
            walk.active.push_back(info.id);
            pack_walk(walk, child, real, levels);
            walk.active.pop_back();
        } else {
            throw PackError("'" + shown + "' is neither a regular file nor a directory");
        }
        levels.pop_back();
    }
}

}  // namespace

void pack_add_app(std::vector<PackSource>& sources, const std::string& app)
{
    fs::path path = fs::u8path(app);
    PackFileInfo info = pack_file_info(path, app);
    if (info.kind == PackKind::missing)
        pack_status(path, app);  // the system's own words for what is missing
    if (info.kind != PackKind::regular)
        throw PackError("application library '" + app + "' is not a regular file");
    pack_add_file(sources, path, std::string(), {pack_host_name(path.filename())}, info.id, "--app '" + app + "'");
}

void pack_add_argument(std::vector<PackSource>& sources, const PackSpec& spec, const std::string& origin)
{
    const std::string& source = spec.source;
    const std::string& dest = spec.dest;
    if (source.empty())
        throw PackError("--add '" + spec.text + "' names no file or directory");
    std::string from = origin.empty() ? "--add '" + spec.text + "'" : origin;
    fs::path path = fs::u8path(source);
    PackFileInfo info = pack_file_info(path, source);
    if (info.kind == PackKind::missing)
        pack_status(path, source);
    if (info.kind == PackKind::regular) {
        if (spec.has_dest && !spec.dest_is_folder)
            pack_add_file(sources, path, dest, {}, info.id, from);
        else
            pack_add_file(sources, path, dest, {pack_host_name(path.filename())}, info.id, from);
    } else if (info.kind == PackKind::directory) {
        fs::path root = pack_real_path(path, source);
        // An empty DEST puts the content at the root; any other must be a
        // valid name itself.
        if (!dest.empty())
            pack_entry_name(dest, {}, source);
        PackWalk walk{sources, root, dest, source, from, {info.id}, {}};
        std::vector<std::string> levels;
        pack_walk(walk, path, root, levels);
    } else {
        throw PackError("'" + source + "' is neither a regular file nor a directory");
    }
}

void pack_add_program(std::vector<PackSource>& sources, const PackSpec& spec, const PackFileId& id)
{
    fs::path path = fs::u8path(spec.source);
    std::string from = "--exe '" + spec.text + "'";
    if (spec.has_dest && !spec.dest_is_folder)
        pack_add_file(sources, path, spec.dest, {}, id, from);
    else
        pack_add_file(sources, path, spec.dest, {pack_host_name(path.filename())}, id, from);
}

void pack_add_found(std::vector<PackSource>& sources, const fs::path& path, const std::string& origin,
                    const std::string& folder)
{
    std::string shown = pack_shown(path);
    PackFileInfo info = pack_file_info(path, shown);
    if (info.kind == PackKind::missing)
        pack_status(path, shown);
    if (info.kind != PackKind::regular)
        throw PackError("'" + shown + "' is not a regular file");
    pack_add_file(sources, path, folder, {pack_host_name(path.filename())}, info.id, origin);
}

void pack_add_list(std::vector<PackSource>& sources, const std::string& list)
{
    fs::path list_path = fs::u8path(list);
    PackInput input = pack_input_open(list_path);
    std::string text(input.size, '\0');
    size_t got = input.size == 0 ? 0 : pack_input_read(input, &text[0], text.size());
    pack_input_close(input);
    text.resize(got);
    fs::path base = list_path.parent_path();
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line_number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        // A relative SRC is taken from the list's own folder, so that a list
        // works from wherever the packer is started.
        PackSpec spec = pack_parse_spec(line);
        if (!spec.source.empty() && fs::u8path(spec.source).is_relative() && !base.empty()) {
            spec.source = pack_shown(base / fs::u8path(spec.source));
            spec.text = spec.source + line.substr(line.find('=') == std::string::npos ? line.size() : line.find('='));
        }
        try {
            pack_add_argument(sources, spec, "--from-list " + list + ":" + std::to_string(line_number));
        } catch (const PackError& e) {
            throw PackError(list + ":" + std::to_string(line_number) + ": " + e.what());
        }
    }
}

void pack_measure_sources(std::vector<PackSource>& sources)
{
    for (PackSource& source : sources) {
        std::error_code ignored;
        uintmax_t size = fs::file_size(source.path, ignored);
        source.size = size == (uintmax_t)-1 ? 0 : (uint64_t)size;
    }
}

// Once for each level of that shape (folded, with the levels above it).
static void pack_warn_short_name_shape(const PackSource& source, std::set<std::u16string>& warned)
{
    size_t start = 0;
    for (;;) {
        size_t end = source.name.find(u'\\', start);
        std::u16string level = source.name.substr(start, end - start);
        std::u16string upto = pack_fold_name(source.name.substr(0, end));
        if (pack_is_short_name_shape(level) && warned.insert(upto).second)
            pack_warnings.push_back("name '" + pack_utf16_to_utf8(source.name) + "' of '" + source.shown +
                                    "' has a level '" + pack_utf16_to_utf8(level) +
                                    "' shaped like a short name (BASE~N.EXT): where Windows makes 8.3 names, it "
                                    "may be another entry's alias, and the run then stops with an error");
        if (end == std::u16string::npos)
            return;
        start = end + 1;
    }
}

void pack_order_sources(std::vector<PackSource>& sources)
{
    if (sources.size() > 1) {
        std::stable_sort(sources.begin() + 1, sources.end(),
                         [](const PackSource& a, const PackSource& b) { return a.name < b.name; });
    }
    // Folded name -> the entry that has it as a file, or -1 as a directory.
    std::unordered_map<std::u16string, long> seen;
    seen.reserve(sources.size() * 2);
    // Folded folder name -> the entry that first had it, as it spelled it.
    std::unordered_map<std::u16string, size_t> folders;
    auto clash = [&](long other, const PackSource& source) {
        const PackSource& first = sources[(size_t)other];
        throw PackError("'" + source.shown + "' (from " + source.origin + ") and '" + first.shown + "' (from " +
                        first.origin + ") both become '" + pack_utf16_to_utf8(source.name) +
                        "' (names differ in case only or are equal)");
    };
    // The same file reached twice under the same name (the app inside a
    // folder that is added too, say) is one entry, the first one kept.
    std::vector<bool> again(sources.size(), false);
    std::set<std::u16string> short_shaped;
    for (size_t i = 0; i < sources.size(); i++) {
        const PackSource& source = sources[i];
        pack_warn_short_name_shape(source, short_shaped);
        std::u16string folded = pack_fold_name(source.name);
        auto found = seen.find(folded);
        if (found != seen.end() && found->second >= 0) {
            const PackSource& first = sources[(size_t)found->second];
            if (first.name != source.name || first.id != source.id)
                clash(found->second, source);
            again[i] = true;
            continue;
        }
        if (found != seen.end())
            throw PackError("name '" + pack_utf16_to_utf8(source.name) + "' of '" + source.shown + "' (from " +
                            source.origin + ") is also a directory of another entry");
        seen[folded] = (long)i;
        for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
            auto level = seen.find(folded.substr(0, cut));
            if (level != seen.end() && level->second >= 0)
                throw PackError("name '" + pack_utf16_to_utf8(sources[(size_t)level->second].name) + "' of '" +
                                sources[(size_t)level->second].shown + "' (from " +
                                sources[(size_t)level->second].origin + ") is also a directory of '" + source.shown +
                                "' (from " + source.origin + ")");
            seen[folded.substr(0, cut)] = -1;
            // Windows makes one folder of "A" and "a": the files of both
            // would meet in it, and no record of the tree would match.
            auto spelling = folders.emplace(folded.substr(0, cut), i);
            const PackSource& other = sources[spelling.first->second];
            if (!spelling.second && other.name.compare(0, cut, source.name, 0, cut) != 0)
                throw PackError("'" + source.shown + "' (from " + source.origin + ") is in the folder '" +
                                pack_utf16_to_utf8(source.name.substr(0, cut)) + "' and '" + other.shown + "' (from " +
                                other.origin + ") in '" + pack_utf16_to_utf8(other.name.substr(0, cut)) +
                                "': folder names that differ in case only are one folder on Windows");
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < sources.size(); i++) {
        if (again[i])
            continue;
        if (kept != i)
            sources[kept] = std::move(sources[i]);
        kept++;
    }
    sources.resize(kept);
}

std::vector<std::string> pack_take_warnings()
{
    std::vector<std::string> taken;
    taken.swap(pack_warnings);
    return taken;
}

PackInput pack_source_open(const PackSource& source)
{
    PackInput input = pack_input_open(source.path);
    if (source.id.known && input.id.known && input.id != source.id) {
        pack_input_close(input);
        throw PackError("'" + source.shown + "' is another file than the one collected (it was replaced, or a "
                        "link was put in its place or in its path's); nothing is packed from it");
    }
    return input;
}

namespace {

// Larger images are packed as they are: stripping holds one in memory.
const uint64_t PACK_STRIP_MAX = 1ull << 31;

// The source's bytes without their debug sections, when it is a PE image
// that has them at its end; false (and input where it was) otherwise.
bool pack_stripped(PackInput& input, const PackSource& source, std::vector<uint8_t>& stripped)
{
    if (!source.strip_debug || input.size > PACK_STRIP_MAX)
        return false;
    std::vector<uint8_t> prefix = pack_input_headers(input, std::string());
    pack_input_seek(input, 0);
    if (!pe_may_have_debug(prefix.data(), prefix.size()))
        return false;
    std::vector<uint8_t> image((size_t)input.size);
    if (pack_input_read(input, image.data(), image.size()) != image.size())
        throw PackError("'" + source.shown + "' shrank while it was packed");
    uint8_t more;
    if (pack_input_read(input, &more, 1) != 0)
        throw PackError("'" + source.shown + "' grew while it was packed");
    if (pe_strip_debug(image, stripped))
        return true;
    stripped = std::move(image);
    return true;
}

}  // namespace

uint64_t payload_write_sources(PayloadSink& sink, const std::vector<PackSource>& sources,
                               const PayloadOptions& options, const PayloadProgressFn& progress)
{
    PayloadProgress done;
    for (const PackSource& source : sources)
        done.bytes_total += source.size;
    PayloadWriter writer(sink, options);
    if (progress) {
        writer.on_progress([&](uint64_t compressed, uint64_t produced) {
            done.bytes_compressed = compressed;
            done.bytes_produced = produced;
            done.bytes_written = writer.written();
            progress(done);
        });
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[PACK_IO_CHUNK]);
    for (const PackSource& source : sources) {
        PackInput input = pack_source_open(source);
        try {
            std::vector<uint8_t> whole;
            if (pack_stripped(input, source, whole)) {
                writer.begin_entry(source.name, whole.size());
                done.bytes_read += input.size;
                done.bytes_packed += whole.size();
                writer.data(whole.data(), whole.size());
                pack_input_close(input);
                done.entries++;
                continue;
            }
            writer.begin_entry(source.name, input.size);
            uint64_t left = input.size;
            for (;;) {
                // One byte more than expected is enough to see that it grew.
                size_t want = (size_t)std::min<uint64_t>(left + 1, PACK_IO_CHUNK);
                size_t got = pack_input_read(input, buffer.get(), want);
                if (got > left)
                    throw PackError("'" + source.shown + "' grew while it was packed");
                if (got == 0) {
                    if (left != 0)
                        throw PackError("'" + source.shown + "' shrank while it was packed");
                    break;
                }
                done.bytes_read += got;
                done.bytes_packed += got;
                writer.data(buffer.get(), got);
                left -= got;
            }
        } catch (...) {
            pack_input_close(input);
            throw;
        }
        pack_input_close(input);
        done.entries++;
    }
    uint64_t size = writer.finish();
    done.bytes_written = size;
    if (progress)
        progress(done);
    return size;
}
