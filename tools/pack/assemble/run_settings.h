// How a packed image runs, as its resources store it: the entry (a library,
// or a program with its fixed arguments) and the directory (a new one per
// run from a template, or the cached mode's place). The command line's run
// options are checked here by the launcher's rules and made into the stored
// records; info, list and verify read them back through the same records.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/pack/assemble/spec.h"
#include "tools/pack/pe/resources.h"

// What the command line asks of the run, parsed once.
struct PackRunOptions {
    // The entry: the application library (--app), or a program (--exe)
    // started as it is, the fixed arguments (--arg) before the user's own.
    bool program = false;
    std::string library;
    PackSpec exe;
    std::vector<std::string> args;
    // The directory: per run, from the launcher's template or run_dir; or
    // cached (--cache), in the product's own folder: run_dir's (with
    // cache_name below it where given), else {CACHE_DIR}\Molber\ and
    // cache_name or a name after the output and the product.
    bool cached = false;
    bool run_dir_given = false;
    std::string run_dir;
    bool cache_name_given = false;
    std::string cache_name;
    // The environment the application runs with (--env NAME=VALUE, in
    // order), for either kind of entry; {RUN_DIR} in a VALUE is the run
    // directory's full path.
    std::vector<std::string> env;
};

// The stored records; an empty one is not stored.
struct PackRunSettings {
    std::vector<uint8_t> entry;
    std::vector<uint8_t> run_dir;
    std::vector<uint8_t> cache;
    std::vector<uint8_t> env;
};

// The entry's record for a program with these fixed arguments: UTF-8, no
// brace outside {RUN_DIR}, within what the launcher reads. Throws a
// PackError naming the argument.
std::vector<uint8_t> pack_entry_record(const std::vector<std::string>& args);
// The environment's record for these NAME=VALUE settings (empty for
// none), checked by the launcher's rules. Throws a PackError naming the
// setting.
std::vector<uint8_t> pack_env_record(const std::vector<std::string>& settings);
// The directory's records; product is the version record's product name as
// the options give it (empty: none), which names the cache's default folder.
// Adds warnings; throws a PackError naming the option.
void pack_directory_records(const PackRunOptions& options, const std::u16string& product,
                            const std::string& output, PackRunSettings& settings, std::vector<std::string>& warnings);
// Stores the records in the tree, in place of any that a stub packed before
// brings. Throws a PackError for the cached mode in a manifest that asks
// for elevation.
void pack_run_settings_apply(const PackRunSettings& settings, std::vector<ResEntry>& tree);
// Stores the entry's record alone (empty: a library entry, none stored).
void pack_entry_record_apply(const std::vector<uint8_t>& entry, std::vector<ResEntry>& tree);

// What an image's resources say of its run.
struct PackStoredRun {
    bool program = false;
    std::vector<std::u16string> args;
    bool run_dir_stored = false;
    std::u16string run_dir;
    bool cached = false;
    std::u16string cache_place;
    std::vector<std::u16string> env;  // NAME=VALUE, as stored
    // The payload's key as stored at pack time; empty in an image packed
    // before keys were stored, whose launcher hashes the payload instead.
    std::string key;
};
// Reads every record by the launcher's rules; throws a PackError naming
// shown and the record that it would refuse.
PackStoredRun pack_read_run_settings(const std::vector<ResEntry>& tree, const std::string& shown);

// Checks a run-directory template with the launcher's rules; returns the
// UTF-16 text and adds warnings. Throws a PackError naming the fault.
// per_run: the directory is the run's own (not the cached mode's place),
// so a last level that every run shares is worth a warning.
std::u16string pack_check_run_dir(const std::string& text, std::vector<std::string>& warnings, bool per_run = true);
// A name that Windows creates as one folder level as it stands: no
// reserved or control characters, no braces (the text goes into a
// template), no trailing dot or blank, no device name (a "_" goes in
// front), at most 64 units; "app" when nothing is left.
std::u16string pack_cache_folder_name(const std::u16string& name);
