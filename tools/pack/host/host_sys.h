// The few host calls behind pack_host.h, one implementation per host:
// pack_host.cpp (POSIX) and pack_host_win.cpp (Windows, wide-character
// calls, UTF-8 at the edges).
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>

#include "tools/pack/host/host.h"

// nullptr with errno set on failure; never waits for a writer (a FIFO).
FILE* pack_sys_open_read(const std::filesystem::path& path);
// Creates a file that must not exist yet (a link in its place counts as
// existing); nullptr with errno set (EEXIST when it exists).
FILE* pack_sys_create_new(const std::filesystem::path& path, bool executable);
bool pack_sys_stat(FILE* file, uint64_t& size, bool& regular, PackFileId& id);
// Where an open file really is; empty when the host cannot tell.
std::filesystem::path pack_sys_real_path_of(FILE* file);
bool pack_sys_seek(FILE* file, uint64_t offset);
bool pack_sys_sync(FILE* file);
// Starts writing what the system holds of the file to disk, without waiting;
// nothing where the host has no such call.
void pack_sys_start_writeback(FILE* file);
unsigned long pack_sys_process_id();
