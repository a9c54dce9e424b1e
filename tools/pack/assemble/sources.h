// The entries of a build: the application library first, then what --add
// names, each file or directory walked into sources, then put in order and
// checked for clashes.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/assemble/spec.h"
#include "tools/pack/host/host.h"
#include "tools/pack/payload/writer.h"

// One entry to pack: its payload name and the host file that holds its data.
struct PackSource {
    std::u16string name;
    std::filesystem::path path;
    std::string shown;
    // The size when the source was measured, for progress only; 0 unless
    // pack_measure_sources ran.
    uint64_t size = 0;
    // The file the walk saw, which the open for packing must find again.
    PackFileId id;
    // The option it came from, for messages: "--app 'x'", "--add 'y'",
    // "--from-list z:3".
    std::string origin;
    // Pack a PE image without its debug sections (--strip-debug).
    bool strip_debug = false;
};

// The application library, named by its file name.
void pack_add_app(std::vector<PackSource>& sources, const std::string& app);
// The program of --exe SRC[=DEST]: one file, named as --add names a file;
// id is the file that was opened to check it.
void pack_add_program(std::vector<PackSource>& sources, const PackSpec& spec, const PackFileId& id);
// SRC[=DEST]: a file as DEST (default its file name), or every regular file
// below a directory as DEST\relative\path (default DEST: the root).
// A DEST that ends in / or \\ is a folder: the file keeps its name below it.
// origin names where the argument came from in messages (default: --add).
void pack_add_argument(std::vector<PackSource>& sources, const PackSpec& spec,
                       const std::string& origin = std::string());
// A file the packer found itself (a DLL from --deps-from), under its own
// name at the root or in folder (UTF-8, levels split by backslashes),
// named in messages by origin.
void pack_add_found(std::vector<PackSource>& sources, const std::filesystem::path& path,
                    const std::string& origin, const std::string& folder = std::string());
// A list file of SRC[=DEST] lines, each as pack_add_argument; blank lines
// and lines starting with # are skipped, a relative SRC is relative to the
// list's folder, and an error names the line.
void pack_add_list(std::vector<PackSource>& sources, const std::string& list);
// Sorts the entries after the first by their UTF-16 code units and refuses
// two names that differ only in case, and a name that is both a file and a
// directory. The same file (device and inode) under the same name twice is
// kept once.
void pack_order_sources(std::vector<PackSource>& sources);
// Fills in the sizes, which only a progress bar needs: a stat per file is a
// good part of collecting a large tree.
void pack_measure_sources(std::vector<PackSource>& sources);
// The warnings collected so far (empty directories, which no payload can
// hold), handed over once.
std::vector<std::string> pack_take_warnings();
// Opens a source to pack it, refusing another file than the walk saw there.
PackInput pack_source_open(const PackSource& source);

// Packs every source in the order given, reading each file in pieces. The
// size recorded is the one at open; a file that then yields more or fewer
// bytes fails the pack. A source to strip whose headers show debug sections
// is read whole and packed without them. Returns the payload's size.
uint64_t payload_write_sources(PayloadSink& sink, const std::vector<PackSource>& sources,
                               const PayloadOptions& options, const PayloadProgressFn& progress = nullptr);
