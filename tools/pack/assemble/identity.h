// What a packed executable shows of itself: its icon, version record and
// manifest. Everything the user gives is read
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
};

struct PackIdentity {
    std::vector<IconImage> icons;  // empty: the stub's stay
    VersionRecord version;
    std::vector<uint8_t> version_bytes;  // version as its resource holds it
    std::string manifest;  // empty: the stub's, with the edits below
    std::string uac;
    bool dpi_aware = false;
    // The product name the options and the library's record give, before
    // any default; empty when none does.
    std::u16string product_name;
    std::vector<std::string> warnings;
};

// The keys of a version file and of the options --product-name and so on.
extern const char* const pack_version_keys[8];

// The entry's own resource tree, read from the file open in input: the
// identity's defaults. A tree that cannot be read is none, with the reason.
struct PackEntryResources {
    std::vector<ResEntry> tree;
    std::string problem;
};
PackEntryResources pack_entry_resources(PackInput& input);

// Reads and checks the options' files and the entry's own version record
// and icon (the defaults); throws a PackError.
PackIdentity pack_identity_prepare(const PackIdentityOptions& options, const PackEntryResources& app_resources,
                                   const std::filesystem::path& app, const std::filesystem::path& output);
// Parses a version file's text into (key, value) pairs; shown names the
// file in messages. Throws a PackError naming the line.
std::vector<std::pair<std::string, std::string>> pack_parse_version_file(const std::string& text,
                                                                         const std::string& shown);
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
