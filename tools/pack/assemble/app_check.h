// What the packer reads from a DLL on the host, and its checks of the
// application library: problems that would otherwise show only when the
// packed executable runs ("Bad EXE format", "DLL entry point not found",
// error 126 for a name without an extension).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/pe/module.h"

// Reads a host file's PE headers and tables; returns the reason it cannot,
// or an empty string. Throws a PackError when the file cannot be read.
std::string pack_read_module(const std::filesystem::path& path, PeModule& module);

// Throws a PackError with the application library's problems on one line;
// with check false, prints them as a warning instead.
void pack_check_app(const std::string& app, bool check);
