// The packed executable's identity: the options read and checked, the
// application library's defaults, the stub's resource tree edited.
#include "tools/pack/assemble/identity.h"

#include "tools/pack/base/error.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/manifest.h"

#include <algorithm>

namespace fs = std::filesystem;

// Settles what icon, version record and manifest a packed executable gets, then puts them into a
// resource tree. pack_identity_prepare merges the options with what the application library's own
// tree offers and returns a PackIdentity; pack_identity_apply later writes that into the stub's
// tree. It has to run in that order, because the apply step copies the version bytes that the
// prepare step made. Bad input from the user throws a PackError, while bad data in the library
// becomes a warning and is left out. This table and pack_version_names share one index, so an
// entry moves in both or in neither.
const char* const pack_version_keys[8] = {
    "product-name", "file-description", "company",           "copyright",
    "file-version", "product-version",  "original-filename", "internal-name",
};

namespace {

// The version record's string names, in the order of pack_version_keys.
const char16_t* const pack_version_names[8] = {
    u"ProductName", u"FileDescription", u"CompanyName",      u"LegalCopyright",
    u"FileVersion", u"ProductVersion",  u"OriginalFilename", u"InternalName",
};

// Positions in the two tables above of the keys that need more than their text stored. Reordering
// the tables means changing these too.
enum { PACK_KEY_FILE_VERSION = 4, PACK_KEY_PRODUCT_VERSION = 5, PACK_KEY_ORIGINAL = 6 };

// A value's longest text: Explorer shows far less, and the whole record must
// stay within the 64 KiB its length field holds.
const size_t PACK_VERSION_VALUE_MAX = 1024;
const size_t PACK_SMALL_FILE_MAX = 16u << 20;
const uint16_t PACK_MANIFEST_ID = 1;

// Serves the icon, version and manifest options alike; what names the kind of file in messages.
// The size is checked before the string is allocated, so an oversized file costs no memory.
std::string pack_read_small_file(const fs::path& path, const std::string& what)
{
    PackInputOwner file(path);
    PackInput& input = file.input;
    if (input.size > PACK_SMALL_FILE_MAX)
        throw PackError(what + " '" + input.shown + "' is larger than 16 MiB");
    std::string bytes((size_t)input.size, '\0');
    // A short read would leave zero bytes at the end of the string that a parser could take for
    // content, so it is an error.
    size_t got = pack_input_read(input, &bytes[0], bytes.size());
    if (got != bytes.size())
        throw PackError(what + " '" + pack_shown(path) + "' changed size while it was read");
    return bytes;
}

int pack_version_key_index(const std::string& key)
{
    for (int i = 0; i < 8; i++) {
        if (key == pack_version_keys[i])
            return i;
    }
    return -1;
}

std::string pack_known_keys()
{
    std::string text;
    for (const char* key : pack_version_keys)
        text += (text.empty() ? "" : ", ") + std::string(key);
    return text;
}

// The carriage return is in the set so that lines ending in CR LF, split at the LF by the caller,
// lose their CR. Text of nothing but blanks gives an empty string.
std::string pack_trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The one rule for a version string's text, whoever gives it: why it is
// refused, or "".
std::string pack_version_text_problem(const std::u16string& text)
{
    // The length counts UTF-16 units, so a character outside the basic plane counts as two. 1024
    // units pass and 1025 are refused.
    if (text.size() > PACK_VERSION_VALUE_MAX)
        return "is longer than " + std::to_string(PACK_VERSION_VALUE_MAX) + " characters";
    for (char16_t c : text) {
        if (pack_is_control(c))
            return "holds a control character";
    }
    return std::string();
}

// A field's value as the record holds it; throws naming where it came from.
std::u16string pack_version_value(int key, const std::string& value, const std::string& where)
{
    std::u16string text;
    if (!pack_utf8_to_utf16(value, text))
        throw PackError(where + ": the value is not UTF-8");
    // An option cannot clear a field: a line such as "company =" ends here instead of storing an
    // empty string.
    if (text.empty())
        throw PackError(where + ": " + pack_version_keys[key] + " has no value");
    std::string problem = pack_version_text_problem(text);
    if (!problem.empty())
        throw PackError(where + ": " + pack_version_keys[key] + " " + problem);
    // The parsed numbers are dropped, since this only checks the text. pack_apply_version_field
    // parses the same value again to store them.
    uint16_t parts[4];
    if ((key == PACK_KEY_FILE_VERSION || key == PACK_KEY_PRODUCT_VERSION) && !version_parse_number(value, parts))
        throw PackError(where + ": " + pack_version_keys[key] + " '" + value +
                        "' is not a version a.b.c.d (each 0 to 65535)");
    return text;
}

std::u16string pack_file_name_text(const fs::path& path)
{
    std::u16string text;
    pack_utf8_to_utf16(pack_host_name(path.filename()), text);
    return text;
}

std::u16string pack_stem_text(const fs::path& path)
{
    std::u16string text;
    pack_utf8_to_utf16(pack_host_name(path.stem()), text);
    return text;
}

// Returns a phrase that pack_read_resources puts after the file's name, or an empty string on
// success. The cap is tested before section is resized, so a size claimed by the headers cannot
// ask for unbounded memory.
std::string pack_read_resource_bytes(PackInput& input, const ResPlace& place, std::vector<uint8_t>& section)
{
    if (place.section_size > 2 * RES_MAX_DATA_BYTES)
        return "has a resource section larger than the packer takes";
    section.resize(place.section_size);
    pack_input_seek(input, place.section_offset);
    if (pack_input_read(input, section.data(), section.size()) != section.size())
        return "shrank while it was read";
    return std::string();
}

}  // namespace

// Each step runs only while problem is still empty, so the first failure is the one reported. A
// file with readable headers but no resources gives an empty tree and no error.
std::vector<ResEntry> pack_read_resources(PackInput& input, const std::string& what, bool headers_optional)
{
    std::vector<uint8_t> prefix = pack_input_headers(input, what);
    ResPlace place;
    std::string problem = res_find(prefix.data(), prefix.size(), input.size, place);
    std::vector<ResEntry> tree;
    // Only a failure to find the resources from the headers is forgiven here. Once they are found,
    // a section that cannot be read or parsed still throws, with headers_optional or without.
    if (!problem.empty() && headers_optional)
        return tree;
    std::vector<uint8_t> section;
    if (problem.empty() && place.present)
        problem = pack_read_resource_bytes(input, place, section);
    // Data entries in a PE resource directory give addresses relative to the image, not offsets in
    // the section. The section's own address is therefore needed to find their bytes in the
    // buffer.
    if (problem.empty() && place.present)
        problem = res_read(section.data(), section.size(), place.section_rva, place.directory_rva, tree);
    if (!problem.empty())
        throw PackError(what + " '" + input.shown + "' " + problem);
    return tree;
}

bool pack_group_images(const std::vector<ResEntry>& tree, const std::string& owner, std::vector<IconImage>& images)
{
    // The groups are pointers into tree, so they are usable only while tree stays unchanged. Just
    // the first is read; further groups are ignored.
    std::vector<const ResEntry*> groups = res_of_type(tree, RES_TYPE_GROUP_ICON);
    if (groups.empty())
        return false;
    std::vector<IconGroupEntry> entries;
    std::string problem = icon_read_group(groups[0]->data.data(), groups[0]->data.size(), entries);
    if (problem.empty() && entries.empty())
        problem = "has an empty icon group";
    // The rules of an icon file: at most 64 images, each taken once, of
    // sizes their entries state and with no size and depth twice, within
    // the bytes an icon file may have.
    if (problem.empty() && entries.size() > ICON_MAX_IMAGES)
        problem = "has an icon group of " + std::to_string(entries.size()) + " images; at most " +
                  std::to_string(ICON_MAX_IMAGES) + " are taken";
    std::vector<uint16_t> ids;
    uint64_t total = 0;
    for (size_t i = 0; problem.empty() && i < entries.size(); i++) {
        const IconGroupEntry& e = entries[i];
        // A repeated id is passed over, not refused: entries with the ids 1, 2, 1 give two images.
        // The bytes of the repeated image are not added to total a second time either.
        if (std::find(ids.begin(), ids.end(), e.id) != ids.end())
            continue;
        ids.push_back(e.id);
        const ResEntry* image = res_find_entry(tree, res_id(RES_TYPE_ICON), res_id(e.id));
        std::string label = "has an icon image " + std::to_string(e.id) + " (" + std::to_string(e.width) + "x" +
                            std::to_string(e.height) + ")";
        if (image == nullptr) {
            // This text already carries the label, so the loop is left at once; the code that adds
            // the label further down would put it in twice.
            problem = label + " that its group names but that is missing";
            break;
        }
        IconImage icon;
        icon.width = e.width;
        icon.height = e.height;
        icon.bit_count = e.bit_count;
        icon.planes = 1;
        problem = icon_check_image(image->data.data(), image->data.size(), e.width, e.height, icon.png);
        if (problem.empty() && e.bytes != image->data.size())
            problem = "is " + std::to_string(image->data.size()) + " bytes where its group says " +
                      std::to_string(e.bytes);
        // images holds what earlier rounds accepted, and whatever the caller left in it, so it
        // should come in empty. Two 32x32 images of 32 bits under the ids 3 and 7 are refused,
        // while 32x32 at 8 bits and at 32 bits are both kept.
        for (const IconImage& other : images) {
            if (problem.empty() && other.width == icon.width && other.height == icon.height &&
                other.bit_count == icon.bit_count)
                problem = "has the same size and depth as an earlier one";
        }
        total += image->data.size();
        if (problem.empty() && total > ICON_MAX_BYTES)
            problem = "takes the icon group past " + std::to_string(ICON_MAX_BYTES >> 20) + " MiB";
        if (!problem.empty()) {
            // The checks above yield only the end of a sentence. Label and owner go in front, as
            // in "app 'x.dll' has an icon image 3 (32x32) that has the same size and depth as an
            // earlier one".
            problem = label + " that " + problem;
            break;
        }
        icon.data = image->data;
        // Images are handed over one by one, so a later throw leaves the earlier ones in the
        // caller's vector. pack_identity_prepare clears it for that reason.
        images.push_back(std::move(icon));
    }
    if (!problem.empty())
        throw PackError(owner + " " + problem);
    return true;
}

namespace {

// What the version record says when nothing else does. The fields of the
// library's own record stay as they stand; only a record of the packer's
// making takes its product version from the file version.
void pack_version_defaults(VersionRecord& record, const fs::path& app, const fs::path& output, bool original_given,
                           bool product_version_given, bool library_record)
{
    std::u16string app_name = pack_stem_text(app);
    if (version_string(record, u"FileDescription") == nullptr)
        version_set(record, u"FileDescription", app_name);
    if (version_string(record, u"ProductName") == nullptr)
        version_set(record, u"ProductName", app_name);
    if (version_string(record, u"InternalName") == nullptr)
        version_set(record, u"InternalName", app_name);
    // The library's own record names the library; the executable is the output.
    if (!original_given)
        version_set(record, u"OriginalFilename", pack_file_name_text(output));
    if (!product_version_given && !library_record && version_string(record, u"ProductVersion") == nullptr)
        std::copy(record.file_version, record.file_version + 4, record.product_version);
    std::string file_text = version_number_text(record.file_version);
    std::string product_text = version_number_text(record.product_version);
    if (version_string(record, u"FileVersion") == nullptr)
        version_set(record, u"FileVersion", std::u16string(file_text.begin(), file_text.end()));
    if (version_string(record, u"ProductVersion") == nullptr)
        version_set(record, u"ProductVersion", std::u16string(product_text.begin(), product_text.end()));
    // The known names first, in the order of their names, then the others
    // as the library had them: the same options give the same bytes.
    auto rank = [](const std::u16string& key) {
        static const char16_t* const order[8] = {u"CompanyName",    u"FileDescription",  u"FileVersion",
                                                 u"InternalName",   u"LegalCopyright",   u"OriginalFilename",
                                                 u"ProductName",    u"ProductVersion"};
        for (int i = 0; i < 8; i++) {
            if (key == order[i])
                return i;
        }
        return 8;
    };
    // Unknown names all rank 8, and the stable sort keeps them in the order they had. Comments,
    // FileVersion, CompanyName becomes CompanyName, FileVersion, Comments.
    std::stable_sort(record.strings.begin(), record.strings.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
}

// The library's strings under the rule the options meet: a bad one is
// dropped with a warning naming it.
void pack_check_library_strings(VersionRecord& record, const std::string& owner, std::vector<std::string>& warnings)
{
    // The name is tested before the value, and the warning says which of them failed. Unlike an
    // option's value, an empty string in the library is kept, since the shared rule covers only
    // length and control characters.
    std::vector<std::pair<std::u16string, std::u16string>> kept;
    for (auto& s : record.strings) {
        std::string problem = pack_version_text_problem(s.first);
        std::string what = problem.empty() ? "its value" : "its name";
        if (problem.empty())
            problem = pack_version_text_problem(s.second);
        if (problem.empty()) {
            kept.push_back(std::move(s));
            continue;
        }
        // The name itself may be what is too long, so the warning shows at most 64 units of it,
        // with dots when it was cut.
        std::u16string shown = s.first.substr(0, 64);
        warnings.push_back(owner + " version string '" + pack_utf16_to_utf8(shown) +
                           (shown.size() < s.first.size() ? "..." : "") + "': " + what + " " + problem +
                           "; it is not taken");
    }
    record.strings.swap(kept);
}

// Stores a field's text and, for the two version keys, its number as well, so that both say the
// same. key must be 0 to 7, because it indexes both tables unchecked. The flags are only ever set
// to true here; the caller resets them for each new record.
void pack_apply_version_field(VersionRecord& record, int key, const std::string& value, const std::string& where,
                              bool& original_given, bool& product_version_given)
{
    std::u16string text = pack_version_value(key, value, where);
    version_set(record, pack_version_names[key], text);
    // The result needs no test: pack_version_value has already parsed this value and would have
    // thrown.
    if (key == PACK_KEY_FILE_VERSION)
        version_parse_number(value, record.file_version);
    if (key == PACK_KEY_PRODUCT_VERSION) {
        version_parse_number(value, record.product_version);
        product_version_given = true;
    }
    if (key == PACK_KEY_ORIGINAL)
        original_given = true;
}

// The starting text when --uac or --dpi-aware is given but neither the user nor the stub supplies
// a manifest to edit.
const char* const PACK_EMPTY_MANIFEST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n</assembly>\n";

// Without a manifest option the stub's manifest stays as it is, unchecked, and none is added where
// it has none. Otherwise all manifests in the tree give way to a single one.
void pack_apply_manifest(const PackIdentity& identity, std::vector<ResEntry>& tree)
{
    if (identity.manifest.empty() && identity.uac.empty() && !identity.dpi_aware)
        return;
    // These pointers lead into tree, so language and text are copied from them before
    // res_remove_type changes it.
    std::vector<const ResEntry*> old = res_of_type(tree, RES_TYPE_MANIFEST);
    ResEntry entry;
    entry.type = res_id(RES_TYPE_MANIFEST);
    entry.name = res_id(PACK_MANIFEST_ID);
    entry.language = old.empty() ? 0x0409 : old[0]->language;
    std::string text = identity.manifest;
    // A manifest from the user was checked in pack_identity_prepare. The stub's own is first seen
    // here, so it is checked before the edits work on it.
    if (text.empty()) {
        text = old.empty() ? std::string(PACK_EMPTY_MANIFEST) : std::string(old[0]->data.begin(), old[0]->data.end());
        std::string problem = manifest_check(text);
        if (!problem.empty())
            throw PackError("the stub's manifest " + problem + "; give one with --manifest");
    }
    if (!identity.uac.empty() && !manifest_set_level(text, identity.uac))
        throw PackError("--uac: the manifest has a trustInfo without a requestedExecutionLevel, where the level "
                        "cannot be set; give a manifest that has one with --manifest");
    if (identity.dpi_aware)
        manifest_set_dpi_aware(text);
    // The edits change the text, so the result is checked again even though the starting text
    // passed.
    std::string problem = manifest_check(text);
    if (!problem.empty())
        throw PackError("the edited manifest " + problem);
    // What info will read back is what was asked for, or nothing is written.
    if ((!identity.uac.empty() && manifest_level(text) != identity.uac) ||
        (identity.dpi_aware && manifest_dpi_awareness(text) != "PerMonitorV2"))
        throw PackError("the edited manifest does not say what --uac or --dpi-aware set; give one with --manifest");
    entry.data.assign(text.begin(), text.end());
    res_remove_type(tree, RES_TYPE_MANIFEST);
    tree.push_back(std::move(entry));
}

void pack_apply_icons(const PackIdentity& identity, std::vector<ResEntry>& tree)
{
    if (identity.icons.empty())
        return;
    std::vector<const ResEntry*> groups = res_of_type(tree, RES_TYPE_GROUP_ICON);
    // The old group's name and language are copied before the removal below makes groups stale.
    // Keeping the name lets a lookup by that name find the new icon.
    ResKey group_name = groups.empty() ? res_id(1) : groups[0]->name;
    uint16_t language = groups.empty() ? 0 : groups[0]->language;
    res_remove_type(tree, RES_TYPE_GROUP_ICON);
    res_remove_type(tree, RES_TYPE_ICON);
    for (size_t i = 0; i < identity.icons.size(); i++) {
        ResEntry image;
        image.type = res_id(RES_TYPE_ICON);
        // Images are numbered from 1 in the order of identity.icons, so three icons get the ids 1,
        // 2 and 3. The 1 passed to icon_group_bytes has to match this start, or the group would
        // name the wrong images.
        image.name = res_id((uint16_t)(i + 1));
        image.language = language;
        image.data = identity.icons[i].data;
        tree.push_back(std::move(image));
    }
    ResEntry group;
    group.type = res_id(RES_TYPE_GROUP_ICON);
    group.name = group_name;
    group.language = language;
    group.data = icon_group_bytes(identity.icons, 1);
    tree.push_back(std::move(group));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pack_parse_version_file(const std::string& text,
                                                                         const std::string& shown)
{
    std::vector<std::pair<std::string, std::string>> fields;
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first key and make
    // it unknown.
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // The count rises in the loop header, so blank and comment lines count and messages give the
    // line an editor shows. A last line without a line feed sets start to one past the size, which
    // ends the loop.
    for (int line_number = 1; start <= text.size(); line_number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = pack_trim(text.substr(start, end - start));
        start = end + 1;
        std::string where = "version file '" + shown + "' line " + std::to_string(line_number);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first equals sign splits the line, so "company = A=B" gives the value "A=B".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw PackError(where + ": not a key = value line");
        std::string key = pack_trim(line.substr(0, eq));
        int index = pack_version_key_index(key);
        if (index < 0)
            throw PackError(where + ": unknown key '" + key + "' (known: " + pack_known_keys() + ")");
        // A key may stand only once in the file. Giving it again on the command line is allowed
        // and overrides the file.
        for (const auto& field : fields) {
            if (field.first == key)
                throw PackError(where + ": " + key + " is given twice");
        }
        std::string value = pack_trim(line.substr(eq + 1));
        // Called only for its checks, because here the message can name the line; when the field
        // is applied later, only the file is known.
        pack_version_value(index, value, where);
        fields.emplace_back(key, value);
    }
    return fields;
}

PackEntryResources pack_entry_resources(PackInput& input)
{
    PackEntryResources resources;
    // The error is kept as text so that pack_identity_prepare can turn it into a warning. The tree
    // stays empty then, as the throw comes before the assignment.
    try {
        resources.tree = pack_read_resources(input, "app", true);
    } catch (const PackError& e) {
        resources.problem = e.what();
    }
    return resources;
}

PackIdentity pack_identity_prepare(const PackIdentityOptions& options, const PackEntryResources& app_resources,
                                   const fs::path& app, const fs::path& output)
{
    PackIdentity identity;
    const std::vector<ResEntry>& app_tree = app_resources.tree;
    std::string app_shown = "app '" + pack_shown(app) + "'";
    // The library's own identity is a default: one that cannot be read is
    // left out with a warning rather than stopping the build.
    if (!app_resources.problem.empty())
        identity.warnings.push_back(app_resources.problem + "; its icon and version record are not taken");

    if (!options.icon.empty()) {
        std::string bytes = pack_read_small_file(fs::u8path(options.icon), "icon");
        std::string problem = icon_read_file((const uint8_t*)bytes.data(), bytes.size(), identity.icons);
        if (!problem.empty())
            throw PackError("icon '" + options.icon + "' " + problem);
    } else {
        try {
            // The result is not needed: without a group the icons stay empty, which
            // pack_apply_icons takes as leaving the stub's alone.
            pack_group_images(app_tree, app_shown, identity.icons);
        } catch (const PackError& e) {
            identity.icons.clear();
            identity.warnings.push_back(std::string(e.what()) + "; the stub's icon stays");
        }
    }

    VersionRecord library;
    std::vector<const ResEntry*> records = res_of_type(app_tree, RES_TYPE_VERSION);
    bool library_record = !records.empty();
    if (library_record) {
        std::string problem = version_read(records[0]->data.data(), records[0]->data.size(), library);
        if (!problem.empty()) {
            // A failed read may have filled part of the record, so it is replaced by a fresh one.
            library = VersionRecord();
            library_record = false;
            identity.warnings.push_back(app_shown + " " + problem + "; its version record is not taken");
        }
        pack_check_library_strings(library, app_shown, identity.warnings);
    }
    std::vector<std::pair<std::string, std::string>> file_fields;
    if (!options.version_info.empty()) {
        std::string text = pack_read_small_file(fs::u8path(options.version_info), "version file");
        file_fields = pack_parse_version_file(text, options.version_info);
    }
    // The library's record is a default too: what the options add to it
    // may not fit a record's 64 KiB, and then it is left out.
    std::string problem;
    // The first pass builds on the library's record and the second on an empty one, reached only
    // if the first did not fit. Each pass applies all the fields again, as the record is replaced
    // at its start.
    for (bool with_library : {true, false}) {
        identity.version = with_library ? library : VersionRecord();
        bool original_given = false;
        bool product_version_given = false;
        for (const auto& field : file_fields)
            pack_apply_version_field(identity.version, pack_version_key_index(field.first), field.second,
                                     "version file '" + options.version_info + "'", original_given,
                                     product_version_given);
        // These come after the file's fields, so the command line wins where both give a key.
        for (const auto& field : options.version_fields)
            pack_apply_version_field(identity.version, pack_version_key_index(field.first), field.second,
                                     "--" + field.first, original_given, product_version_given);
        // Before the defaults: the product the user knows, where one is named.
        const std::u16string* product = version_string(identity.version, u"ProductName");
        // Copied now because pack_version_defaults would fill a missing name with the library's
        // file stem, and the two could no longer be told apart.
        identity.product_name = product != nullptr ? *product : std::u16string();
        pack_version_defaults(identity.version, app, output, original_given, product_version_given,
                              with_library && library_record);
        problem = version_write(identity.version, identity.version_bytes);
        if (problem.empty())
            break;
        // With no library strings there is nothing to give up, so no warning is added. If the
        // second pass fails as well, its problem is thrown after the loop.
        if (with_library && !library.strings.empty())
            identity.warnings.push_back(app_shown + ": with the packer's fields, " + problem +
                                        "; its version record is not taken");
    }
    if (!problem.empty())
        throw PackError(problem);

    if (!options.manifest.empty()) {
        identity.manifest = pack_read_small_file(fs::u8path(options.manifest), "manifest");
        problem = manifest_check(identity.manifest);
        if (!problem.empty())
            throw PackError("manifest '" + options.manifest + "' " + problem);
    }
    if (!options.uac.empty() && !manifest_level_known(options.uac))
        throw PackError("--uac '" + options.uac + "': not asInvoker, highestAvailable or requireAdministrator");
    identity.uac = options.uac;
    identity.dpi_aware = options.dpi_aware;
    return identity;
}

// The version resource is replaced on every call, while icons and manifest change only if the
// identity asks for it. The manifest step can throw after icons and version are already in, so a
// tree should not be used after a failure.
void pack_identity_apply(const PackIdentity& identity, std::vector<ResEntry>& tree)
{
    pack_apply_icons(identity, tree);
    std::vector<const ResEntry*> old = res_of_type(tree, RES_TYPE_VERSION);
    ResEntry version;
    version.type = res_id(RES_TYPE_VERSION);
    // The stub's resource name is kept where it has one, but the language comes from the new
    // record. Both are read before the old entries are removed.
    version.name = old.empty() ? res_id(1) : old[0]->name;
    version.language = identity.version.language;
    version.data = identity.version_bytes;
    res_remove_type(tree, RES_TYPE_VERSION);
    tree.push_back(std::move(version));
    pack_apply_manifest(identity, tree);
}

