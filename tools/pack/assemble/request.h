// What one build is asked to do: the command line fills it, the building
// layer takes it whole. A new kind of entry, fixed arguments or another
// mode of running join it as fields, with their defaults keeping the
// builds of today as they are.
#pragma once
#include <string>
#include <vector>

#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/assemble/spec.h"
#include "tools/pack/payload/writer.h"

struct BuildRequest {
    // Entry 1 and the directory it runs from.
    PackRunOptions run;
    std::vector<PackSpec> adds;      // --add SRC[=DEST]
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
