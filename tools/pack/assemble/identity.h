// What a packed executable shows of itself: its icon, version record,
// manifest and run-directory template. Everything the user gives is read
// and checked before the output is created; the stub's resource tree is
// then edited in memory and written as the image's resource section.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/pack/host/host.h"
#include "tools/pack/pe/icon_file.h"
#include "tools/pack/pe/resources.h"
#include "tools/pack/pe/version_record.h"

struct PackIdentityOptions {
    std::string icon;          // an .ico file
    std::string version_info;  // a key=value file
    // (key, value) from the command line, keys as in the version file.
    std::vector<std::pair<std::string, std::string>> version_fields;
    std::string manifest;      // a manifest that replaces the stub's
    std::string uac;           // the execution level
    bool dpi_aware = false;
    std::string run_dir;       // a template; empty: the launcher's own
    bool run_dir_given = false;
    // The cached mode: unpacked once per payload, checked before each run.
    bool cache = false;
};

struct PackIdentity {
    std::vector<IconImage> icons;  // empty: the stub's stay
    VersionRecord version;
    std::vector<uint8_t> version_bytes;  // version as its resource holds it
    std::string manifest;  // empty: the stub's, with the edits below
    std::string uac;
    bool dpi_aware = false;
    std::u16string run_dir;  // empty: none stored
    // The program entry's stored configuration; empty for a library entry,
    // whose image stores none.
    std::vector<uint8_t> entry_config;
    std::u16string cache_place;  // empty: the per-run mode
    std::vector<std::string> warnings;
};

// The keys of a version file and of the options --product-name and so on.
extern const char* const pack_version_keys[8];

// Reads and checks the options' files and the application library's own
// version record and icon (the defaults); throws a PackError.
PackIdentity pack_identity_prepare(const PackIdentityOptions& options, const std::filesystem::path& app,
                                   const std::filesystem::path& output);
// Parses a version file's text into (key, value) pairs; shown names the
// file in messages. Throws a PackError naming the line.
std::vector<std::pair<std::string, std::string>> pack_parse_version_file(const std::string& text,
                                                                         const std::string& shown);
// Checks a run-directory template with the launcher's rules; returns the
// UTF-16 text and adds warnings. Throws a PackError naming the fault.
// per_run: the directory is the run's own (not the cached mode's place),
// so a last level that every run shares is worth a warning.
std::u16string pack_check_run_dir(const std::string& text, std::vector<std::string>& warnings, bool per_run = true);
// Edits the stub's resource tree; throws a PackError.
void pack_identity_apply(const PackIdentity& identity, std::vector<ResEntry>& tree);

// The resource tree of the PE file open in input (empty without one);
// throws a PackError naming the file as what. With headers_optional, a file
// whose PE headers cannot be read has no tree.
std::vector<ResEntry> pack_read_resources(PackInput& input, const std::string& what = "stub",
                                          bool headers_optional = false);
// The images of the first icon group in tree, each checked against its
// group entry; false when the tree has no group. Throws naming owner.
bool pack_group_images(const std::vector<ResEntry>& tree, const std::string& owner, std::vector<IconImage>& images);
