// The SRC[=DEST] argument of --add, --exe and the lines of a --from-list
// file, split once.
#pragma once
#include <string>

struct PackSpec {
    std::string text;    // as given, for messages
    std::string source;  // the host file or directory
    bool has_dest = false;
    // DEST without a trailing / or \ (which marks it as a folder).
    std::string dest;
    bool dest_is_folder = false;
};

// Splits at the first '=': a source path holds none, a destination may.
PackSpec pack_parse_spec(const std::string& text);
