// The packer's files and its few calls into the host system: input files
// with their size at open time, the temporary output beside the target and
// its rename into place, extracted entries, the packer's own location. What
// differs between POSIX and Windows is in pack_host.cpp and pack_host_win.cpp.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

// Pieces in which the packer reads and copies files.
#define PACK_IO_CHUNK (1u << 20)
// How much an output that is synced at its end gets ahead of its writeback.
#define PACK_WRITEBACK_STEP (8u << 20)

// Which file a path leads to: device and inode, or on Windows the volume's
// serial number and the file index. known is false where none was taken.
struct PackFileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool known = false;
    bool operator==(const PackFileId& other) const
    {
        return known && other.known && volume == other.volume && index == other.index;
    }
    bool operator!=(const PackFileId& other) const { return !(*this == other); }
    bool operator<(const PackFileId& other) const
    {
        return volume != other.volume ? volume < other.volume : index < other.index;
    }
};

enum class PackKind { missing, regular, directory, other };

// What a path is, from the host's own answers: link is whether the path
// itself is a symbolic link (on Windows: any reparse point, such as a
// junction); kind and id describe what it leads to. real is the resolved
// path where the host gives it with no extra call (Windows), else empty.
struct PackFileInfo {
    bool link = false;
    PackKind kind = PackKind::missing;
    PackFileId id;
    std::filesystem::path real;
};
// Throws a PackError naming shown on any failure but absence.
PackFileInfo pack_file_info(const std::filesystem::path& path, const std::string& shown);
// The path with every link resolved; throws a PackError naming shown.
std::filesystem::path pack_real_path(const std::filesystem::path& path, const std::string& shown);
// Whether path lies at or below root (both resolved).
bool pack_path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// The longest file name of this host in bytes of UTF-8, 0 for no limit of
// its own beyond the packer's name rules.
size_t pack_host_level_max_bytes();

struct PackInput {
    FILE* file = nullptr;
    uint64_t size = 0;
    PackFileId id;
    std::string shown;
};

// Opens a regular file for reading; size is the one fstat reports now. The
// open never waits: a FIFO or a device is refused, not read.
PackInput pack_input_open(const std::filesystem::path& path);
void pack_input_close(PackInput& input);
void pack_input_seek(PackInput& input, uint64_t offset);
// Reads up to count bytes; fewer only at the end of the file.
size_t pack_input_read(PackInput& input, void* buffer, size_t count);
// The first PE_HEADER_LIMIT bytes of the input (all of a smaller one), where
// a PE image's headers lie. A file that shrank since it was opened is
// refused, named after what ("stub" gives "stub 'x' shrank ...").
std::vector<uint8_t> pack_input_headers(PackInput& input, const std::string& what);

// An input closed on every way out of its scope.
struct PackInputOwner {
    explicit PackInputOwner(const std::filesystem::path& path) : input(pack_input_open(path)) {}
    ~PackInputOwner() { pack_input_close(input); }
    PackInputOwner(const PackInputOwner&) = delete;
    PackInputOwner& operator=(const PackInputOwner&) = delete;

    PackInput input;
};

struct PackOutput {
    FILE* file = nullptr;
    std::filesystem::path temp_path;
    std::filesystem::path target;
    std::string shown;
    uint64_t unsynced = 0;  // bytes written since writeback last began
};

// Creates a fresh temporary file in the target's folder (executable: with
// the execute bits a new program gets, where the host has them).
PackOutput pack_output_create(const std::filesystem::path& target, bool executable = true);
void pack_output_write(PackOutput& output, const void* data, size_t count);
void pack_output_seek(PackOutput& output, uint64_t offset);
// Flushes the file to disk, closes it and renames it over the target.
void pack_output_commit(PackOutput& output);
// Closes and removes the temporary; harmless after a commit.
void pack_output_discard(PackOutput& output);

// Creates the folders between dir and path's folder, refusing a symbolic
// link or a file in their place.
void pack_make_parents(const std::filesystem::path& dir, const std::filesystem::path& path);
// An extracted entry, written in place (target empty: commit only closes,
// discard removes it). An existing file is replaced only with force, and
// never when it is a link or not a regular file. The file created must
// resolve to a place below real_dir (the folder, resolved), or it is
// removed and refused.
PackOutput pack_create_entry(const std::filesystem::path& real_dir, const std::filesystem::path& path, bool force);

// Per-host start-up (the console's output code page on Windows).
void pack_host_init();
bool pack_stderr_is_terminal();
unsigned pack_core_count();

// The running packer's own executable.
std::filesystem::path pack_self_path();
// A file name as UTF-8 bytes, as the host gives it.
std::string pack_host_name(const std::filesystem::path& name);
// A path for messages.
std::string pack_shown(const std::filesystem::path& path);
