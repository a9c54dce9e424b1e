// The cached mode's place as the packer stores it: by default
// {CACHE_DIR}\Molber\<name>, or the folder a --run-dir template names; the
// launcher adds the payload's key below it.
#pragma once
#include <string>
#include <vector>

#include "tools/pack/pe/resources.h"

// A name that Windows creates as one folder level as it stands: no
// reserved or control characters, no braces (the text goes into a
// template), no trailing dot or blank, no device name (a "_" goes in
// front), at most 64 units;
// "app" when nothing is left.
std::u16string pack_cache_folder_name(const std::u16string& name);
// The default place for that name.
std::u16string pack_cache_default_place(const std::u16string& name);
// A --run-dir template given with --cache: checked as any run-directory
// template, and refused (a PackError naming the variable) when it uses a
// variable whose value differs from run to run.
std::u16string pack_cache_check_place(const std::string& text, std::vector<std::string>& warnings);
// Stores the place (empty: none, the per-run mode) in the resource tree.
void pack_cache_apply(const std::u16string& place, std::vector<ResEntry>& tree);
// The place stored in a tree; false when there is none.
bool pack_cache_stored(const std::vector<ResEntry>& tree, std::u16string& place);
