// The Linux target's build: the stub and the entry checked, the sources
// collected under the Linux name rules, the shared objects the entry needs
// added, and the packed executable written as the stub with sections added.
#include "tools/pack/elf/linux_build.h"

#include "launcher/linux/linux_sections.h"
#include "image_config/text_list.h"
#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/request.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/assemble/sources.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/elf/elf_image.h"
#include "tools/pack/host/host.h"
#include "tools/pack/host/output_guard.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/payload/writer.h"
#include "tools/pack/pe/stub_mark.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// Builds a packed Linux executable by adding to a launcher stub held whole in memory.
// linux_build_run checks the stub and the entry, turns the run settings into sections, gathers the
// sources and hands linux_write_packed a callback that streams the payload; linux_attach takes the
// same path with a payload that is already packed. linux_build_wanted and linux_refuse_stub go by
// the first bytes of the files named. Problems end as a PackError, and the output is renamed over
// its target only at the commit, so an error before that leaves the target as it was.
std::vector<uint8_t> linux_read_file(const fs::path& path, const std::string& what)
{
    PackInputOwner file(path);
    std::vector<uint8_t> bytes((size_t)file.input.size);
    if (!bytes.empty() && pack_input_read(file.input, bytes.data(), bytes.size()) != bytes.size())
        throw PackError(what + " '" + file.input.shown + "' shrank while it was read");
    return bytes;
}

// Whether the file starts as an ELF image; false when it cannot be read.
// Opened as every input is, so that a FIFO is refused, never waited on.
bool linux_file_is_elf(const fs::path& path)
{
    // Any exception from opening or reading becomes false, so callers cannot tell a missing file
    // from one of another format. elf_has_magic gets the count really read, since a file may hold
    // fewer than four bytes.
    try {
        PackInputOwner file(path);
        uint8_t magic[4] = {0};
        return elf_has_magic(magic, pack_input_read(file.input, magic, sizeof magic));
    } catch (const std::exception&) {
        return false;
    }
}

std::string linux_entry_source(const BuildRequest& request)
{
    return request.run.program ? request.run.exe.source : request.run.library;
}

// Writes at the output's current position, so nothing else may write or seek there while the
// payload streams. It keeps a reference: the PackOutput must outlive it.
struct LinuxSink final : PayloadSink {
    explicit LinuxSink(PackOutput& out) : file(out) {}
    void write(const uint8_t* data, size_t size) override
    {
        pack_output_write(file, data, size);
        written += size;
    }
    PackOutput& file;
    uint64_t written = 0;
};

struct LinuxStub {
    std::vector<uint8_t> bytes;
    ElfImage image;
};

// named changes only the message for a missing file, and entry appears only in messages. Each
// check after elf_read runs only while problem is empty, so the first problem found is the one
// reported, and mark is known to be non-null when it is parsed.
LinuxStub linux_read_stub_at(const fs::path& path, bool named, const std::string& entry)
{
    // With an error_code, exists returns false instead of throwing, so a path that cannot be
    // examined is also reported as missing.
    std::error_code error;
    if (!fs::exists(path, error))
        throw PackError("the Linux launcher stub '" + pack_shown(path) + "' is missing" +
                        (!named ? " (it is looked for beside the packer; name one with --stub FILE)"
                                : " (--stub names it)"));
    LinuxStub stub;
    stub.bytes = linux_read_file(path, "stub");
    std::string shown = pack_shown(path);
    if (!elf_has_magic(stub.bytes.data(), stub.bytes.size()))
        throw PackError("stub '" + shown + "' is no Linux launcher, while the entry '" + entry +
                        "' is a Linux ELF image: name the Linux launcher (molber-launcher-linux) with --stub, or "
                        "leave --stub out");
    std::string problem = elf_read(stub.bytes.data(), stub.bytes.size(), stub.image);
    const ElfSection* mark = elf_find_section(stub.image, STUB_MARK_SECTION);
    StubMark parsed;
    if (problem.empty() && mark == nullptr)
        problem = "has no launcher mark (a '" STUB_MARK_SECTION "' section): it is not a molber launcher";
    if (problem.empty())
        problem = stub_mark_parse(stub.bytes.data() + mark->offset, (size_t)mark->size, parsed);
    if (problem.empty() && parsed.format != STUB_MARK_FORMAT)
        problem = "is a launcher of format " + std::to_string(parsed.format) + "; this packer writes format " +
                  std::to_string(STUB_MARK_FORMAT);
    // A packed result carries this section already; building on it would add a second payload to
    // the first.
    if (problem.empty() && elf_find_section(stub.image, LINUX_SECTION_PAYLOAD) != nullptr)
        problem = "is a packed executable already, not the launcher stub";
    if (!problem.empty())
        throw PackError("stub '" + shown + "' " + problem);
    return stub;
}

LinuxStub linux_read_stub(const BuildRequest& request, const std::string& entry)
{
    return linux_read_stub_at(request.stub.empty() ? linux_default_stub() : fs::u8path(request.stub),
                              !request.stub.empty(), entry);
}

// Writes stub with the added sections and a payload that write_payload
// streams, returning its size.
void linux_write_packed(const LinuxStub& stub, const std::vector<ElfAddedSection>& added, const fs::path& output_path,
                        const std::function<uint64_t(PayloadSink&)>& write_payload)
{
    // The payload's size is known only after it has streamed, so the layout is planned twice. The
    // first plan, with size 0, supplies the bytes before the payload; the second, with the real
    // size, supplies the tail and the header. This works only while before_payload does not depend
    // on the size, as the first plan's bytes are already written by then.
    ElfPackedLayout layout;
    std::string problem = elf_plan_packed(stub.bytes.data(), stub.bytes.size(), stub.image, added,
                                          LINUX_SECTION_PAYLOAD, 0, layout);
    if (!problem.empty())
        throw PackError("stub " + problem);
    PackOutput output = pack_output_create(output_path);
    try {
        pack_output_write(output, stub.bytes.data(), stub.bytes.size());
        pack_output_write(output, layout.before_payload.data(), layout.before_payload.size());
        LinuxSink sink(output);
        uint64_t size = write_payload(sink);
        problem = elf_plan_packed(stub.bytes.data(), stub.bytes.size(), stub.image, added, LINUX_SECTION_PAYLOAD,
                                  size, layout);
        if (!problem.empty())
            throw PackError("stub " + problem);
        pack_output_write(output, layout.tail.data(), layout.tail.size());
        // The stub's own header went out with its bytes, and the final one now replaces it at
        // offset 0. This comes after the tail because the seek moves the write position away from
        // the end.
        pack_output_seek(output, 0);
        pack_output_write(output, layout.header.data(), layout.header.size());
        pack_output_commit(output);
    } catch (...) {
        pack_output_discard(output);
        throw;
    }
}

// What the Windows launcher alone has.
void linux_refuse_windows_options(const BuildRequest& request)
{
    // Every refused option is collected before the throw, so one error names them all: windowed
    // together with an icon gives "--windowed, --icon".
    const PackIdentityOptions& o = request.identity;
    std::vector<std::string> given;
    if (request.windowed)
        given.push_back("--windowed");
    if (!o.icon.empty())
        given.push_back("--icon");
    if (!o.version_info.empty() || !o.version_fields.empty())
        given.push_back("the version record");
    if (!o.manifest.empty() || !o.uac.empty() || o.dpi_aware)
        given.push_back("the manifest");
    if (request.strip_debug)
        given.push_back("--strip-debug");
    if (given.empty())
        return;
    std::string text;
    for (const std::string& item : given)
        text += (text.empty() ? "" : ", ") + item;
    throw PackError("the entry is a Linux ELF image, and these are the Windows launcher's alone: " + text);
}

void linux_check_entry(const BuildRequest& request, const std::string& entry, bool program)
{
    std::vector<uint8_t> bytes = linux_read_file(fs::u8path(entry), program ? "the program" : "the application");
    ElfImage image;
    std::string problem = elf_read(bytes.data(), bytes.size(), image);
    if (problem.empty() && program && !elf_is_program(image))
        problem = "is a shared object, not a program (pack it with --app, exporting run_code)";
    if (problem.empty() && !program && elf_is_program(image))
        problem = "is a program, not a shared object (pack it with --exe)";
    if (problem.empty() && !program) {
        bool found = false;
        for (const std::string& name : image.exports)
            found |= name == "run_code";
        if (!found)
            problem = "exports no run_code function (see molber/app_linux.h)";
    }
    if (problem.empty())
        return;
    std::string text = (program ? "program '" : "app '") + entry + "' " + problem;
    // With --no-check-app any problem found above, even an image that elf_read rejects, becomes a
    // warning and the build goes on.
    if (request.check_app)
        throw PackError(text + " (--no-check-app packs it anyway)");
    fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(text).c_str());
}

}  // namespace

// A named stub or an entry that cannot be opened counts as no ELF image, so either gives false as
// well.
bool linux_build_wanted(const BuildRequest& request)
{
    // A Windows launcher named as the stub keeps the Windows build, whose
    // checks refuse an ELF entry (or, with --no-check-app, pack it as asked).
    if (!request.stub.empty() && !linux_file_is_elf(fs::u8path(request.stub)))
        return false;
    return linux_file_is_elf(fs::u8path(linux_entry_source(request)));
}

fs::path linux_default_stub()
{
    // A packer in /opt/m/bin gives /opt/m/bin/../lib/molber/molber-launcher-linux, which
    // lexically_normal shortens to /opt/m/lib/molber/molber-launcher-linux without asking the
    // disk.
    return (pack_self_path().parent_path() / ".." / "lib" / "molber" / "molber-launcher-linux").lexically_normal();
}

void linux_build_run(const BuildRequest& request)
{
    auto start = std::chrono::steady_clock::now();
    const PackRunOptions& run = request.run;
    bool program = run.program;
    std::string entry = linux_entry_source(request);
    // The name rules are a setting kept outside the request, so it must be made before any source
    // is collected below.
    pack_set_name_target(PackNameTarget::for_linux);
    linux_refuse_windows_options(request);
    pack_check_output_place(fs::u8path(request.output));
    LinuxStub stub = linux_read_stub(request, entry);
    linux_check_entry(request, entry, program);

    // The records a Windows image keeps as resources, as sections; a
    // template's levels may be given with the slashes of Linux.
    PackRunSettings settings;
    if (program)
        settings.entry = pack_entry_record(run.args);
    settings.env = pack_env_record(run.env);
    // The change is made in a copy, so run keeps what the user gave. "{CACHE_DIR}/a" goes in as
    // "{CACHE_DIR}\a"; linux_read_stored_run turns the separators back.
    PackRunOptions directory = run;
    std::replace(directory.run_dir.begin(), directory.run_dir.end(), '/', '\\');
    std::vector<std::string> warnings;
    pack_directory_records(directory, std::u16string(), request.output, settings, warnings);
    for (const std::string& warning : warnings)
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());
    // An empty setting gets no section, and the reading side takes a missing section as a setting
    // that was not given.
    std::vector<ElfAddedSection> added;
    if (!settings.entry.empty())
        added.push_back({LINUX_SECTION_ENTRY, settings.entry});
    if (!settings.run_dir.empty())
        added.push_back({LINUX_SECTION_RUN_DIR, settings.run_dir});
    // This replaces whatever pack_directory_records left in settings.cache, hence the clear before
    // the append. Without a given cache name the output's file name serves: "out/tool" gives
    // "tool".
    if (run.cached && !run.run_dir_given) {
        // A Linux user's cache folders are lower case: {CACHE_DIR}/molber/<name>.
        std::u16string name;
        pack_utf8_to_utf16(run.cache_name_given ? run.cache_name : pack_host_name(fs::u8path(request.output).filename()),
                           name);
        std::vector<std::u16string> place{u"{CACHE_DIR}\\molber\\" + pack_cache_folder_name(name)};
        settings.cache.clear();
        text_list_append(place, settings.cache);
    }
    if (!settings.cache.empty())
        added.push_back({LINUX_SECTION_CACHE, settings.cache});
    if (!settings.env.empty())
        added.push_back({LINUX_SECTION_ENV, settings.env});

    std::vector<PackSource> sources;
    // The entry goes in first because linux_resolve_deps reads source 0 whatever its name, and
    // later sources only when they are named like shared objects.
    if (program)
        pack_add_program(sources, run.exe, pack_file_info(fs::u8path(run.exe.source), run.exe.source).id);
    else
        pack_add_app(sources, run.library);
    for (const std::string& list : request.lists)
        pack_add_list(sources, list);
    for (const PackSpec& spec : request.adds)
        pack_add_argument(sources, spec);
    // Runs after the lists and additions, so a library they put at the root is not searched for
    // again. Each item reads like libz.so.1' from '/lib/libz.so.1, and the quotes around %s
    // complete both names.
    for (const std::string& added_dep : linux_resolve_deps(sources, request.deps))
        if (!request.quiet)
            fprintf(stderr, "molber-pack: packing '%s', which the entry needs\n", pack_printable(added_dep).c_str());
    pack_order_sources(sources);

    // Gathered after the dependencies are resolved, so that the shared objects found are covered
    // too: an output that would replace an input is refused before anything is written.
    std::vector<PackInputFile> inputs{{request.stub.empty() ? linux_default_stub() : fs::u8path(request.stub),
                                       "the launcher stub"}};
    for (const std::string& list : request.lists)
        inputs.push_back({fs::u8path(list), "a list of files"});
    for (size_t i = 0; i < sources.size(); i++)
        inputs.push_back({sources[i].path, i > 0 ? "a file to pack" : program ? "the program" : "the application library"});
    pack_refuse_output_over(fs::u8path(request.output), inputs);

    PayloadProgress last;
    linux_write_packed(stub, added, fs::u8path(request.output), [&](PayloadSink& sink) {
        return payload_write_sources(sink, sources, request.payload, [&](const PayloadProgress& p) { last = p; });
    });
    // Printed even when quiet is set, which silences only the dependency lines and the summary.
    for (const std::string& warning : pack_take_warnings())
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());
    if (!request.quiet) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fprintf(stderr, "molber-pack: %s: %llu %s, %llu bytes, packed into %llu bytes for Linux in %.1f s\n",
                request.output.c_str(), (unsigned long long)last.entries, last.entries == 1 ? "entry" : "entries",
                (unsigned long long)last.bytes_read, (unsigned long long)last.bytes_written, seconds);
    }
}

// Tests only the stub, while the message also says that the entry is no ELF image, so the caller
// must have established that first.
void linux_refuse_stub(const BuildRequest& request)
{
    if (!request.stub.empty() && linux_file_is_elf(fs::u8path(request.stub)))
        throw PackError("stub '" + request.stub + "' is the Linux launcher, while the entry '" +
                        linux_entry_source(request) +
                        "' is no Linux ELF image: name a Windows launcher with --stub, or leave --stub out");
}

bool linux_is_elf_file(const fs::path& path)
{
    return linux_file_is_elf(path);
}

// The payload is copied as it stands, and the size that payload_copy_packed returns feeds the
// second layout plan. entry_record must be encoded already; when it is empty no entry section is
// written, which linux_info shows as an application library.
bool linux_attach(const fs::path& stub_path, PackInput& payload, const fs::path& output,
                  const std::vector<uint8_t>& entry_record)
{
    if (!linux_file_is_elf(stub_path))
        return false;
    LinuxStub stub = linux_read_stub_at(stub_path, true, "the payload");
    std::vector<ElfAddedSection> added;
    if (!entry_record.empty())
        added.push_back({LINUX_SECTION_ENTRY, entry_record});
    linux_write_packed(stub, added, output, [&](PayloadSink& sink) { return payload_copy_packed(sink, payload); });
    return true;
}
