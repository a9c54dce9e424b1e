// Collecting the entries of a build from the host file system.
#include "tools/pack/pack_sources.h"

#include "tools/pack/pack_error.h"
#include "tools/pack/pack_host.h"
#include "tools/pack/pack_names.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Turns the packer's arguments into a list of sources, each with a checked entry name, a host path
// and a text for messages. Single files go straight to pack_add_file, directories go through the
// recursive pack_walk, and each line of a list file is handled like an argument of its own. The
// sources vector is shared by all of these and only appended to, and a refusal leaves as a
// PackError with the earlier entries still in it. pack_order_sources comes after the collecting:
// it keeps the first element in place, sorts the rest and looks for clashes over the whole set.
struct PackWalk {
    std::vector<PackSource>& sources;
    fs::path root;  // canonical
    std::string dest;
    std::string shown_root;
};

[[noreturn]] void pack_fs_fail(const std::string& what, const std::string& shown, const std::error_code& error)
{
    throw PackError(what + " '" + shown + "': " + error.message());
}

// Compares whole path components, so /a/b contains /a/b/c but not /a/bc, and a root contains
// itself. Both paths must be canonical, or ".." and links would spoil the comparison.
bool pack_within(const fs::path& path, const fs::path& root)
{
    auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return mismatch.first == root.end();
}

// Follows symbolic links, so a link named directly as an argument is judged by its target.
fs::file_status pack_status(const fs::path& path, const std::string& shown)
{
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error)
        pack_fs_fail("cannot read", shown, error);
    return status;
}

void pack_add_file(std::vector<PackSource>& sources, const fs::path& path, const std::string& dest,
                   const std::vector<std::string>& levels)
{
    std::string shown = pack_shown(path);
    // The name is built and checked before the push, so a refused file adds nothing. The size
    // stays 0 until pack_measure_sources fills it in.
    sources.push_back(PackSource{pack_entry_name(dest, levels, shown), path, shown, 0});
}

// real_dir is where dir really is; active holds the real directories being
// walked, to stop a symbolic link that leads back up the tree from looping.
// Only symbolic links are resolved: the real path of anything else is its
// real directory's plus its name, and resolving every file cost a readlink
// per path component, the larger part of a big tree's walk.
void pack_walk(PackWalk& walk, const fs::path& dir, const fs::path& real_dir, std::vector<std::string>& levels,
               std::vector<fs::path>& active)
{
    std::error_code error;
    std::vector<fs::directory_entry> children;
    // The listing is read to its end before any child is visited, so no directory handle stays
    // open during the recursion and the children can be sorted.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        children.push_back(*it);
    if (error)
        pack_fs_fail("cannot read the directory", pack_shown(dir), error);
    // The order in which the system lists a directory is not fixed; sorting makes the walk, and
    // which error is met first, the same on each run.
    std::sort(children.begin(), children.end());
    for (const fs::directory_entry& entry : children) {
        const fs::path& child = entry.path();
        std::string shown = pack_shown(child);
        // Pushed here and popped at the end of the loop body, so levels always spells the path
        // from the walk's root to the current child.
        levels.push_back(pack_host_name(child.filename()));
        bool link = entry.is_symlink(error);
        if (error)
            pack_fs_fail("cannot read", shown, error);
        fs::path real = real_dir / child.filename();
        bool regular = false;
        bool directory = false;
        if (link) {
            real = fs::canonical(child, error);
            if (error)
                pack_fs_fail("cannot resolve", shown, error);
            // A link may point anywhere inside the root, but not outside it, so a directory
            // argument cannot pull in files from elsewhere.
            if (!pack_within(real, walk.root))
                throw PackError("'" + shown + "' is a symbolic link that leads out of '" + walk.shown_root + "'");
            fs::file_status status = pack_status(child, shown);
            regular = fs::is_regular_file(status);
            directory = fs::is_directory(status);
        } else {
            // The directory listing already gave the type.
            regular = entry.is_regular_file(error);
            // The directory test runs only when the first test succeeded, because it would
            // overwrite the error that is checked next.
            directory = !error && !regular && entry.is_directory(error);
            if (error)
                pack_fs_fail("cannot read", shown, error);
        }
        if (regular) {
            pack_add_file(walk.sources, child, walk.dest, levels);
        } else if (directory) {
            // Only directories on the current path count as a loop. A link to the root fails here,
            // while a link to a finished sibling directory is walked again and its files are added
            // under the link's name as well.
            if (std::find(active.begin(), active.end(), real) != active.end())
                throw PackError("'" + shown + "' is a symbolic link that loops back into its own tree");
            active.push_back(real);
            // The child goes down under the path it was reached by, which is what the sources
            // store and messages show; its real path travels beside it for the loop test and for
            // building the real paths below.
            pack_walk(walk, child, real, levels, active);
            active.pop_back();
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
    if (!fs::is_regular_file(pack_status(path, app)))
        throw PackError("application library '" + app + "' is not a regular file");
    pack_add_file(sources, path, std::string(), {pack_host_name(path.filename())});
}

void pack_add_argument(std::vector<PackSource>& sources, const std::string& argument)
{
    // The first equals sign splits the argument: "a=b=c" has the source "a" and the destination
    // "b=c".
    size_t eq = argument.find('=');
    std::string source = argument.substr(0, eq);
    bool has_dest = eq != std::string::npos;
    std::string dest = has_dest ? argument.substr(eq + 1) : std::string();
    if (source.empty())
        throw PackError("--add '" + argument + "' names no file or directory");
    fs::path path = fs::u8path(source);
    fs::file_status status = pack_status(path, source);
    if (fs::is_regular_file(status)) {
        // For a file, "x=" differs from "x": the explicit empty destination produces an empty
        // name, which pack_entry_name refuses. For a directory both mean the root.
        if (has_dest)
            pack_add_file(sources, path, dest, {});
        else
            pack_add_file(sources, path, std::string(), {pack_host_name(path.filename())});
    } else if (fs::is_directory(status)) {
        std::error_code error;
        fs::path root = fs::canonical(path, error);
        if (error)
            pack_fs_fail("cannot resolve", source, error);
        // An empty DEST puts the content at the root; any other must be a
        // valid name itself.
        if (!dest.empty())
            pack_entry_name(dest, {}, source);
        PackWalk walk{sources, root, dest, source};
        std::vector<std::string> levels;
        // The root counts as being walked from the start, so a link straight back to it is caught
        // on first sight.
        std::vector<fs::path> active{root};
        pack_walk(walk, path, root, levels, active);
    } else {
        throw PackError("'" + source + "' is neither a regular file nor a directory");
    }
}

void pack_add_list(std::vector<PackSource>& sources, const std::string& list)
{
    fs::path list_path = fs::u8path(list);
    PackInput input = pack_input_open(list_path);
    std::string text(input.size, '\0');
    size_t got = input.size == 0 ? 0 : pack_input_read(input, &text[0], text.size());
    pack_input_close(input);
    // Fewer bytes may have been read than the size promised; the rest would be zero bytes parsed
    // as part of a line.
    text.resize(got);
    fs::path base = list_path.parent_path();
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // The last line needs no newline: end is then the text's size, and start moves past it,
        // which ends the loop.
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line_number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A # starts a comment only as the first character that is not blank; later in a line it
        // belongs to the name.
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        // The line is known to hold a character that is not blank, so the search from the back
        // cannot fail. "  a=b  " has first 2 and last 4, which keeps 3 characters.
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        // A relative SRC is taken from the list's own folder, so that a list
        // works from wherever the packer is started.
        std::string source = line.substr(0, line.find('='));
        // An empty source is passed on as it is, so that pack_add_argument reports it instead of
        // the list's folder being added.
        if (!source.empty() && fs::u8path(source).is_relative() && !base.empty())
            line = pack_shown(base / fs::u8path(source)) + line.substr(source.size());
        try {
            pack_add_argument(sources, line);
        } catch (const PackError& e) {
            // The line number also counts blank and comment lines, so it matches what an editor
            // shows.
            throw PackError(list + ":" + std::to_string(line_number) + ": " + e.what());
        }
    }
}

void pack_measure_sources(std::vector<PackSource>& sources)
{
    for (PackSource& source : sources) {
        std::error_code ignored;
        uintmax_t size = fs::file_size(source.path, ignored);
        // file_size returns -1 on failure. Such a file counts as 0 here and raises no error.
        source.size = size == (uintmax_t)-1 ? 0 : (uint64_t)size;
    }
}

void pack_order_sources(std::vector<PackSource>& sources)
{
    // The guard also covers an empty vector, for which begin() + 1 would be invalid.
    if (sources.size() > 1) {
        std::stable_sort(sources.begin() + 1, sources.end(),
                         [](const PackSource& a, const PackSource& b) { return a.name < b.name; });
    }
    // Folded name -> the entry that has it as a file, or -1 as a directory.
    std::unordered_map<std::u16string, long> seen;
    seen.reserve(sources.size() * 2);
    auto clash = [&](long other, const PackSource& source) {
        const PackSource& first = sources[(size_t)other];
        throw PackError("'" + source.shown + "' and '" + first.shown + "' both become '" +
                        pack_utf16_to_utf8(source.name) + "' (names differ in case only or are equal)");
    };
    for (size_t i = 0; i < sources.size(); i++) {
        const PackSource& source = sources[i];
        std::u16string folded = pack_fold_name(source.name);
        auto found = seen.find(folded);
        if (found != seen.end() && found->second >= 0)
            clash(found->second, source);
        // This catches a file whose name was already marked as a directory; the loop below catches
        // the opposite order. Both are needed, since either entry can come first.
        if (found != seen.end())
            throw PackError("name '" + pack_utf16_to_utf8(source.name) + "' of '" + source.shown +
                            "' is also a directory of another entry");
        seen[folded] = (long)i;
        // Visits each parent of the name: LIB\SUB\A.DLL marks LIB and LIB\SUB. Finding a parent
        // already marked -1 is normal, as files share directories.
        for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
            auto level = seen.find(folded.substr(0, cut));
            if (level != seen.end() && level->second >= 0)
                throw PackError("name '" + pack_utf16_to_utf8(sources[(size_t)level->second].name) + "' of '" +
                                sources[(size_t)level->second].shown + "' is also a directory of '" +
                                source.shown + "'");
            seen[folded.substr(0, cut)] = -1;
        }
    }
}
