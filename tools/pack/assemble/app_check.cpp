// Checking the application library from its own headers before packing.
#include "tools/pack/assemble/app_check.h"

#include "tools/pack/base/error.h"
#include "tools/pack/host/host.h"
#include "tools/pack/payload/names.h"

#include <stdio.h>

#include <algorithm>

namespace fs = std::filesystem;

std::string pack_read_module(const fs::path& path, PeModule& module)
{
    PackInputOwner file(path);
    PackInput& input = file.input;
    PeReadFn read = [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        pack_input_seek(input, offset);
        return pack_input_read(input, buffer, size);
    };
    return pe_read_module(read, input.size, module);
}

namespace {

// An export that is run_code with C++ linkage: the mingw (Itanium) form
// "_Z8run_code..." or the MSVC form "?run_code@@...". Empty when none is.
std::string pack_mangled_run_code(const PeModule& module)
{
    for (const std::string& name : module.exports) {
        if (name.rfind("_Z8run_code", 0) == 0 || name.rfind("?run_code@@", 0) == 0)
            return name;
    }
    return std::string();
}

// Why the application library at path cannot run, one line each: its name
// has no extension, it is not a PE32+ x86-64 DLL, or it exports no run_code.
// Empty when it passes.
std::vector<std::string> pack_app_problems(const fs::path& path)
{
    std::vector<std::string> problems;
    // LoadLibrary appends ".dll" to a name without an extension, so such a
    // library is never found in the run directory.
    if (!path.filename().has_extension())
        problems.push_back("has no file extension (Windows would look for '" + pack_shown(path.filename()) +
                           ".dll')");
    PeModule module;
    std::string problem = pack_read_module(path, module);
    if (!problem.empty()) {
        problems.push_back(problem);
        return problems;
    }
    if (module.machine != PE_MACHINE_AMD64 || module.magic != PE_MAGIC_PE32_PLUS) {
        problems.push_back(module.magic == PE_MAGIC_PE32_PLUS ? "is not an x86-64 image"
                                                              : "is a 32-bit image, not a PE32+ x86-64 one");
        return problems;
    }
    if ((module.characteristics & PE_FILE_DLL) == 0)
        problems.push_back("is an executable, not a DLL");
    std::string mangled = pack_mangled_run_code(module);
    if (std::find(module.exports.begin(), module.exports.end(), "run_code") == module.exports.end())
        problems.push_back("does not export run_code" +
                           (mangled.empty() ? std::string()
                                            : " (it exports '" + mangled + "', run_code with C++ linkage: declare "
                                              "it with MOLBER_EXPORT from <molber/app.h>, which makes it "
                                              "extern \"C\")"));
    return problems;
}

}  // namespace

void pack_check_app(const std::string& app, bool check)
{
    std::vector<std::string> problems = pack_app_problems(fs::u8path(app));
    std::string text;
    for (const std::string& problem : problems)
        text += (text.empty() ? "" : "; ") + problem;
    if (text.empty())
        return;
    if (check)
        throw PackError("application library '" + app + "' " + text + " (--no-check-app packs it anyway)");
    fprintf(stderr, "molber-pack: warning: %s\n", pack_printable("application library '" + app + "' " + text).c_str());
}

