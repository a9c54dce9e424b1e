// The program entry's checks.
#include "tools/pack/assemble/program.h"

#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/assemble/exe.h"
#include "tools/pack/elf/linux_read.h"
#include "tools/pack/host/host.h"
#include "tools/pack/pe/module.h"

#include <stdio.h>

namespace fs = std::filesystem;

namespace {

bool pack_ends_with_exe(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return tail == ".exe";
}

std::string pack_module_kind_problem(const PeModule& module, bool program)
{
    // 64-bit Windows runs a 32-bit x86 program through WOW64; the launcher's
    // child, which loads a library, is 64-bit.
    bool pe32_x86 = module.magic == PE_MAGIC_PE32 && module.machine == PE_MACHINE_I386;
    bool pe32_plus_x64 = module.magic == PE_MAGIC_PE32_PLUS && module.machine == PE_MACHINE_AMD64;
    if (program && !pe32_plus_x64 && !pe32_x86)
        return "is neither a PE32+ x86-64 nor a PE32 x86 image";
    if (!program && !pe32_plus_x64)
        return module.magic == PE_MAGIC_PE32_PLUS ? "is not an x86-64 image"
                                                  : "is a 32-bit image, not a PE32+ x86-64 one";
    bool dll = (module.characteristics & PE_FILE_DLL) != 0;
    if (program && dll)
        return "is a DLL, not an executable (a library that exports run_code is packed with --app)";
    if (!program && !dll)
        return "is an executable, not a DLL";
    return std::string();
}

// The name the program has in the run directory: DEST's last level, or the
// file's own name.
std::string pack_program_name(const PackSpec& spec)
{
    if (spec.dest.empty() || spec.dest_is_folder)
        return pack_shown(fs::u8path(spec.source).filename());
    size_t cut = spec.dest.find_last_of("/\\");
    return cut == std::string::npos ? spec.dest : spec.dest.substr(cut + 1);
}

// A check that failed, and whether --no-check-app could give a program
// that runs: a name without .exe, or an image for another machine, may;
// a DLL, or a file that is no PE image at all, never does.
struct PackProgramProblem {
    std::string text;
    bool forcing_helps = false;
};

std::vector<PackProgramProblem> pack_program_problems(const PackSpec& spec, PackInput& input)
{
    std::vector<PackProgramProblem> problems;
    std::string name = pack_program_name(spec);
    // CreateProcess runs a file of any name, but Windows shells, the
    // program's own re-launches and the loader's search all go by .exe.
    if (!pack_ends_with_exe(name))
        problems.push_back({"is named '" + name + "', which does not end in .exe", true});
    PeReadFn read = [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        pack_input_seek(input, offset);
        return pack_input_read(input, buffer, size);
    };
    PeModule module;
    std::string problem = pe_read_module(read, input.size, module);
    if (!problem.empty()) {
        problems.push_back({problem, false});
        return problems;
    }
    problem = pack_module_kind_problem(module, true);
    if (!problem.empty())
        problems.push_back({problem, (module.characteristics & PE_FILE_DLL) == 0});
    return problems;
}

}  // namespace

PackProgram pack_program_prepare(const PackSpec& spec, bool check)
{
    PackProgram program;
    program.spec = spec;
    const std::string& source = spec.source;
    if (source.empty())
        throw PackError("--exe '" + spec.text + "' names no program");
    std::error_code error;
    if (fs::is_directory(fs::u8path(source), error))
        throw PackError("--exe '" + spec.text + "' names a directory; the program is one .exe file (--add the rest)");
    // One open for every check and for the identity's defaults; packing
    // opens it again and refuses another file than this one.
    PackInputOwner file(fs::u8path(source));
    std::vector<PackProgramProblem> problems = pack_program_problems(spec, file.input);
    std::string text;
    bool forcing_helps = true;
    for (const PackProgramProblem& problem : problems) {
        text += (text.empty() ? "" : "; ") + problem.text;
        forcing_helps = forcing_helps && problem.forcing_helps;
    }
    if (!text.empty() && check)
        throw PackError("program '" + source + "' " + text + (forcing_helps ? " (--no-check-app packs it anyway)" : ""));
    if (!text.empty())
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable("program '" + source + "' " + text).c_str());
    program.windowed = pack_launcher_kind(file.input) == "windowed";
    program.id = file.input.id;
    program.resources = pack_entry_resources(file.input);
    return program;
}

std::string pack_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program)
{
    std::string linux_problem;
    if (linux_entry_kind_problem(bytes, program, linux_problem))
        return linux_problem;
    PeModule module;
    std::string problem = pe_read_module(pe_memory_reader(bytes), bytes.size(), module);
    return problem.empty() ? pack_module_kind_problem(module, program) : problem;
}
