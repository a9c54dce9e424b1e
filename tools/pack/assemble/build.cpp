// A build from start to end, as the command line asks for it.
#include "tools/pack/assemble/build.h"

#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/assemble/app_check.h"
#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/exe.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/program.h"
#include "tools/pack/assemble/request.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/assemble/sources.h"
#include "tools/pack/elf/linux_build.h"
#include "tools/pack/host/host.h"
#include "tools/pack/host/output_guard.h"

#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using PackClock = std::chrono::steady_clock;

std::string pack_entries_text(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// The unit changes at exactly 1 MiB: 1536 bytes give "1.5 KiB" and 1048576 give "1.0 MiB".
std::string pack_bytes_text(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024 * 1024)
        snprintf(text, sizeof text, "%.1f KiB", (double)bytes / 1024.0);
    else
        snprintf(text, sizeof text, "%.1f MiB", (double)bytes / (1024.0 * 1024.0));
    return text;
}

// A percentage, 25.0 for 1 byte packed from 4; nothing read gives 0.0 instead of a division by
// zero.
double pack_ratio(uint64_t packed, uint64_t read)
{
    return read == 0 ? 0.0 : 100.0 * (double)packed / (double)read;
}

// The bar on a terminal: redrawn in place at most ten times a second.
struct PackProgressBar {
    // Set when the bar object is created. build_run also takes its total time from here, so the
    // object is needed even when no bar is drawn.
    PackClock::time_point start = PackClock::now();
    PackClock::time_point last{};
    bool drawn = false;

    void draw(const PayloadProgress& p)
    {
        PackClock::time_point now = PackClock::now();
        // The first call draws at once; later ones within 100 ms of the last drawing are dropped,
        // so the final state may never appear.
        if (drawn && now - last < std::chrono::milliseconds(100))
            return;
        last = now;
        drawn = true;
        // The compressor's own count: what was read may be far ahead of it.
        double done = p.bytes_total == 0 ? 1.0 : std::min(1.0, (double)p.bytes_compressed / (double)p.bytes_total);
        // done is capped at 1.0, which keeps filled between 0 and 30. Above 30, the count of dots
        // below would go negative and turn into a huge string length.
        int filled = (int)(done * 30);
        double elapsed = std::chrono::duration<double>(now - start).count();
        // Assumes the speed so far continues: 10 s spent at a quarter done makes 40 s in all, so
        // 30 s are left. Shows "?" at zero progress and during the first half second.
        std::string left = done > 0.0 && elapsed > 0.5 ? std::to_string((int)(elapsed / done - elapsed)) + " s" : "?";
        // The ratio of the bytes compressed so far: what was written is
        // behind them by the jobs still in the workers.
        double ratio = payload_progress_ratio(p);
        char ratio_text[32] = "-";
        if (ratio >= 0.0)
            snprintf(ratio_text, sizeof ratio_text, "%.1f%%", ratio);
        // The carriage return goes back to the start of the line, and the closing escape sequence
        // erases what a longer earlier drawing left behind. No newline is written, so the next
        // drawing lands on the same line.
        fprintf(stderr, "\r[%s%s] %3d%% %s / %s, ratio %s, %s left\033[K", std::string(filled, '#').c_str(),
                std::string(30 - filled, '.').c_str(), (int)(done * 100),
                pack_bytes_text(std::min(p.bytes_compressed, p.bytes_total)).c_str(),
                pack_bytes_text(p.bytes_total).c_str(), ratio_text, left.c_str());
        fflush(stderr);
    }

    // Prints nothing when no bar was drawn, so no escape codes reach stderr without need.
    void clear()
    {
        if (drawn)
            fprintf(stderr, "\r\033[K");
    }
};

// With --windowed the stub must be the windowed launcher, named or not: a
// console stub would open a console beside the application.
}  // namespace

fs::path build_stub_path(const std::string& given, bool windowed)
{
    fs::path stub = given.empty() ? pack_default_stub(windowed) : fs::u8path(given);
    std::error_code error;
    // With the error_code overload a failed query counts as missing and ends in the PackError
    // below, not in a filesystem_error.
    if (!fs::exists(stub, error))
        throw PackError("the launcher stub '" + pack_shown(stub) + "' is missing" +
                        (given.empty() ? " (it is looked for beside the packer; name one with --stub FILE)"
                                       : " (--stub names it)"));
    std::string kind;
    // kind is assigned inside the condition, and only when windowed is set. A stub for a console
    // build is therefore not inspected here.
    if (windowed && (kind = pack_launcher_kind(stub)) != "windowed")
        throw PackError("stub '" + pack_shown(stub) + "' is not the windowed launcher (" + kind + ")");
    return stub;
}


namespace {

// A program's stub follows its subsystem; one named that contradicts it is
// used, with a warning.
fs::path build_program_stub(const BuildRequest& request, const PackProgram& program)
{
    // The program's own subsystem decides only when no stub was named. With a named stub, only
    // --windowed makes a mismatch an error; otherwise the warnings below report it.
    bool windowed = request.windowed || (request.stub.empty() && program.windowed);
    fs::path stub = build_stub_path(request.stub, windowed);
    // When windowed is set, build_stub_path has already confirmed the kind, so the stub is not
    // inspected a second time.
    bool stub_windowed = windowed || pack_launcher_kind(stub) == "windowed";
    if (stub_windowed && !program.windowed)
        fprintf(stderr, "molber-pack: warning: %s\n",
                pack_printable("program '" + program.spec.source + "' is a console program and the stub '" +
                               pack_shown(stub) + "' the windowed launcher: it opens no console for it").c_str());
    if (!stub_windowed && program.windowed)
        fprintf(stderr, "molber-pack: warning: %s\n",
                pack_printable("program '" + program.spec.source + "' is a GUI program and the stub '" + pack_shown(stub) +
                               "' the console launcher: a console opens beside it").c_str());
    return stub;
}

}  // namespace

// Builds the executable in a fixed order: settings and stub, then the sources, then identity and
// resources, and last pack_exe_build. The checks that can refuse the request come before that
// call. Errors leave as exceptions.
void build_run(const BuildRequest& request)
{
    // The target follows the entry's format: an ELF entry is built for Linux.
    if (linux_build_wanted(request)) {
        linux_build_run(request);
        return;
    }
    linux_refuse_stub(request);
    const PackRunOptions& run = request.run;
    bool is_program = run.program;
    const std::string& output = request.output;
    const PackIdentityOptions& identity_options = request.identity;
    bool quiet = request.quiet;
    pack_check_output_place(fs::u8path(output));
    PackProgram program;
    PackRunSettings settings;
    settings.env = pack_env_record(run.env);
    if (is_program) {
        program = pack_program_prepare(run.exe, request.check_app);
        settings.entry = pack_entry_record(run.args);
    }
    const std::string& app = is_program ? run.exe.source : run.library;
    fs::path stub_path = is_program ? build_program_stub(request, program)
                                    : build_stub_path(request.stub, request.windowed);
    // The program or library is added first, then the lists, then the single arguments.
    std::vector<PackSource> sources;
    if (is_program) {
        pack_add_program(sources, run.exe, program.id);
    } else {
        pack_add_app(sources, app);
        pack_check_app(app, request.check_app);
    }
    for (const std::string& list : request.lists)
        pack_add_list(sources, list);
    for (const PackSpec& spec : request.adds)
        pack_add_argument(sources, spec);
    // A copy, because request is const and program_entry has to be set to match the kind of entry.
    PackDepsOptions deps = request.deps;
    deps.program_entry = is_program;
    // The call sits in the loop header, so dependencies are resolved in a quiet build too; only
    // the message depends on quiet.
    for (const std::string& added : pack_resolve_deps(sources, deps))
        if (!quiet)
            fprintf(stderr, "molber-pack: packing '%s', which the DLLs need\n", pack_printable(added).c_str());
    pack_order_sources(sources);
    // Set once the list is complete, so the option reaches each source, whichever step added it.
    for (PackSource& source : sources)
        source.strip_debug = request.strip_debug;
    std::vector<PackInputFile> inputs{{stub_path, "the launcher stub"}};
    for (const std::string& list : request.lists)
        inputs.push_back({fs::u8path(list), "a list of files"});
    // Index 0 is labelled as the program or the library, so pack_order_sources must leave the
    // entry in front.
    for (size_t i = 0; i < sources.size(); i++)
        inputs.push_back({sources[i].path, i > 0 ? "a file to pack" : is_program ? "the program" : "the application library"});
    for (const std::string* file : {&identity_options.icon, &identity_options.version_info, &identity_options.manifest})
        if (!file->empty())
            inputs.push_back({fs::u8path(*file), "an identity file"});
    // Has to come before pack_exe_build, which is given the output path, so that an output naming
    // one of the inputs is refused while that input is still intact.
    pack_refuse_output_over(fs::u8path(output), inputs);
    PackEntryResources app_resources;
    if (is_program) {
        app_resources = program.resources;
    } else {
        PackInputOwner file(fs::u8path(app));
        app_resources = pack_entry_resources(file.input);
    }
    PackIdentity identity = pack_identity_prepare(identity_options, app_resources, fs::u8path(app), fs::u8path(output));
    pack_directory_records(run, identity.product_name, output, settings, identity.warnings);
    // Printed only after pack_directory_records, which is handed the same list of warnings.
    for (const std::string& warning : identity.warnings)
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());

    // The sources are measured only when a bar will be drawn, since it needs a total to show
    // progress against.
    bool bar = !quiet && pack_stderr_is_terminal();
    if (bar)
        pack_measure_sources(sources);
    PackProgressBar progress;
    PayloadProgress last;
    PayloadProgressFn report = [&](const PayloadProgress& p) {
        // Kept even when no bar is drawn, because the summary at the end takes its counts from the
        // last report.
        last = p;
        if (bar)
            progress.draw(p);
    };
    try {
        pack_exe_build(stub_path, sources, request.payload, fs::u8path(output), report,
                       [&](std::vector<ResEntry>& tree) {
                           pack_identity_apply(identity, tree);
                           pack_run_settings_apply(settings, tree);
                       });
    } catch (...) {
        // Erases the bar before the exception leaves, so a message printed later starts on a clean
        // line. The bare throw passes on the original exception.
        if (bar)
            progress.clear();
        throw;
    }
    if (bar)
        progress.clear();
    for (const std::string& warning : pack_take_warnings())
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());
    if (!quiet) {
        double seconds = std::chrono::duration<double>(PackClock::now() - progress.start).count();
        // The entries as packed, as list counts them; what --strip-debug
        // left out is said apart.
        std::string stripped;
        // The comparison also guards the unsigned subtraction: 1000 bytes read and 900 packed
        // report 100 left out, and equal counts add no text.
        if (last.bytes_read > last.bytes_packed)
            stripped = " (--strip-debug left out " + std::to_string(last.bytes_read - last.bytes_packed) + " bytes)";
        // The ratio is taken from the bytes packed, not the bytes read, so stripped debug data
        // does not make compression look better: 225 written for 900 packed is 25.0%.
        fprintf(stderr, "molber-pack: %s: %s, %llu bytes%s, packed into %llu bytes (%.1f%%) in %.1f s\n",
                output.c_str(), pack_entries_text(last.entries).c_str(), (unsigned long long)last.bytes_packed,
                stripped.c_str(), (unsigned long long)last.bytes_written,
                pack_ratio(last.bytes_written, last.bytes_packed), seconds);
    }
}

