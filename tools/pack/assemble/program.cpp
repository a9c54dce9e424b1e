// The program entry's checks and its stored configuration.
#include "tools/pack/assemble/program.h"

#include "launcher/entry_config.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/assemble/app_check.h"
#include "tools/pack/assemble/exe.h"
#include "tools/pack/host/host.h"

#include <stdio.h>

#include <memory>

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
    if (module.machine != PE_MACHINE_AMD64 || module.magic != PE_MAGIC_PE32_PLUS)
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
std::string pack_program_name(const std::string& spec, const std::string& source)
{
    size_t eq = spec.find('=');
    std::string dest = eq == std::string::npos ? std::string() : spec.substr(eq + 1);
    if (dest.empty() || dest.back() == '/' || dest.back() == '\\')
        return pack_shown(fs::u8path(source).filename());
    size_t cut = dest.find_last_of("/\\");
    return cut == std::string::npos ? dest : dest.substr(cut + 1);
}

std::vector<std::string> pack_program_problems(const std::string& spec, const std::string& source)
{
    std::vector<std::string> problems;
    std::string name = pack_program_name(spec, source);
    // CreateProcess runs a file of any name, but Windows shells, the
    // program's own re-launches and the loader's search all go by .exe.
    if (!pack_ends_with_exe(name))
        problems.push_back("is named '" + name + "', which does not end in .exe");
    PeModule module;
    std::string problem = pack_read_module(fs::u8path(source), module);
    if (problem.empty())
        problem = pack_module_kind_problem(module, true);
    if (!problem.empty())
        problems.push_back(problem);
    return problems;
}

std::u16string pack_fixed_argument(const std::string& text)
{
    std::u16string utf16;
    if (!pack_utf8_to_utf16(text, utf16))
        throw PackError("--arg '" + text + "' is not UTF-8");
    // One wchar_t per UTF-16 unit, as the launcher reads the text.
    std::wstring wide(utf16.begin(), utf16.end());
    long brace = entry_config_bad_brace(wide.c_str());
    if (brace != ENTRY_CONFIG_NO_BRACE)
        throw PackError("--arg '" + text + "': the brace at character " + std::to_string(brace + 1) +
                        " is not part of " ENTRY_CONFIG_RUN_DIR ", the one variable a fixed argument may hold");
    return utf16;
}

}  // namespace

PackProgram pack_program_prepare(const std::string& spec, const std::vector<std::string>& args, bool check)
{
    PackProgram program;
    program.spec = spec;
    program.source = spec.substr(0, spec.find('='));
    if (program.source.empty())
        throw PackError("--exe '" + spec + "' names no program");
    std::error_code error;
    if (fs::is_directory(fs::u8path(program.source), error))
        throw PackError("--exe '" + spec + "' names a directory; the program is one .exe file (--add the rest)");
    std::vector<std::string> problems = pack_program_problems(spec, program.source);
    std::string text;
    for (const std::string& problem : problems)
        text += (text.empty() ? "" : "; ") + problem;
    if (!text.empty() && check)
        throw PackError("program '" + program.source + "' " + text + " (--no-check-app packs it anyway)");
    if (!text.empty())
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable("program '" + program.source + "' " + text).c_str());
    program.windowed = pack_launcher_kind(fs::u8path(program.source)) == "windowed";
    size_t total = 0;
    for (const std::string& arg : args) {
        program.args.push_back(pack_fixed_argument(arg));
        total += program.args.back().size() + 1;
    }
    if (program.args.size() > ENTRY_CONFIG_ARGS_CAPACITY || total + 4 > ENTRY_CONFIG_TEXT_CAPACITY)
        throw PackError("the fixed arguments are too many or too long: at most " +
                        std::to_string(ENTRY_CONFIG_ARGS_CAPACITY) + " of them, " +
                        std::to_string(ENTRY_CONFIG_TEXT_CAPACITY - 4) + " UTF-16 units in all with a terminator each");
    return program;
}

std::vector<uint8_t> pack_program_config(const std::vector<std::u16string>& args)
{
    std::u16string text = u"" ENTRY_CONFIG_KIND_EXE;
    text += u'\0';
    for (const std::u16string& arg : args) {
        text += arg;
        text += u'\0';
    }
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back((uint8_t)unit);
        bytes.push_back((uint8_t)(unit >> 8));
    }
    return bytes;
}

PackStoredEntry pack_stored_entry(const std::vector<ResEntry>& tree, const std::string& shown)
{
    PackStoredEntry stored;
    const ResEntry* entry = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" ENTRY_CONFIG_RESOURCE));
    if (entry == nullptr)
        return stored;
    std::unique_ptr<EntryConfig> config(new EntryConfig);
    if (!entry_config_parse(entry->data.data(), entry->data.size(), config.get()))
        throw PackError(shown + " has a damaged entry configuration (resource " ENTRY_CONFIG_RESOURCE ")");
    stored.program = true;
    for (size_t i = 0; i < config->arg_count; i++) {
        std::u16string arg;
        for (const wchar_t* p = entry_config_arg(config.get(), i); *p != 0; p++)
            arg += (char16_t)*p;
        stored.args.push_back(arg);
    }
    return stored;
}

std::string pack_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program)
{
    PeModule module;
    std::string problem = pe_read_module(pe_memory_reader(bytes), bytes.size(), module);
    return problem.empty() ? pack_module_kind_problem(module, program) : problem;
}
