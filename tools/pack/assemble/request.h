// What one build is asked to do: the command line fills it, the building
// layer takes it whole. A new kind of entry, fixed arguments or another
// mode of running join it as fields, with their defaults keeping the
// builds of today as they are.
#pragma once
#include <string>
#include <vector>

#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/payload/writer.h"

struct BuildRequest {
    std::string app;                 // the application library, entry 1
    // Or a program, entry 1, that the launcher starts as it is:
    // SRC[=DEST], with the fixed arguments placed before the user's own.
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::string> adds;   // SRC[=DEST] arguments
    std::vector<std::string> lists;  // files of SRC[=DEST] lines
    std::string stub;                // empty: the default beside the packer
    // The windowed launcher. A program entry's stub follows its subsystem
    // unless a stub or --windowed is named.
    bool windowed = false;
    PayloadOptions payload;          // compression
    std::string output;
    bool quiet = false;  // no progress, no summary, no notices
    // The application library's checks; false packs one that fails them,
    // with a warning.
    bool check_app = true;
    // Every packed PE image without its debug sections.
    bool strip_debug = false;
    PackDepsOptions deps;
    PackIdentityOptions identity;
};
