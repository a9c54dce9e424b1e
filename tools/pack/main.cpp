// molber-pack: packs an application library and its files into a copy of
// the launcher stub, as the stub's last section, and lists, verifies and
// extracts packed executables.
#include "tools/pack/pack_app_check.h"
#include "tools/pack/pack_deps.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/pack_exe.h"
#include "tools/pack/pack_extract.h"
#include "tools/pack/pack_host.h"
#include "tools/pack/pack_identity.h"
#include "tools/pack/pack_names.h"
#include "tools/pack/pack_output_guard.h"
#include "tools/pack/pack_sources.h"
#include "tools/pack/pack_usage.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#ifndef MOLBER_VERSION
// Must be a string literal, as --version joins it to the program's name at compile time.
#define MOLBER_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace {

using PackClock = std::chrono::steady_clock;

// Prints one error line and returns the exit status 2, which usage errors and failed runs share.
int pack_fail(const std::string& message)
{
    fprintf(stderr, "molber-pack: error: %s\n", pack_printable(message).c_str());
    return 2;
}

// With --windowed the stub must be the windowed launcher, named or not: a
// console stub would open a console beside the application.
fs::path pack_stub_path(const std::string& given, bool windowed)
{
    fs::path stub = given.empty() ? pack_default_stub(windowed) : fs::u8path(given);
    std::error_code error;
    if (!fs::exists(stub, error))
        throw PackError("the launcher stub '" + pack_shown(stub) + "' is missing" +
                        (given.empty() ? " (it is looked for beside the packer; name one with --stub FILE)"
                                       : " (--stub names it)"));
    std::string kind;
    // The kind is read only with --windowed, and the assignment inside the condition keeps it for
    // the message. Without the flag a stub of either kind is accepted.
    if (windowed && (kind = pack_launcher_kind(stub)) != "windowed")
        throw PackError("stub '" + pack_shown(stub) + "' is not the windowed launcher (" + kind + ")");
    return stub;
}

std::string pack_entries_text(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// What build takes besides the files and the compression options.
struct PackBuildChecks {
    // Handed to pack_check_app; --no-check-app turns it off.
    bool check_app = true;
    PackDepsOptions deps;
};

// One decimal, and only two units: 1536 gives "1.5 KiB", 1048576 gives "1.0 MiB", and 5 GiB is
// shown as "5120.0 MiB".
std::string pack_bytes_text(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024 * 1024)
        snprintf(text, sizeof text, "%.1f KiB", (double)bytes / 1024.0);
    else
        snprintf(text, sizeof text, "%.1f MiB", (double)bytes / (1024.0 * 1024.0));
    return text;
}

// The packed size as a percentage of the size read, so smaller is better: 25 of 100 bytes give
// 25.0. Nothing read gives 0 instead of a division by zero.
double pack_ratio(uint64_t packed, uint64_t read)
{
    return read == 0 ? 0.0 : 100.0 * (double)packed / (double)read;
}

// The bar on a terminal: redrawn in place at most ten times a second.
struct PackProgressBar {
    // Set when the bar is constructed, drawn or not; pack_run_build also takes the seconds of its
    // summary from it.
    PackClock::time_point start = PackClock::now();
    PackClock::time_point last{};
    // Lets the first report draw at once, and lets clear leave the terminal alone when nothing was
    // drawn.
    bool drawn = false;

    void draw(const PayloadProgress& p)
    {
        PackClock::time_point now = PackClock::now();
        if (drawn && now - last < std::chrono::milliseconds(100))
            return;
        last = now;
        drawn = true;
        // The compressor's own count: what was read may be far ahead of it.
        double done = p.bytes_total == 0 ? 1.0 : std::min(1.0, (double)p.bytes_compressed / (double)p.bytes_total);
        // At half done, 15 of the 30 cells are filled. The cap of done at 1.0 matters here: with
        // more than 30 cells, 30 - filled would turn negative and become a huge string length.
        int filled = (int)(done * 30);
        double elapsed = std::chrono::duration<double>(now - start).count();
        // Assumes that the rest runs at the average speed so far: 10 s for a quarter gives 10 /
        // 0.25 - 10 = 30 s left. In the first half second the figure would jump about, so a
        // question mark stands in.
        std::string left = done > 0.0 && elapsed > 0.5 ? std::to_string((int)(elapsed / done - elapsed)) + " s" : "?";
        // The carriage return goes back to the start of the line, and the escape at the end erases
        // what a longer previous text left there.
        fprintf(stderr, "\r[%s%s] %3d%% %s / %s, ratio %.1f%%, %s left\033[K", std::string(filled, '#').c_str(),
                std::string(30 - filled, '.').c_str(), (int)(done * 100),
                pack_bytes_text(std::min(p.bytes_compressed, p.bytes_total)).c_str(),
                pack_bytes_text(p.bytes_total).c_str(), pack_ratio(p.bytes_written, p.bytes_compressed), left.c_str());
        // The line has no newline, so a buffered stream might otherwise hold it back.
        fflush(stderr);
    }

    void clear()
    {
        if (drawn)
            fprintf(stderr, "\r\033[K");
    }
};

// The identity options of build: files, version fields, manifest switches.
struct PackIdentityCli {
    PackIdentityOptions options;
    // fields and given run parallel to pack_version_keys: index i is the same key in all three.
    std::string fields[8];
    CLI::Option* given[8] = {};
    // Kept to ask after the parse whether --run-dir was given at all, which the text alone would
    // not tell from a default.
    CLI::Option* run_dir = nullptr;
};

// Registers options that write into cli by reference during the parse. The struct must therefore
// stay alive and in place until parsing is over and pack_identity_given has read it.
void pack_identity_cli(CLI::App* build, PackIdentityCli& cli)
{
    PackIdentityOptions& o = cli.options;
    build->add_option("--icon", o.icon, "An .ico file: the executable's icon (default: the app's own, if any).");
    build->add_option("--version-info", o.version_info, "A file of key = value lines for the version record.");
    // The count of 8 is tied to the arrays in PackIdentityCli and to pack_version_keys; a new key
    // needs all of them changed together.
    for (int i = 0; i < 8; i++)
        cli.given[i] = build->add_option(std::string("--") + pack_version_keys[i], cli.fields[i],
                                         std::string("The version record's ") + pack_version_keys[i] + ".");
    build->add_option("--manifest", o.manifest, "An application manifest that replaces the stub's.");
    build->add_option("--uac", o.uac, "The execution level: asInvoker, highestAvailable or requireAdministrator.");
    build->add_flag("--dpi-aware", o.dpi_aware, "Declares per-monitor DPI awareness in the manifest.");
    cli.run_dir = build->add_option("--run-dir", o.run_dir, "The run directory's template (default: "
                                                            "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}); with "
                                                            "--cache, the folder of the cache's directories.");
    build->add_flag("--cache", o.cache, "Unpacks once into {CACHE_DIR}\\Molber\\<name>\\<key> and checks that "
                                        "directory before every run.");
}

// To be called once, after the parse: each call appends to version_fields, so a second one would
// list the fields twice.
PackIdentityOptions pack_identity_given(PackIdentityCli& cli)
{
    for (int i = 0; i < 8; i++) {
        // Goes by the option's count and not by the text, so a field given as empty is passed on,
        // while one not given is left out.
        if (cli.given[i]->count() > 0)
            cli.options.version_fields.emplace_back(pack_version_keys[i], cli.fields[i]);
    }
    cli.options.run_dir_given = cli.run_dir->count() > 0;
    return cli.options;
}

// Collects the sources, checks them against the output, then builds. The application goes in first
// and is treated as sources[0] further down. Any failure leaves as an exception, which pack_main
// turns into the error line and exit status.
void pack_run_build(const std::string& app, const std::vector<std::string>& adds, const std::vector<std::string>& lists,
                    const std::string& stub, bool windowed, const PayloadOptions& options, const std::string& output,
                    bool quiet, const PackBuildChecks& checks, const PackIdentityOptions& identity_options)
{
    fs::path stub_path = pack_stub_path(stub, windowed);
    std::vector<PackSource> sources;
    pack_add_app(sources, app);
    pack_check_app(app, checks.check_app);
    for (const std::string& list : lists)
        pack_add_list(sources, list);
    for (const std::string& argument : adds)
        pack_add_argument(sources, argument);
    // Runs after every list and argument has been added, so it sees all that was named. With quiet
    // the resolving still happens; only the message is dropped.
    for (const std::string& added : pack_resolve_deps(sources, checks.deps))
        if (!quiet)
            fprintf(stderr, "molber-pack: packing '%s', which the DLLs need\n", pack_printable(added).c_str());
    pack_order_sources(sources);
    std::vector<PackInputFile> inputs{{stub_path, "the launcher stub"}};
    for (const std::string& list : lists)
        inputs.push_back({fs::u8path(list), "a list of files"});
    // The first source is named as the application library, so pack_order_sources has to leave it
    // in front.
    for (size_t i = 0; i < sources.size(); i++)
        inputs.push_back({sources[i].path, i == 0 ? "the application library" : "a file to pack"});
    for (const std::string* file : {&identity_options.icon, &identity_options.version_info, &identity_options.manifest})
        if (!file->empty())
            inputs.push_back({fs::u8path(*file), "an identity file"});
    // Comes after the dependencies are resolved, so DLLs found in the --deps-from folders are
    // compared with the output too, and before the build, which would replace it.
    pack_refuse_output_over(fs::u8path(output), inputs);
    PackIdentity identity = pack_identity_prepare(identity_options, fs::u8path(app), fs::u8path(output));
    // Warnings are printed even with quiet, which silences only progress, summary and the notes on
    // added DLLs.
    for (const std::string& warning : identity.warnings)
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());

    // The bar relies on carriage returns and escapes, which would only clutter a log file or a
    // pipe.
    bool bar = !quiet && pack_stderr_is_terminal();
    // The sources are measured only when a bar will be drawn.
    if (bar)
        pack_measure_sources(sources);
    PackProgressBar progress;
    PayloadProgress last;
    PayloadProgressFn report = [&](const PayloadProgress& p) {
        // Keeps the latest report whether or not there is a bar, because the summary takes its
        // counts from it after the build.
        last = p;
        if (bar)
            progress.draw(p);
    };
    try {
        pack_exe_build(stub_path, sources, options, fs::u8path(output), report, &identity);
    } catch (...) {
        // Erases the bar before the exception goes on, so the error line does not start in the
        // middle of it.
        if (bar)
            progress.clear();
        throw;
    }
    if (bar)
        progress.clear();
    for (const std::string& warning : pack_take_warnings())
        fprintf(stderr, "molber-pack: warning: %s\n", pack_printable(warning).c_str());
    if (!quiet) {
        // Counts from the construction of progress, so resolving dependencies and measuring the
        // sources are not in the time.
        double seconds = std::chrono::duration<double>(PackClock::now() - progress.start).count();
        fprintf(stderr, "molber-pack: %s: %s, %llu bytes, packed into %llu bytes (%.1f%%) in %.1f s\n",
                output.c_str(), pack_entries_text(last.entries).c_str(), (unsigned long long)last.bytes_read,
                (unsigned long long)last.bytes_written, pack_ratio(last.bytes_written, last.bytes_read), seconds);
    }
}

void pack_run_attach(const std::string& stub, bool windowed, const std::string& payload, const std::string& output)
{
    fs::path stub_path = pack_stub_path(stub, windowed);
    // The output may be neither the stub nor the payload, since both are still to be read when the
    // work starts.
    pack_refuse_output_over(fs::u8path(output),
                            {{stub_path, "the launcher stub"}, {fs::u8path(payload), "the payload"}});
    pack_exe_attach(stub_path, fs::u8path(payload), fs::u8path(output));
}

// Declares the options, parses, then runs the one subcommand chosen. The options write into the
// locals here by reference, so these must outlive the parse. Subcommands share some of them, such
// as stub, output and exe, which works because only one subcommand runs.
int pack_main(int argc, char** argv)
{
    CLI::App cli{"Packs an application into a copy of the launcher stub, and reads packed executables.",
                 "molber-pack"};
    // Exactly one subcommand is demanded, and the last branch of the dispatch below relies on it.
    cli.require_subcommand(1);
    cli.footer("'molber-pack help SUBCOMMAND' (or SUBCOMMAND --help) shows a subcommand's options.");
    // Paths like /tmp/x are arguments, not Windows-style options.
    cli.allow_windows_style_options(false);
    cli.set_version_flag("--version", "molber-pack " MOLBER_VERSION);

    std::string app;
    std::vector<std::string> adds;
    std::vector<std::string> lists;
    std::string stub;
    std::string output;
    std::string payload;
    std::string exe;
    std::string dir;
    bool no_checksum = false;
    bool quiet = false;
    bool force = false;
    bool windowed = false;
    PayloadOptions options;
    // Set before the option is declared, so that the help shows 0 as the default; after the parse
    // it is replaced by the number of cores.
    options.threads = 0;
    PackBuildChecks checks;
    std::vector<std::string> deps_from;

    CLI::App* build = cli.add_subcommand("build", "Packs the application library and the files added.");
    build->add_option("--app", app, "The application library (entry 1, named by its file name).")->required();
    // One value for each --add, gathered over repeats: "--add a --add b=c" gives the two items a
    // and b=c. Without expected(1) a list option would also swallow the arguments that follow it.
    // The other repeatable options work the same way.
    build->add_option("--add", adds, "SRC[=DEST]: a file as DEST, or the files below a directory under DEST.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--from-list", lists, "A file of SRC[=DEST] lines (# comments, blank lines skipped).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    build->add_option("--level", options.level, "The zstd compression level, 1 to 22.")
        ->capture_default_str()
        ->check(CLI::Range(1, 22));
    build->add_flag("--windowed", windowed, "The windowed launcher, for GUI applications (no console).");
    build->add_option("--threads", options.threads, "Compression threads; 0 (the default) means every core.")
        ->capture_default_str()
        ->check(CLI::Range(0, 256));
    build->add_flag("--long", options.long_distance, "Long-distance matching (within a 2^27 window).");
    build->add_flag("--no-checksum", no_checksum, "Leave the content checksum out of the frame.");
    build->add_flag("-q,--quiet", quiet, "No progress and no summary.");
    bool no_check_app = false;
    build->add_flag("--no-check-app", no_check_app,
                    "Pack an application library that fails the checks (PE32+ x86-64 DLL, run_code exported, "
                    "a name with an extension), with a warning.");
    build->add_option("--deps-from", deps_from,
                      "A folder to take the DLLs from that the packed DLLs import and that are not packed "
                      "(repeatable; searched in order).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Fills checks.deps directly, while the --deps-from folders wait as text in deps_from until
    // they are turned into paths after the parse.
    build->add_option("--allow-missing", checks.deps.allow_missing,
                      "A DLL that may be imported without being packed (the target system provides it; "
                      "repeatable).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("-o,--output", output, "The packed executable to write.")->required();
    PackIdentityCli identity_cli;
    pack_identity_cli(build, identity_cli);

    CLI::App* attach = cli.add_subcommand("attach", "Attaches a ready-made payload byte for byte.");
    attach->add_option("--payload", payload, "The payload file.")->required();
    attach->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    attach->add_flag("--windowed", windowed, "The windowed launcher, for GUI applications (no console).");
    attach->add_option("-o,--output", output, "The packed executable to write.")->required();

    CLI::App* list = cli.add_subcommand("list", "Lists the entries of a packed executable with their sizes.");
    list->add_option("EXE", exe, "The packed executable.")->required();
    CLI::App* info = cli.add_subcommand("info", "Shows the icon, version record, manifest and run directory.");
    info->add_option("EXE", exe, "The packed executable.")->required();
    CLI::App* verify = cli.add_subcommand("verify", "Decodes the whole payload and checks its format.");
    verify->add_option("EXE", exe, "The packed executable.")->required();
    CLI::App* extract = cli.add_subcommand("extract", "Writes the entries of a packed executable below DIR.");
    extract->add_option("EXE", exe, "The packed executable.")->required();
    extract->add_option("DIR", dir, "The folder to write into (created when missing).")->required();
    extract->add_flag("--force", force, "Overwrite existing files.");

    // Runs on the raw arguments before the real parse. A result of 0 or more is the exit status
    // and ends the run; a negative one lets it go on.
    int usage = pack_usage_check(cli, argc, argv);
    if (usage >= 0)
        return usage;
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0, and its own exit
        // prints their text. Real errors get the packer's error line and status 2 instead of the
        // library's codes.
        if (e.get_exit_code() == 0)
            return cli.exit(e);
        return pack_fail(std::string(e.what()) + pack_usage_hint(cli));
    }
    checks.check_app = !no_check_app;
    for (const std::string& folder : deps_from)
        checks.deps.deps_from.push_back(fs::u8path(folder));
    options.checksum = !no_checksum;
    // Resolved here, so pack_run_build gets an actual thread count and not the 0 that stands for
    // every core.
    if (options.threads == 0)
        options.threads = (int)pack_core_count();

    try {
        // Exactly one of the subcommands was parsed, so the final else can only be extract.
        if (build->parsed())
            pack_run_build(app, adds, lists, stub, windowed, options, output, quiet, checks,
                           pack_identity_given(identity_cli));
        else if (attach->parsed())
            pack_run_attach(stub, windowed, payload, output);
        else if (list->parsed())
            pack_list(fs::u8path(exe));
        else if (info->parsed())
            pack_info(fs::u8path(exe));
        else if (verify->parsed())
            pack_verify(fs::u8path(exe));
        else
            pack_extract(fs::u8path(exe), fs::u8path(dir), force);
    } catch (const std::exception& e) {
        return pack_fail(e.what());
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide command line, as UTF-8 for the parser and the paths.
int wmain(int argc, wchar_t** argv)
{
    pack_host_init();
    std::vector<std::string> utf8;
    for (int i = 0; i < argc; i++) {
        std::u16string unit_text;
        // wchar_t is one UTF-16 unit on Windows, so copying unit by unit keeps surrogate pairs
        // together for the conversion.
        for (const wchar_t* p = argv[i]; *p != 0; p++)
            unit_text += (char16_t)*p;
        utf8.push_back(pack_utf16_to_utf8(unit_text));
    }
    // The pointers are taken only once utf8 is complete: a push_back that grows the vector moves
    // its strings, and pointers to their characters would dangle.
    std::vector<char*> pointers;
    for (std::string& arg : utf8)
        pointers.push_back(&arg[0]);
    // Ends the array with a null like a real argv; argc does not count it.
    pointers.push_back(nullptr);
    return pack_main(argc, pointers.data());
}
#else
int main(int argc, char** argv)
{
    pack_host_init();
    // The arguments go on unconverted, and their bytes are taken as UTF-8 from here.
    return pack_main(argc, argv);
}
#endif
