// What one build is asked to do: the command line fills it, the building
// layer takes it whole. A new kind of entry, fixed arguments or another
// mode of running join it as fields, with their defaults keeping the
// builds of today as they are.
#pragma once
#include <string>
#include <vector>

#include "tools/pack/build/deps.h"
#include "tools/pack/build/identity.h"
#include "tools/pack/payload/writer.h"

struct BuildRequest {
    std::string app;                 // the application library, entry 1
    std::vector<std::string> adds;   // SRC[=DEST] arguments
    std::vector<std::string> lists;  // files of SRC[=DEST] lines
    std::string stub;                // empty: the default beside the packer
    bool windowed = false;           // the windowed launcher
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
