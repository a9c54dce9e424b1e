// Input and output files of the packer over the host calls: sizes taken at
// open, exclusive temporaries renamed into place, entries written new.
#include "tools/pack/host/host.h"
#include "tools/pack/host/host_sys.h"

#include "tools/pack/base/error.h"
#include "tools/pack/pe/image.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Takes the error as a value, so a caller can save errno, clean up and still report the first
// failure.
[[noreturn]] void pack_io_fail(const std::string& what, const std::string& shown, int error)
{
    throw PackError(what + " '" + shown + "': " + strerror(error));
}

}  // namespace

std::string pack_shown(const fs::path& path)
{
    return path.u8string();
}

// Compares whole components, not characters: /a/bc is not within /a/b, because "bc" differs from
// "b", while /a/b/c is, and so is /a/b itself. Nothing is resolved here, so both paths must
// already be free of links and "..", and root must have no trailing slash, which would count as
// one more, empty component.
bool pack_path_within(const fs::path& path, const fs::path& root)
{
    auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return mismatch.first == root.end();
}

PackInput pack_input_open(const fs::path& path)
{
    PackInput input;
    input.shown = pack_shown(path);
    input.file = pack_sys_open_read(path);
    if (input.file == nullptr)
        pack_io_fail("cannot open", input.shown, errno);
    bool regular = false;
    if (!pack_sys_stat(input.file, input.size, regular, input.id)) {
        // Closing the stream may change errno, so the reason is saved before it.
        int error = errno;
        pack_input_close(input);
        pack_io_fail("cannot stat", input.shown, error);
    }
    if (!regular) {
        pack_input_close(input);
        throw PackError("'" + input.shown + "' is not a regular file");
    }
    return input;
}

void pack_input_close(PackInput& input)
{
    if (input.file != nullptr)
        fclose(input.file);
    input.file = nullptr;
}

// Returns the first PE_HEADER_LIMIT bytes, or the whole file when it is shorter, so the caller
// must check the length before reading fields. It moves the read position, and whoever reads on
// must seek first.
std::vector<uint8_t> pack_input_headers(PackInput& input, const std::string& what)
{
    std::vector<uint8_t> prefix((size_t)std::min<uint64_t>(input.size, PE_HEADER_LIMIT));
    pack_input_seek(input, 0);
    // The length comes from the size taken at open, so fewer bytes now mean that the file was cut
    // since.
    if (pack_input_read(input, prefix.data(), prefix.size()) != prefix.size())
        throw PackError((what.empty() ? "'" : what + " '") + input.shown + "' shrank while it was read");
    return prefix;
}

// A short count without a stream error is the end of the file and is returned as it is; the caller
// decides whether that is a failure.
size_t pack_input_read(PackInput& input, void* buffer, size_t count)
{
    size_t n = fread(buffer, 1, count, input.file);
    if (n < count && ferror(input.file))
        pack_io_fail("cannot read", input.shown, errno);
    return n;
}

// The temporary stands in the target's own folder, so the final rename stays within one file
// system. For out/app.exe and process 4242 the first name tried is out/.app.exe.tmp4242-0, then -1
// and so on up to -99. The caller ends with pack_output_commit or pack_output_discard.
PackOutput pack_output_create(const fs::path& target, bool executable)
{
    PackOutput output;
    output.target = target;
    output.shown = pack_shown(target);
    fs::path folder = target.parent_path();
    std::string base = "." + pack_host_name(target.filename()) + ".tmp" + std::to_string(pack_sys_process_id());
    for (int attempt = 0; attempt < 100; attempt++) {
        output.temp_path = folder / fs::u8path(base + "-" + std::to_string(attempt));
        output.file = pack_sys_create_new(output.temp_path, executable);
        if (output.file != nullptr)
            return output;
        // Only a taken name is worth another number; a missing folder or a denied access would
        // fail the same way each time.
        if (errno != EEXIST)
            pack_io_fail("cannot create a temporary file for", output.shown, errno);
    }
    throw PackError("cannot create a temporary file for '" + output.shown + "': all names taken");
}

void pack_output_write(PackOutput& output, const void* data, size_t count)
{
    if (count > 0 && fwrite(data, 1, count, output.file) != count)
        pack_io_fail("cannot write", pack_shown(output.temp_path), errno);
    // A file that is synced before its rename has its writeback begun along
    // the way, so the sync at the end waits for the last part alone.
    output.unsynced += count;
    // An output without a target comes from pack_create_entry; its commit does not sync, so early
    // writeback would gain nothing.
    if (!output.target.empty() && output.unsynced >= PACK_WRITEBACK_STEP) {
        pack_sys_start_writeback(output.file);
        output.unsynced = 0;
    }
}

void pack_input_seek(PackInput& input, uint64_t offset)
{
    if (!pack_sys_seek(input.file, offset))
        pack_io_fail("cannot seek in", input.shown, errno);
}

void pack_output_seek(PackOutput& output, uint64_t offset)
{
    if (!pack_sys_seek(output.file, offset))
        pack_io_fail("cannot seek in", pack_shown(output.temp_path), errno);
}

// Finishes both kinds of output. One with a target is synced, closed and renamed over it; one
// without is only flushed and closed, as it already has its final name. When a step throws,
// temp_path is still set, so pack_output_discard can remove the file.
void pack_output_commit(PackOutput& output)
{
    std::string temp_shown = pack_shown(output.temp_path);
    // The stream's buffer goes to the file first, then the file to the
    // disk: only then may the rename make it the target.
    if (fflush(output.file) != 0 || !(output.target.empty() || pack_sys_sync(output.file)))
        pack_io_fail("cannot write", temp_shown, errno);
    FILE* file = output.file;
    // fclose ends the stream even when it fails, so the pointer is dropped first and a later
    // discard cannot close it twice.
    output.file = nullptr;
    if (fclose(file) != 0)
        pack_io_fail("cannot write", temp_shown, errno);
    if (!output.target.empty()) {
        std::error_code error;
        fs::rename(output.temp_path, output.target, error);
        if (error)
            throw PackError("cannot rename '" + temp_shown + "' to '" + output.shown + "': " + error.message());
    }
    // From here on a discard must not delete anything: for an entry, temp_path is the finished
    // file itself.
    output.temp_path.clear();
}

// Meant for the failure path, at any stage: it closes what is open and removes what temp_path
// names. After a commit, or when called again, it finds both cleared and does nothing.
void pack_output_discard(PackOutput& output)
{
    if (output.file != nullptr)
        fclose(output.file);
    output.file = nullptr;
    if (!output.temp_path.empty()) {
        std::error_code ignored;
        fs::remove(output.temp_path, ignored);
        output.temp_path.clear();
    }
}

// Walks from dir down to the folder of path, creating what is missing. For dir out and path
// out/a/b/c.txt it handles out/a, then out/a/b; for out/c.txt the loop has no turn. The path must
// lie below dir, and dir itself is not checked.
void pack_make_parents(const fs::path& dir, const fs::path& path)
{
    fs::path level = dir;
    fs::path relative = path.lexically_relative(dir).parent_path();
    for (const fs::path& part : relative) {
        level /= part;
        std::string shown = pack_shown(level);
        PackFileInfo info = pack_file_info(level, shown);
        // Tested before the kind, since a link to a directory reports the kind directory and would
        // pass the next check.
        if (info.link)
            throw PackError("'" + shown + "' is a symbolic link; nothing is written through one");
        if (info.kind == PackKind::directory)
            continue;
        if (info.kind != PackKind::missing)
            throw PackError("'" + shown + "' exists and is not a directory");
        std::error_code error;
        // A false result without an error means that the directory appeared in between, which is
        // as good as having made it.
        if (!fs::create_directory(level, error) && error)
            throw PackError("cannot create '" + shown + "': " + error.message());
    }
}

// The entry is written under its final name: target stays empty, so the commit neither syncs nor
// renames, and temp_path is the entry itself, so a discard deletes it. real_dir must be fully
// resolved, because the place of the new file is compared with it.
PackOutput pack_create_entry(const fs::path& real_dir, const fs::path& path, bool force)
{
    PackOutput output;
    output.shown = pack_shown(path);
    output.temp_path = path;
    output.file = pack_sys_create_new(path, false);
    if (output.file == nullptr && errno == EEXIST && force) {
        PackFileInfo info = pack_file_info(path, output.shown);
        // A link to a regular file also has the kind regular, so the link flag is tested on its
        // own.
        if (info.link || info.kind != PackKind::regular)
            throw PackError("'" + output.shown + "' exists and is not a regular file; it is left alone");
        std::error_code error;
        // The old file is removed, not truncated, so other hard links to it keep their contents,
        // and the second create is exclusive again.
        if (!fs::remove(path, error))
            throw PackError("cannot replace '" + output.shown + "': " + error.message());
        output.file = pack_sys_create_new(path, false);
    }
    if (output.file == nullptr && errno == EEXIST)
        throw PackError("'" + output.shown + "' exists; use --force to overwrite it");
    if (output.file == nullptr)
        pack_io_fail("cannot create", output.shown, errno);
    // A link that the checks above could not see (one made in between, or
    // one the host does not report) would have taken the file elsewhere.
    fs::path real = pack_sys_real_path_of(output.file);
    // An empty path means the host could not tell, and then this check is passed over.
    if (!real.empty() && !pack_path_within(real, real_dir)) {
        pack_output_discard(output);
        throw PackError("'" + output.shown + "' resolves to '" + pack_shown(real) + "', outside '" +
                        pack_shown(real_dir) + "'; nothing is written through a link");
    }
    return output;
}
