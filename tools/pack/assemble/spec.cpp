// Splitting SRC[=DEST].
#include "tools/pack/assemble/spec.h"

PackSpec pack_parse_spec(const std::string& text)
{
    PackSpec spec;
    spec.text = text;
    size_t eq = text.find('=');
    spec.source = text.substr(0, eq);
    spec.has_dest = eq != std::string::npos;
    if (spec.has_dest)
        spec.dest = text.substr(eq + 1);
    // A destination that ends in a separator names a folder: "lib/" is "lib".
    if (!spec.dest.empty() && (spec.dest.back() == '/' || spec.dest.back() == '\\')) {
        spec.dest.pop_back();
        spec.dest_is_folder = true;
    }
    return spec;
}
