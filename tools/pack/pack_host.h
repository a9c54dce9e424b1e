// The packer's files and its few calls into the host system: input files
// with their size at open time, the temporary output beside the target and
// its rename into place, extracted entries, the packer's own location. What
// differs between POSIX and Windows is in pack_host.cpp and pack_host_win.cpp.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>

// Pieces in which the packer reads and copies files.
#define PACK_IO_CHUNK (1u << 20)
// How much an output that is synced at its end gets ahead of its writeback.
#define PACK_WRITEBACK_STEP (8u << 20)

struct PackInput {
    FILE* file = nullptr;
    uint64_t size = 0;
    std::string shown;
};

// Opens a regular file for reading; size is the one fstat reports now.
PackInput pack_input_open(const std::filesystem::path& path);
void pack_input_close(PackInput& input);
void pack_input_seek(PackInput& input, uint64_t offset);
// Reads up to count bytes; fewer only at the end of the file.
size_t pack_input_read(PackInput& input, void* buffer, size_t count);

struct PackOutput {
    FILE* file = nullptr;
    std::filesystem::path temp_path;
    std::filesystem::path target;
    std::string shown;
    uint64_t unsynced = 0;  // bytes written since writeback last began
};

// Creates a fresh temporary file in the target's folder.
PackOutput pack_output_create(const std::filesystem::path& target);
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
// never when it is a link or not a regular file.
PackOutput pack_create_entry(const std::filesystem::path& path, bool force);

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
