// The reading commands' view of a packed Linux executable.
#include "tools/pack/elf/linux_read.h"

#include "image_config/entry_record.h"
#include "image_config/env_record.h"
#include "image_config/template_record.h"
#include "launcher/linux/linux_sections.h"
#include "templates/template_expand.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/base/text.h"
#include "tools/pack/elf/elf_image.h"
#include "tools/pack/pe/stub_mark.h"

#include <stdio.h>

namespace fs = std::filesystem;

namespace {

// Reads a packed Linux executable through an open PackInput, taking single sections instead of
// loading the file. linux_reader lets the ELF code seek and read in the input, which it holds by
// reference, so the input must outlive the function returned. linux_section_bytes builds on that,
// and the mark check, the stored settings and linux_info all fetch their bytes through it. They
// test the magic first and return false for other formats; a missing section is a normal answer,
// while a damaged or oversized one throws.
ElfReadFn linux_reader(PackInput& input)
{
    return [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        pack_input_seek(input, offset);
        return pack_input_read(input, buffer, size);
    };
}

// A section's bytes (at most limit of them); false when there is none.
bool linux_section_bytes(PackInput& input, const std::string& name, std::vector<uint8_t>& bytes, uint64_t limit)
{
    bool found = false;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string problem = elf_locate_section(linux_reader(input), input.size, name, found, offset, size);
    if (!problem.empty())
        throw PackError("'" + input.shown + "' " + problem);
    if (!found)
        return false;
    // Checked before the resize, so that a damaged section size cannot make the packer allocate an
    // arbitrary amount of memory.
    if (size > limit)
        throw PackError("'" + input.shown + "' has a '" + name + "' section of " + std::to_string(size) +
                        " bytes, more than a launcher reads");
    bytes.resize((size_t)size);
    pack_input_seek(input, offset);
    if (pack_input_read(input, bytes.data(), bytes.size()) != bytes.size())
        throw PackError("'" + input.shown + "' shrank while it was read");
    return true;
}

}  // namespace

bool linux_input_is_elf(PackInput& input)
{
    uint8_t magic[4] = {0};
    pack_input_seek(input, 0);
    size_t got = pack_input_read(input, magic, sizeof magic);
    return elf_has_magic(magic, got);
}

// The return value says only whether the file is an ELF image; the verdict is in problem, empty
// for a usable launcher. On false, problem keeps its old content. A mark section over 4096 bytes
// throws instead of filling problem.
bool linux_mark_problem(PackInput& input, std::string& problem)
{
    if (!linux_input_is_elf(input))
        return false;
    std::vector<uint8_t> bytes;
    problem.clear();
    StubMark mark;
    if (!linux_section_bytes(input, STUB_MARK_SECTION, bytes, 4096))
        problem = "has no launcher mark (a '" STUB_MARK_SECTION "' section): it is not a molber launcher";
    else
        problem = stub_mark_parse(bytes.data(), bytes.size(), mark);
    if (problem.empty() && mark.format != STUB_MARK_FORMAT)
        problem = "is a launcher of format " + std::to_string(mark.format) + "; this packer writes format " +
                  std::to_string(STUB_MARK_FORMAT);
    return true;
}

// stored is reset as a whole first, so each section that is absent leaves its default and nothing
// survives from an earlier file.
bool linux_read_stored_run(PackInput& input, PackStoredRun& stored)
{
    if (!linux_input_is_elf(input))
        return false;
    stored = PackStoredRun();
    std::vector<uint8_t> bytes;
    if (linux_section_bytes(input, LINUX_SECTION_ENTRY, bytes, 2 * ENTRY_CONFIG_TEXT_CAPACITY)) {
        static EntryConfig config;
        // A record that parses but is not for a program counts as damaged too, since
        // linux_build_run writes this section only for a program entry.
        if (!entry_config_parse(bytes.data(), bytes.size(), &config) || !config.is_exe)
            throw PackError("'" + input.shown + "' has a damaged entry configuration");
        stored.program = true;
        for (size_t i = 0; i < config.arg_count; i++) {
            std::u16string arg;
            // Copied unit by unit, because on Linux wchar_t is wider than char16_t and the text
            // cannot be taken over as it lies in memory.
            for (const wchar_t* p = entry_config_arg(&config, i); *p != 0; p++)
                arg += (char16_t)*p;
            stored.args.push_back(arg);
        }
    }
    // The limit of 8192 bytes is two for each of the 4096 places in text. The template is stored
    // with backslashes and shown with slashes, so "a\b" comes out as "a/b".
    if (linux_section_bytes(input, LINUX_SECTION_RUN_DIR, bytes, 2 * 4096)) {
        static wchar_t text[4096];
        const char* problem = template_record_read(bytes.data(), bytes.size(), text, 4096);
        if (problem != nullptr)
            throw PackError("'" + input.shown + "' has a run-directory template that " + problem);
        stored.run_dir_stored = true;
        for (const wchar_t* p = text; *p != 0; p++)
            stored.run_dir += (char16_t)(*p == L'\\' ? L'/' : *p);
    }
    if (linux_section_bytes(input, LINUX_SECTION_CACHE, bytes, 2 * 4096)) {
        static wchar_t text[4096];
        const char* problem = template_record_read(bytes.data(), bytes.size(), text, 4096);
        if (problem != nullptr)
            throw PackError("'" + input.shown + "' has a cache place that " + problem);
        stored.cached = true;
        for (const wchar_t* p = text; *p != 0; p++)
            stored.cache_place += (char16_t)(*p == L'\\' ? L'/' : *p);
    }
    if (linux_section_bytes(input, LINUX_SECTION_ENV, bytes, 2 * ENV_CONFIG_TEXT_CAPACITY)) {
        static EnvConfig config;
        if (!env_config_parse(bytes.data(), bytes.size(), &config))
            throw PackError("'" + input.shown + "' has a damaged environment record");
        for (size_t i = 0; i < config.count; i++) {
            std::u16string setting;
            for (const wchar_t* p = env_config_name(&config, i); *p != 0; p++)
                setting += (char16_t)*p;
            // The record keeps name and value apart; they are joined here as NAME=value, and an
            // empty value leaves "NAME=".
            setting += u'=';
            for (const wchar_t* p = env_config_value(&config, i); *p != 0; p++)
                setting += (char16_t)*p;
            stored.env.push_back(setting);
        }
    }
    return true;
}

// True means the bytes are an ELF image, not that they fit: the caller must look at problem, which
// is empty when they do. A shared object checked with program set gives "is no Linux program"; an
// image that elf_read rejects keeps that message.
bool linux_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program, std::string& problem)
{
    if (!elf_has_magic(bytes.data(), bytes.size()))
        return false;
    ElfImage image;
    problem = elf_read(bytes.data(), bytes.size(), image);
    if (problem.empty() && program != elf_is_program(image))
        problem = program ? "is no Linux program" : "is no Linux shared object";
    return true;
}

bool linux_info(const fs::path& exe)
{
    PackInputOwner file(exe);
    if (!linux_input_is_elf(file.input))
        return false;
    std::vector<uint8_t> bytes;
    StubMark mark;
    // A missing mark is tolerated and printed as an unknown version, but one that does not parse
    // is an error. The format number is not compared, so a launcher of another format can still be
    // described.
    if (linux_section_bytes(file.input, STUB_MARK_SECTION, bytes, 4096)) {
        std::string problem = stub_mark_parse(bytes.data(), bytes.size(), mark);
        if (!problem.empty())
            throw PackError("executable '" + file.input.shown + "' " + problem);
    }
    printf("launcher version: %s\n", mark.present ? mark.launcher_version.c_str() : "unknown (no launcher mark)");
    printf("target: Linux x86-64\n");
    PackStoredRun stored;
    linux_read_stored_run(file.input, stored);
    // A cache place wins over a stored run directory; with neither, the launcher's built-in
    // TARGET_DIR_SPEC is shown, its backslashes turned into slashes.
    if (stored.cached) {
        printf("run directory: %s/<key> (cached: unpacked once per payload, checked before every run)\n",
               pack_printable(pack_utf16_to_utf8(stored.cache_place)).c_str());
    } else if (stored.run_dir_stored) {
        printf("run directory: %s\n", pack_printable(pack_utf16_to_utf8(stored.run_dir)).c_str());
    } else {
        std::u16string spec;
        for (const wchar_t* p = TARGET_DIR_SPEC; *p != 0; p++)
            spec += (char16_t)(*p == L'\\' ? L'/' : *p);
        printf("run directory: %s (the launcher's own)\n", pack_printable(pack_utf16_to_utf8(spec)).c_str());
    }
    for (const std::u16string& setting : stored.env)
        printf("environment: %s\n", pack_printable(pack_utf16_to_utf8(setting)).c_str());
    if (stored.program) {
        printf("entry: program\n");
        for (const std::u16string& arg : stored.args)
            printf("fixed argument: %s\n", pack_printable(pack_utf16_to_utf8(arg)).c_str());
    } else {
        printf("entry: application library\n");
    }
    return true;
}
