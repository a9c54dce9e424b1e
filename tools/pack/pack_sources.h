// The entries of a build: the application library first, then what --add
// names, each file or directory walked into sources, then put in order and
// checked for clashes.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/payload_writer.h"

// The application library, named by its file name.
void pack_add_app(std::vector<PackSource>& sources, const std::string& app);
// SRC[=DEST]: a file as DEST (default its file name), or every regular file
// below a directory as DEST\relative\path (default DEST: the root).
// A DEST that ends in / or \\ is a folder: the file keeps its name below it.
// origin names where the argument came from in messages (default: --add).
void pack_add_argument(std::vector<PackSource>& sources, const std::string& argument,
                       const std::string& origin = std::string());
// A file the packer found itself (a DLL from --deps-from), under its own
// name at the root, named in messages by origin.
void pack_add_found(std::vector<PackSource>& sources, const std::filesystem::path& path,
                    const std::string& origin);
// A list file of SRC[=DEST] lines, each as pack_add_argument; blank lines
// and lines starting with # are skipped, a relative SRC is relative to the
// list's folder, and an error names the line.
void pack_add_list(std::vector<PackSource>& sources, const std::string& list);
// Sorts the entries after the first by their UTF-16 code units and refuses
// two names that differ only in case, and a name that is both a file and a
// directory.
void pack_order_sources(std::vector<PackSource>& sources);
// Fills in the sizes, which only a progress bar needs: a stat per file is a
// good part of collecting a large tree.
void pack_measure_sources(std::vector<PackSource>& sources);
// The warnings collected so far (empty directories, which no payload can
// hold), handed over once.
std::vector<std::string> pack_take_warnings();
// Opens a source to pack it, refusing another file than the walk saw there.
PackInput pack_source_open(const PackSource& source);
