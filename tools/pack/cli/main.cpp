// molber-pack: packs an application library and its files into a copy of
// the launcher stub, as the stub's last section, and lists, verifies and
// extracts packed executables.
#include "image_config/resource_names.h"
#include "tools/pack/assemble/build.h"
#include "tools/pack/assemble/exe.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/request.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/cli/read_commands.h"
#include "tools/pack/cli/info.h"
#include "tools/pack/cli/usage.h"
#include "tools/pack/elf/linux_build.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/host/host.h"
#include "tools/pack/host/output_guard.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#ifndef MOLBER_VERSION
// Turns the command line into one build, attach, list, info, verify or extract. pack_main declares
// the options, which CLI11 binds to local variables, parses once, then moves what was given into a
// BuildRequest or PackRunOptions and calls the layer that does the work. The bound variables hold
// nothing of the command line until the parse is over, so the helpers that read them run after it.
// Errors come back as exceptions and end in pack_fail, with status 2; pack_each catches them per
// file instead. On Windows the arguments are converted to UTF-8 first, so that everything behind
// the entry point handles one encoding.
#define MOLBER_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace {

// Returns the status as well as printing, so that callers can write "return pack_fail(...)"; usage
// errors and failed commands thus share status 2.
int pack_fail(const std::string& message)
{
    fprintf(stderr, "molber-pack: error: %s\n", pack_printable(message).c_str());
    return 2;
}

// The identity options of build: files, version fields, manifest switches.
struct PackIdentityCli {
    PackIdentityOptions options;
    // Runs parallel to pack_version_keys and given: index i is the same key in all three. The
    // parser writes into these strings by reference, so the struct must stay where it is from the
    // declaration of the options until the parse.
    std::string fields[8];
    // Kept to ask for count() after the parse, which tells a field given as empty text from one
    // not given at all.
    CLI::Option* given[8] = {};
};

// The run options as the command line gives them, before they are parsed.
struct PackRunCli {
    // Still SRC[=DEST] text; pack_run_given splits it.
    std::string exe;
    std::vector<std::string> adds;
    // The option itself is kept, not only its value, because an empty value alone would not show
    // whether it was given.
    CLI::Option* run_dir = nullptr;
    CLI::Option* cache_name = nullptr;
};

// Binds the files and switches straight to cli.options, but the version fields to cli.fields, from
// where pack_identity_given takes only those that were given. cli must outlive the parse.
void pack_identity_cli(CLI::App* build, PackIdentityCli& cli)
{
    PackIdentityOptions& o = cli.options;
    build->add_option("--icon", o.icon, "An .ico file: the executable's icon (default: the app's own, if any).");
    build->add_option("--version-info", o.version_info, "A file of key = value lines for the version record.");
    for (int i = 0; i < 8; i++)
        cli.given[i] = build->add_option(std::string("--") + pack_version_keys[i], cli.fields[i],
                                         std::string("The version record's ") + pack_version_keys[i] + ".");
    build->add_option("--manifest", o.manifest, "An application manifest that replaces the stub's.");
    build->add_option("--uac", o.uac, "The execution level: asInvoker, highestAvailable or requireAdministrator.");
    build->add_flag("--dpi-aware", o.dpi_aware, "Declares per-monitor DPI awareness in the manifest.");
}

// Binds the run options directly to run, and keeps in cli the two options whose mere presence
// matters later. Both objects must outlive the parse.
void pack_run_cli(CLI::App* build, PackRunOptions& run, PackRunCli& cli)
{
    cli.run_dir = build->add_option("--run-dir", run.run_dir, "The run directory's template (default: "
                                                              "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}); with "
                                                              "--cache, the folder of the cache's directories.");
    CLI::Option* cache = build->add_flag(
        "--cache", run.cached,
        "Unpacks once into {CACHE_DIR}\\Molber\\<name>\\<key> and checks that directory before every run; <name> "
        "is '<product name> (<output's name>)', or the output's name. Takes the asInvoker level only.");
    // needs(cache) makes --cache-name without --cache a parse error, so no later code meets a
    // cache name for an uncached run.
    cli.cache_name = build->add_option("--cache-name", run.cache_name,
                                       "The cache's folder <name>, on purpose: the versions of one product share it "
                                       "and the older is removed. With --run-dir, the folder below it.")
                         ->needs(cache);
    // One value per occurrence, all of them kept in order: --env A=1 --env B=2 gives two settings.
    // Without allow_extra_args(false) the vector could also take the words that follow a value.
    build->add_option("--env", run.env,
                      "NAME=VALUE: a variable of the application's environment, set before it starts, for either "
                      "kind of entry (repeatable); {RUN_DIR} in VALUE stands for the run directory's full path.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
}

// The run options parsed once: SRC[=DEST] split, the entry's kind known.
void pack_run_given(const PackRunCli& cli, BuildRequest& request)
{
    PackRunOptions& run = request.run;
    // For build a non-empty --exe decides the entry's kind; pack_main has refused the case of
    // neither --exe nor --app before this call.
    run.program = !cli.exe.empty();
    run.exe = pack_parse_spec(cli.exe);
    run.run_dir_given = cli.run_dir->count() > 0;
    run.cache_name_given = cli.cache_name->count() > 0;
    // Appended in command-line order, one parsed spec for each --add.
    for (const std::string& add : cli.adds)
        request.adds.push_back(pack_parse_spec(add));
}

// Appends the given fields to cli.options and returns a copy of it. Call it once, after the parse:
// a second call would append the same fields again. A field given as empty text is passed on, one
// not given is left out.
PackIdentityOptions pack_identity_given(PackIdentityCli& cli)
{
    for (int i = 0; i < 8; i++) {
        if (cli.given[i]->count() > 0)
            cli.options.version_fields.emplace_back(pack_version_keys[i], cli.fields[i]);
    }
    return cli.options;
}

// A payload moved by extract --payload brings no entry configuration: a
// program's one is given again (--exe NAME, --arg), and checked against
// the payload's first entry, so that no attach writes an executable whose
// launcher would take a program for the application library, or the other
// way round.
void pack_run_attach(const std::string& stub, bool windowed, const std::string& payload, const std::string& output,
                     bool check, const PackRunOptions& run)
{
    // The output's place and its clash with the inputs are checked before the payload is read, so
    // a wrong path fails before the long scan.
    pack_check_output_place(fs::u8path(output));
    fs::path stub_path = build_stub_path(stub, windowed);
    // A Linux stub takes a payload of Linux names.
    bool linux_stub = linux_is_elf_file(stub_path);
    // Must come before pack_check_payload, which runs the name rules over every entry.
    if (linux_stub)
        pack_set_name_target(PackNameTarget::for_linux);
    // Both files are still to be read when the output is written, so it must be neither of them.
    pack_refuse_output_over(fs::u8path(output),
                            {{stub_path, "the launcher stub"}, {fs::u8path(payload), "the payload"}});
    // The entry record stays empty unless --exe was given; the Linux and the PE branch below both
    // take it from here.
    PackRunSettings settings;
    if (run.program)
        settings.entry = pack_entry_record(run.args);
    // Checked as verify checks a payload, through the descriptor it is
    // then copied from: what the launcher could not unpack is never written.
    PackInputOwner file(fs::u8path(payload));
    // With the check off, neither the payload's format nor the match between --exe and the first
    // entry is looked at.
    if (check) {
        bool program = false;
        // Scans the whole payload and its names, returns the first entry's name and sets program
        // from that entry's headers.
        std::string first = pack_utf16_to_utf8(pack_check_payload(file.input, program));
        if (program && !run.program)
            throw PackError("payload '" + file.input.shown + "' starts with the program '" + first +
                            "', and a payload does not carry its entry configuration: give attach --exe " + first +
                            " and the --arg it was packed with");
        if (!program && run.program)
            throw PackError("--exe '" + run.exe.text + "': the payload's first entry '" + first +
                            "' is not an executable");
        // Entry names separate their levels with backslashes, so --exe bin/app.exe is compared as
        // bin\app.exe. The comparison is exact, including upper and lower case.
        std::string named = run.exe.text;
        std::replace(named.begin(), named.end(), '/', '\\');
        if (run.program && named != first)
            throw PackError("--exe '" + run.exe.text + "': the payload's first entry is '" + first + "'");
    }
    // A Linux stub takes the entry record as an argument and leaves here, before the resource tree
    // is read, which only the PE path has.
    if (linux_stub) {
        linux_attach(stub_path, file.input, fs::u8path(output), settings.entry);
        return;
    }
    // A stub that stores an entry of its own (a packed program's executable)
    // gets the payload's instead; unchecked, the stub's resources stay as
    // they are unless --exe is given.
    bool stub_entry = false;
    if (check) {
        PackInputOwner stub_file(stub_path);
        std::vector<ResEntry> tree = pack_read_resources(stub_file.input, "stub");
        // The empty u"" in front joins with the macro's literal and makes the whole name UTF-16.
        stub_entry = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_ENTRY_RESOURCE)) != nullptr;
    }
    PackResourceEdit edit;
    // With --exe the new record is applied. Without it, a stub that stores an entry gets the empty
    // record, so its old program does not stay behind. In the remaining case edit stays empty and
    // nothing is changed. The lambda holds settings by reference, which is sound because
    // pack_exe_attach is called before this function returns.
    if (run.program || stub_entry)
        edit = [&](std::vector<ResEntry>& tree) { pack_entry_record_apply(settings.entry, tree); };
    pack_exe_attach(stub_path, file.input, fs::u8path(output), edit);
}

// A reading command over several files: each one is read whatever befell
// the ones before it, and the status is 2 when any failed. headed: with
// several files, each output starts with the file's name.
int pack_each(const std::vector<std::string>& files, bool headed, const std::function<void(const fs::path&)>& command)
{
    // Set only by a failure and not reset by a later success: if the second of three files fails,
    // the third is still read and the result is 2.
    int status = 0;
    for (size_t i = 0; i < files.size(); i++) {
        if (headed && files.size() > 1)
            printf("%s%s:\n", i == 0 ? "" : "\n", pack_printable(files[i]).c_str());
        try {
            command(fs::u8path(files[i]));
        } catch (const std::exception& e) {
            // stdout may be buffered while the message goes to stderr; flushing first keeps the
            // error behind the output of the file it belongs to.
            fflush(stdout);
            status = pack_fail(e.what());
        }
        fflush(stdout);
    }
    return status;
}

// Declares all subcommands, parses, completes the request and runs the one chosen. The variables
// bound to options are locals of this function, so they live through both parse and dispatch.
int pack_main(int argc, char** argv)
{
    CLI::App cli{"Packs an application into a copy of the launcher stub, and reads packed executables.",
                 "molber-pack"};
    // Exactly one subcommand is required. That is what lets several of them share stub, output,
    // windowed, exe, exes and quiet: a single run fills them for one command only.
    cli.require_subcommand(1);
    cli.footer("'molber-pack help SUBCOMMAND' (or SUBCOMMAND --help) shows a subcommand's options.");
    // Paths like /tmp/x are arguments, not Windows-style options.
    cli.allow_windows_style_options(false);
    // Joined as adjacent literals at compile time, so MOLBER_VERSION must be defined as a quoted
    // string.
    cli.set_version_flag("--version", "molber-pack " MOLBER_VERSION);

    BuildRequest request;
    std::string stub;
    std::string output;
    std::string payload;
    std::string exe;
    std::string dir;
    bool no_checksum = false;
    bool force = false;
    bool windowed = false;
    // A reference, so what the parser and the lines after the parse write to options lands in
    // request.payload.
    PayloadOptions& options = request.payload;
    // Set before --threads is declared, because capture_default_str records the value of that
    // moment for the help text.
    options.threads = 0;
    std::vector<std::string> deps_from;

    CLI::App* build = cli.add_subcommand("build", "Packs the application library (or a program) and the files added.");
    PackRunCli run_cli;
    CLI::Option* app_option =
        build->add_option("--app", request.run.library, "The application library (entry 1, named by its file name).");
    CLI::Option* exe_option =
        build->add_option("--exe", run_cli.exe,
                          "SRC[=DEST]: a program (a PE32+ x86-64 .exe) as entry 1 instead, started as it is; DEST "
                          "defaults to its file name.");
    // Rules out both together only; that one of them is present is checked at dispatch.
    app_option->excludes(exe_option);
    build->add_option("--arg", request.run.args,
                      "TEXT: a fixed argument of the --exe program, before the user's own (repeatable); "
                      "{RUN_DIR} stands for the run directory's full path.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->needs(exe_option)
        ->allow_extra_args(false);
    build->add_option("--add", run_cli.adds, "SRC[=DEST]: a file as DEST, or the files below a directory under DEST.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--from-list", request.lists, "A file of SRC[=DEST] lines (# comments, blank lines skipped).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    build->add_option("--level", options.level, "The zstd compression level, 1 to 22.")
        ->capture_default_str()
        ->check(CLI::Range(1, 22));
    build->add_flag("--windowed", windowed,
                    "The windowed launcher, for GUI applications (no console); without it, and without --stub, "
                    "a program's stub follows the program's subsystem.");
    build->add_option("--threads", options.threads, "Compression threads; 0 (the default) means every core.")
        ->capture_default_str()
        ->check(CLI::Range(0, 256));
    build->add_flag("--long", options.long_distance, "Long-distance matching (within a 2^27 window).");
    build->add_flag("--no-checksum", no_checksum, "Leave the content checksum out of the frame.");
    bool quiet = false;
    build->add_flag("-q,--quiet", quiet, "No progress and no summary.");
    build->add_flag("--strip-debug", request.strip_debug,
                    "Pack every PE image (DLL or executable) without its debug sections (.debug_*) and symbol "
                    "table; code, data and imports stay as they are.");
    // The --no-... flags are bound to variables of their own and turned round after the parse,
    // since the request stores the positive sense.
    bool no_check_app = false;
    build->add_flag("--no-check-app", no_check_app,
                    "Pack an application library that fails the checks (PE32+ x86-64 DLL, run_code exported, "
                    "a name with an extension), or a program that fails its own (PE32+ x86-64 executable, a "
                    "name ending in .exe), with a warning.");
    // Collected as strings and converted to paths after the parse, while --allow-missing can go
    // straight into the request.
    build->add_option("--deps-from", deps_from,
                      "A folder to take the DLLs from that the packed DLLs import and that are not packed "
                      "(repeatable; searched in order).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--allow-missing", request.deps.allow_missing,
                      "A DLL that may be imported without being packed (the target system provides it; "
                      "repeatable).")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("-o,--output", output, "The packed executable to write.")->required();
    PackIdentityCli identity_cli;
    pack_identity_cli(build, identity_cli);
    pack_run_cli(build, request.run, run_cli);

    CLI::App* attach = cli.add_subcommand("attach", "Attaches a ready-made payload byte for byte.");
    attach->add_option("--payload", payload, "The payload file.")->required();
    attach->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    attach->add_flag("--windowed", windowed, "The windowed launcher, for GUI applications (no console).");
    attach->add_option("-o,--output", output, "The packed executable to write.")->required();
    // Kept apart from request.run, which belongs to build: attach takes only a name and arguments
    // for its program.
    PackRunOptions attach_run;
    std::string attach_exe;
    CLI::Option* attach_exe_option =
        attach->add_option("--exe", attach_exe, "NAME: the payload's first entry is this program (as build --exe "
                                                "packed it), started as it is.");
    attach->add_option("--arg", attach_run.args, "TEXT: a fixed argument of the --exe program (repeatable), as "
                                                 "build --arg.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->needs(attach_exe_option)
        ->allow_extra_args(false);
    bool no_check_payload = false;
    attach->add_flag("--no-check-payload", no_check_payload,
                     "Attach the payload without checking it (for tests of the launcher's own checks).");

    std::vector<std::string> exes;
    CLI::App* list = cli.add_subcommand("list", "Lists the entries of packed executables with their sizes.");
    list->add_option("EXE", exes, "The packed executables.")->required();
    CLI::App* info = cli.add_subcommand(
        "info", "Shows the launcher version, icon, version record, manifest, run directory and a program entry.");
    info->add_option("EXE", exe, "The packed executable.")->required();
    CLI::App* verify = cli.add_subcommand("verify", "Decodes the whole payloads and checks their format.");
    verify->add_option("EXE", exes, "The packed executables.")->required();
    CLI::App* extract = cli.add_subcommand("extract", "Writes the entries of a packed executable below DIR.");
    extract->add_option("EXE", exe, "The packed executable.")->required();
    CLI::Option* extract_dir = extract->add_option("DIR", dir, "The folder to write into (created when missing).");
    std::string payload_out;
    CLI::Option* extract_payload =
        extract->add_option("--payload", payload_out, "Writes the payload, checked, to this file (for attach) "
                                                      "instead of the entries.");
    // DIR and --payload exclude each other, and --force goes with DIR only. That neither was given
    // is found at dispatch.
    extract_payload->excludes(extract_dir);
    extract->add_flag("--force", force, "Overwrite existing files.")->excludes(extract_payload);
    // -q is taken by every subcommand: for build no progress and no
    // summary, for verify no OK line; what list and info print is their
    // result and stays.
    attach->add_flag("-q,--quiet", quiet, "Prints nothing but errors (attach prints nothing else anyway).");
    list->add_flag("-q,--quiet", quiet, "Accepted for symmetry: the listing is the result and is printed.");
    info->add_flag("-q,--quiet", quiet, "Accepted for symmetry: the information is the result and is printed.");
    verify->add_flag("-q,--quiet", quiet, "No OK line: the status alone says whether every file passed.");
    extract->add_flag("-q,--quiet", quiet, "Prints nothing but errors (extract prints nothing else anyway).");

    // A result of 0 or more is the final exit status; a negative one means that parsing goes on.
    int usage = pack_usage_check(cli, argc, argv);
    if (usage >= 0)
        return usage;
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version as exceptions too, with exit code 0; cli.exit prints
        // their text. Real usage errors go through pack_fail, so they give 2 and not one of the
        // library's own codes.
        if (e.get_exit_code() == 0)
            return cli.exit(e);
        return pack_fail(std::string(e.what()) + pack_usage_hint(cli));
    }
    request.check_app = !no_check_app;
    request.quiet = quiet;
    for (const std::string& folder : deps_from)
        request.deps.deps_from.push_back(fs::u8path(folder));
    options.checksum = !no_checksum;
    // 0 stands for every core on the command line only; the build gets the actual number.
    if (options.threads == 0)
        options.threads = (int)pack_core_count();

    try {
        if (build->parsed()) {
            // The parser can exclude the pair but has not been told to require one of them, so the
            // case of neither is caught here.
            if (request.run.library.empty() && run_cli.exe.empty())
                throw PackError("--exe or --app is required" + pack_usage_hint(cli));
            // Fills the parsed entry and adds from the raw strings, so it has to come before
            // build_run.
            pack_run_given(run_cli, request);
            request.stub = stub;
            request.windowed = windowed;
            request.output = output;
            request.identity = pack_identity_given(identity_cli);
            build_run(request);
        }
        else if (attach->parsed()) {
            // Here the option's presence decides, where build looks at the text: attach --exe with
            // an empty name still counts as a program and is then held against the payload's first
            // entry.
            attach_run.program = attach_exe_option->count() > 0;
            attach_run.exe = pack_parse_spec(attach_exe);
            pack_run_attach(stub, windowed, payload, output, !no_check_payload, attach_run);
        }
        else if (list->parsed())
            return pack_each(exes, true, pack_list);
        else if (info->parsed())
            pack_info(fs::u8path(exe));
        else if (verify->parsed())
            return pack_each(exes, false, [quiet](const fs::path& file) { pack_verify(file, quiet); });
        else if (extract_payload->count() > 0)
            pack_extract_payload(fs::u8path(exe), fs::u8path(payload_out));
        else if (extract_dir->count() > 0)
            pack_extract(fs::u8path(exe), fs::u8path(dir), force);
        else
            return pack_fail("extract needs DIR, or --payload FILE" + pack_usage_hint(cli));
    } catch (const std::exception& e) {
        // Takes PackError as well as failures of the standard library, such as a lack of memory,
        // so they too end with a message and status 2.
        return pack_fail(e.what());
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide command line, as UTF-8 for the parser and the paths.
int wmain(int argc, wchar_t** argv)
{
    // Runs before the arguments are converted, as the other entry point runs it before pack_main.
    pack_host_init();
    std::vector<std::string> utf8;
    for (int i = 0; i < argc; i++) {
        std::u16string unit_text;
        // wchar_t is 16 bits wide on Windows, so the units are copied one to one and surrogate
        // pairs stay whole for the conversion.
        for (const wchar_t* p = argv[i]; *p != 0; p++)
            unit_text += (char16_t)*p;
        utf8.push_back(pack_utf16_to_utf8(unit_text));
    }
    // The pointers are taken only when utf8 is complete. A later push_back could move the strings,
    // and short ones keep their characters inside the object, so earlier pointers would dangle.
    std::vector<char*> pointers;
    for (std::string& arg : utf8)
        pointers.push_back(&arg[0]);
    // Keeps the convention that argv[argc] is null; argc itself does not count it.
    pointers.push_back(nullptr);
    return pack_main(argc, pointers.data());
}
#else
// Hands the arguments on as they are: the code behind pack_main reads them as UTF-8.
int main(int argc, char** argv)
{
    pack_host_init();
    return pack_main(argc, argv);
}
#endif
