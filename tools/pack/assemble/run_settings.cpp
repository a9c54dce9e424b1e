// The run's stored records: checked from the command line's options,
// written as the launcher reads them, and read back by its rules.
#include "tools/pack/assemble/run_settings.h"

#include "common/wide.h"
#include "image_config/entry_record.h"
#include "image_config/env_record.h"
#include "image_config/key_record.h"
#include "image_config/template_record.h"
#include "image_config/text_list.h"
#include "templates/template_rules.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/host/host.h"
#include "tools/pack/pe/manifest.h"

#include <memory>

namespace fs = std::filesystem;

namespace {

// Turns the command line's run options into the byte records kept as RCDATA resources, and reads
// such resources back into plain settings. Text is converted from UTF-8 to UTF-16 for storage and
// widened to wchar_t only for the shared config checks, so a template is judged by the same rules
// when packed and when read back. The directory step fills at most one of the cache and
// run-directory records; the apply step then puts all four records into a resource tree. A refused
// option or damaged record ends in a PackError, milder findings go into the caller's warnings, and
// no state is kept between calls.
enum { CACHE_NAME_MAX_UNITS = 64 };

// where leads the message: "--run-dir 'x': ", or the stored record's name.
std::string pack_template_message(const std::string& where, const TemplateCheck& check, const std::wstring& wide)
{
    // The check counts from zero and the message from one: a fault at position 0 is shown as
    // character 1.
    std::string at = " at character " + std::to_string(check.position + 1);
    switch (check.problem) {
    case TEMPLATE_EMPTY:
        return where + "the template is empty";
    case TEMPLATE_TOO_LONG:
        // The capacity includes the terminating zero, so the longest text that fits is one unit
        // shorter.
        return where + "the template is longer than " + std::to_string(WIDE_PATH_CAPACITY - 1) + " characters";
    case TEMPLATE_STRAY_BRACE:
        return where + "the '}'" + at + " closes no name";
    case TEMPLATE_LONG_NAME:
        return where + "the name" + at + " is longer than " + std::to_string(WIDE_NAME_CAPACITY - 1) +
               " characters";
    case TEMPLATE_UNKNOWN_NAME: {
        // The bad name is copied out unit by unit because the check gives only its start and
        // length, and the UTF-8 conversion wants char16_t, which is not the same type as wchar_t.
        std::u16string name;
        for (size_t i = 0; i < check.name_length; i++)
            name += (char16_t)wide[check.name_start + i];
        std::string known;
        // The list is built from the enumeration itself, so a variable added there shows up in the
        // message without a change here.
        for (int v = 0; v < TEMPLATE_VARIABLE_COUNT; v++)
            known += std::string(v == 0 ? "" : ", ") + "{" + template_variable_name((TemplateVariable)v) + "}";
        return where + "{" + pack_utf16_to_utf8(name) + "}" + at + " is not a template variable (" + known + ")";
    }
    case TEMPLATE_FINE:
        break;
    }
    // Reached for a template without a fault; both callers test for that first and never throw
    // this empty text.
    return std::string();
}


// Compares the whole base name and ignores ASCII case. "com1.log" is cut to "com1", raised to
// "COM1" and matches; "console" and "COM10" do not, since neither equals a listed device nor is a
// port name of exactly four units.
bool pack_is_device_name(const std::u16string& name)
{
    // The part before the first dot, trailing blanks left out, is what
    // Windows compares ("CON .txt" is CON).
    std::u16string base = name.substr(0, name.find(u'.'));
    while (!base.empty() && base.back() == u' ')
        base.pop_back();
    std::u16string upper;
    for (char16_t c : base)
        upper += c >= u'a' && c <= u'z' ? (char16_t)(c - 32) : c;
    for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (upper == device)
            return true;
    // The length test has to come first: it is what makes reading the fourth unit valid.
    return upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0) &&
           upper[3] >= u'0' && upper[3] <= u'9';
}

// Checks one --arg value and returns it as UTF-16 with its {RUN_DIR} still unexpanded, since the
// directory is not known until the program runs.
std::u16string pack_fixed_argument(const std::string& text)
{
    std::u16string utf16;
    if (!pack_utf8_to_utf16(text, utf16))
        throw PackError("--arg '" + text + "' is not UTF-8");
    // One wchar_t per UTF-16 unit, as the launcher reads the text.
    std::wstring wide(utf16.begin(), utf16.end());
    long brace = entry_config_bad_brace(wide.c_str());
    if (brace != ENTRY_CONFIG_NO_BRACE)
        throw PackError("--arg '" + text + "': the brace at character " + std::to_string(brace + 1) +
                        " is not part of " ENTRY_CONFIG_RUN_DIR ", the one variable a fixed argument may hold");
    return utf16;
}


// Wraps a template as a list of one string. Empty text gives no bytes at all, which the settings
// take as "store nothing"; a list holding one empty string would be a record of its own.
std::vector<uint8_t> pack_template_record(const std::u16string& text)
{
    std::vector<uint8_t> bytes;
    if (!text.empty())
        text_list_append(std::vector<std::u16string>{text}, bytes);
    return bytes;
}


// A folder that other programs and the user's own files share: one of
// these variables alone, a drive's root or a share's root. Key directories
// and the collection of old ones belong in a folder of the product's own.
bool pack_is_shared_place(const std::u16string& place)
{
    // Trailing separators go first so that "{TEMP}\" and "{TEMP}", or "C:\" and "C:", are judged
    // alike.
    std::u16string text = place;
    while (!text.empty() && (text.back() == u'\\' || text.back() == u'/'))
        text.pop_back();
    // The first closing brace must also be the last unit. Otherwise "{HOME}\{PROGRAM}" would be
    // read as one long name instead of two variables.
    if (text.size() > 2 && text.front() == u'{' && text.back() == u'}' && text.find(u'}') == text.size() - 1) {
        std::wstring name(text.begin() + 1, text.end() - 1);
        TemplateVariable variable = template_lookup(name.c_str(), name.size());
        return variable == TEMPLATE_HOME || variable == TEMPLATE_CACHE_DIR || variable == TEMPLATE_TEMP ||
               variable == TEMPLATE_PROGRAM_DIR;
    }
    if (text.size() == 2 && text[1] == u':')
        return true;
    // \\server\share: two separators, then two levels at most.
    if (text.size() > 2 && (text[0] == u'\\' || text[0] == u'/') && (text[1] == u'\\' || text[1] == u'/')) {
        // Counting starts behind the leading pair. "\\server\share" has one separator left and is
        // shared; "\\server\share\app" has two and counts as a folder of its own.
        size_t separators = 0;
        for (size_t i = 2; i < text.size(); i++)
            separators += text[i] == u'\\' || text[i] == u'/';
        return separators <= 1;
    }
    return false;
}

// Checks a --run-dir meant for the cache, which must be the same place on every run. The common
// template rules come first, without the warning about a shared last level, because sharing is
// wanted here. The test for a shared place applies only when no cache name is given, since a given
// name is added below as a folder of its own.
std::u16string pack_cache_check_place(const std::string& text, bool named, std::vector<std::string>& warnings)
{
    std::u16string place = pack_check_run_dir(text, warnings, false);
    // Visits each opening brace in turn. A last name left open ends the search: it has no closing
    // brace to delimit it, and the template check deals with that case.
    for (size_t open = place.find(u'{'); open != std::u16string::npos; open = place.find(u'{', open + 1)) {
        size_t close = place.find(u'}', open);
        if (close == std::u16string::npos)
            break;
        std::wstring name(place.begin() + (long)open + 1, place.begin() + (long)close);
        TemplateVariable variable = template_lookup(name.c_str(), name.size());
        if (variable == TEMPLATE_PID || variable == TEMPLATE_TIME_US || variable == TEMPLATE_RANDOM ||
            variable == TEMPLATE_TIME)
            throw PackError("--run-dir '" + text + "' with --cache: {" + template_variable_name(variable) +
                            "} differs from run to run, so no run would find the cache that the one before made");
    }
    if (!named && pack_is_shared_place(place))
        throw PackError("--run-dir '" + text + "' with --cache: a folder that other programs and the user's files "
                        "share; the cache's key directories, and the removal of old ones, need a folder of the "
                        "product's own: name one below it, or add --cache-name NAME");
    return place;
}


std::u16string pack_utf16_of(const wchar_t* text)
{
    std::u16string utf16;
    for (; *text != 0; text++)
        utf16 += (char16_t)*text;
    return utf16;
}

// A stored template, by the reader the launcher uses and the expander's
// rules; throws naming what.
bool pack_read_template(const std::vector<ResEntry>& tree, const char16_t* resource, const std::string& what,
                        const std::string& shown, std::u16string& text)
{
    // No such resource is a normal answer and returns false, leaving text as it was. A resource
    // that exists but cannot be read, or holds a template with a fault, throws instead.
    const ResEntry* entry = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(resource));
    if (entry == nullptr)
        return false;
    std::string label = shown + " has a damaged " + what + " (resource " + pack_utf16_to_utf8(resource) + ")";
    std::unique_ptr<wchar_t[]> units(new wchar_t[WIDE_PATH_CAPACITY]);
    const char* problem = template_record_read(entry->data.data(), entry->data.size(), units.get(), WIDE_PATH_CAPACITY);
    if (problem != nullptr)
        throw PackError(label + ": it " + problem);
    text = pack_utf16_of(units.get());
    std::wstring wide(units.get());
    TemplateCheck check = template_check(wide.c_str(), wide.size(), WIDE_PATH_CAPACITY);
    if (check.problem != TEMPLATE_FINE)
        throw PackError(pack_template_message(label + ": ", check, wide));
    return true;
}

}  // namespace

// The order of the steps matters: replace refused characters, drop leading blanks, cut to length,
// then trim the end, since the cut itself may leave a dot or blank last. "My: App. " becomes "My_
// App. " and then "My_ App". The result is also compared with a name the user gave, so a change to
// these rules changes which --cache-name values are accepted.
std::u16string pack_cache_folder_name(const std::u16string& name)
{
    static const std::u16string refused = u"<>:\"/\\|?*{}";
    std::u16string safe;
    for (char16_t c : name)
        safe += c < 0x20 || c == 0x7F || refused.find(c) != std::u16string::npos ? u'_' : c;
    size_t start = safe.find_first_not_of(u' ');
    safe = start == std::u16string::npos ? std::u16string() : safe.substr(start);
    if (safe.size() > CACHE_NAME_MAX_UNITS) {
        safe.resize(CACHE_NAME_MAX_UNITS);
        // A surrogate pair is kept whole or not at all.
        if (safe.back() >= 0xD800 && safe.back() <= 0xDBFF)
            safe.pop_back();
    }
    while (!safe.empty() && (safe.back() == u'.' || safe.back() == u' '))
        safe.pop_back();
    // Names made only of dots and blanks end here, as "..." does.
    if (safe.empty())
        return u"app";
    // Windows takes "AUX.txt" for the device whatever follows the dot.
    if (pack_is_device_name(safe))
        safe = u'_' + safe;
    return safe;
}

std::u16string pack_check_run_dir(const std::string& text, std::vector<std::string>& warnings, bool per_run)
{
    std::u16string utf16;
    if (!pack_utf8_to_utf16(text, utf16))
        throw PackError("--run-dir: the template is not UTF-8");
    // Runs before the template rules so that a control character is reported with its own
    // position, counted in UTF-16 units from one.
    for (size_t i = 0; i < utf16.size(); i++) {
        if (pack_is_control(utf16[i]))
            throw PackError("--run-dir '" + text + "': the template holds a control character at character " +
                            std::to_string(i + 1));
    }
    // One wchar_t per UTF-16 unit, as the launcher sees the text.
    std::wstring wide(utf16.begin(), utf16.end());
    TemplateCheck check = template_check(wide.c_str(), wide.size(), WIDE_PATH_CAPACITY);
    if (check.problem != TEMPLATE_FINE)
        throw PackError(pack_template_message("--run-dir '" + text + "': ", check, wide));
    // A relative run directory would be made below whatever folder the
    // program is started in, and be swept or taken over from there.
    if (check.relative)
        throw PackError("--run-dir '" + text + "': the template gives no full path (the run directory would land "
                        "below the current folder); start it with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, "
                        "{PROGRAM_BASE}, {PROGRAM}, a drive (C:\\) or \\\\server\\share");
    // Only a warning, because an unclosed last name still expands, to nothing; the faults above
    // stop the build.
    if (check.ends_in_open_name)
        warnings.push_back("--run-dir '" + text + "': the name opened last is not closed and expands to nothing");
    if (per_run && !check.last_level_per_run)
        warnings.push_back("--run-dir '" + text +
                           "': its last level has no {PID}, {TIME_US} or {RANDOM}, so runs would share one "
                           "directory and a second run would fail while the first is alive");
    return utf16;
}

// The list starts with the entry's kind and the arguments follow in command-line order, so reading
// back depends on that first string being there.
std::vector<uint8_t> pack_entry_record(const std::vector<std::string>& args)
{
    std::vector<std::u16string> strings = {u"" ENTRY_CONFIG_KIND_EXE};
    // Counts each argument with its terminator: "-x" and "a b" make 3 + 4 = 7 units. The kind
    // string is not counted.
    size_t total = 0;
    for (const std::string& arg : args) {
        strings.push_back(pack_fixed_argument(arg));
        total += strings.back().size() + 1;
    }
    // The 4 units held back in this test are also taken off in the message, so both must change
    // together.
    if (args.size() > ENTRY_CONFIG_ARGS_CAPACITY || total + 4 > ENTRY_CONFIG_TEXT_CAPACITY)
        throw PackError("the fixed arguments are too many or too long: at most " +
                        std::to_string(ENTRY_CONFIG_ARGS_CAPACITY) + " of them, " +
                        std::to_string(ENTRY_CONFIG_TEXT_CAPACITY - 4) + " UTF-16 units in all with a terminator each");
    std::vector<uint8_t> bytes;
    text_list_append(strings, bytes);
    return bytes;
}

std::vector<uint8_t> pack_env_record(const std::vector<std::string>& settings)
{
    std::vector<std::u16string> strings;
    size_t total = 0;
    for (const std::string& setting : settings) {
        std::u16string utf16;
        if (!pack_utf8_to_utf16(setting, utf16))
            throw PackError("--env '" + setting + "' is not UTF-8");
        // One wchar_t per UTF-16 unit, as the launcher reads the text.
        std::wstring wide(utf16.begin(), utf16.end());
        const char* problem = env_config_problem(wide.c_str());
        if (problem != nullptr)
            throw PackError("--env '" + setting + "' " + problem);
        strings.push_back(utf16);
        // The terminator is counted too: "A=1" takes 4 units. The limit below is compared with
        // this sum directly, with nothing held back.
        total += utf16.size() + 1;
    }
    if (settings.size() > ENV_CONFIG_VARS_CAPACITY || total > ENV_CONFIG_TEXT_CAPACITY)
        throw PackError("the --env settings are too many or too long: at most " +
                        std::to_string(ENV_CONFIG_VARS_CAPACITY) + " of them, " +
                        std::to_string(ENV_CONFIG_TEXT_CAPACITY) + " UTF-16 units in all with a terminator each");
    std::vector<uint8_t> bytes;
    text_list_append(strings, bytes);
    return bytes;
}

// In cached mode a given --run-dir goes into the cache record and the run-directory record stays
// untouched. With neither option nothing is written, and the launcher's own template applies.
void pack_directory_records(const PackRunOptions& options, const std::u16string& product, const std::string& output,
                            PackRunSettings& settings, std::vector<std::string>& warnings)
{
    if (options.cached) {
        // The product's own folder: named on purpose, so that the versions
        // of one product share it (and the collection takes the older), or
        // by default after the executable and the product it names, so
        // that two different executables never share one by accident.
        std::u16string name;
        if (options.cache_name_given && !pack_utf8_to_utf16(options.cache_name, name))
            throw PackError("--cache-name: the name is not UTF-8");
        // A name the user chose is refused rather than quietly altered: "tool." would turn into
        // "tool", so it throws and shows that form.
        if (options.cache_name_given && pack_cache_folder_name(name) != name)
            throw PackError("--cache-name '" + options.cache_name + "': not one folder name as it stands (it would "
                            "be '" + pack_utf16_to_utf8(pack_cache_folder_name(name)) + "')");
        // For an output "setup.exe" and the product "Viewer" the name is "Viewer (setup)"; without
        // a product it is "setup". Cleaning comes after joining, so the length cut covers the
        // whole.
        if (!options.cache_name_given) {
            pack_utf8_to_utf16(pack_host_name(fs::u8path(output).stem()), name);
            if (!product.empty())
                name = product + u" (" + name + u")";
            name = pack_cache_folder_name(name);
        }
        std::u16string place;
        // The name can be joined to the template as it is: braces and separators have been
        // replaced or refused above, so it adds neither a variable nor a further level.
        if (!options.run_dir_given)
            place = u"{CACHE_DIR}\\Molber\\" + name;
        else if (options.cache_name_given) {
            place = pack_cache_check_place(options.run_dir, true, warnings);
            // "D:\cache\" and "D:\cache" both lead to "D:\cache\tool" for the name "tool".
            while (place.back() == u'\\' || place.back() == u'/')
                place.pop_back();
            place += u"\\" + name;
        }
        else
            place = pack_cache_check_place(options.run_dir, false, warnings);
        settings.cache = pack_template_record(place);
    } else if (options.run_dir_given) {
        settings.run_dir = pack_template_record(pack_check_run_dir(options.run_dir, warnings));
    }
}

void pack_run_settings_apply(const PackRunSettings& settings, std::vector<ResEntry>& tree)
{
    // An elevated run would take the cache from the user's own folder,
    // where any unelevated process of the same user may write: a DLL put
    // there (the check sees names and sizes only) would run elevated.
    std::vector<const ResEntry*> manifests = res_of_type(tree, RES_TYPE_MANIFEST);
    // Only the first manifest is read. No manifest, or one that gives no level, passes the test
    // below like asInvoker. The test stands before the first change, so a refusal leaves the tree
    // as it was.
    std::string level =
        manifests.empty() ? std::string()
                          : manifest_level(std::string(manifests[0]->data.begin(), manifests[0]->data.end()));
    if (!settings.cache.empty() && !level.empty() && level != "asInvoker")
        throw PackError("--cache with the execution level '" + level +
                        "': an elevated run would load from a cache that the user's unelevated processes can "
                        "change; the cached mode takes asInvoker only (leave --cache out for a directory per run)");
    // All four records are set even when empty, so that a stub packed before does not pass its old
    // settings on to the new image.
    res_set(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_RUN_DIR_RESOURCE), settings.run_dir);
    pack_entry_record_apply(settings.entry, tree);
    res_set(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_CACHE_RESOURCE), settings.cache);
    res_set(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_ENV_RESOURCE), settings.env);
}

void pack_entry_record_apply(const std::vector<uint8_t>& entry, std::vector<ResEntry>& tree)
{
    res_set(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_ENTRY_RESOURCE), entry);
}

PackStoredRun pack_read_run_settings(const std::vector<ResEntry>& tree, const std::string& shown)
{
    PackStoredRun stored;
    const ResEntry* entry = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_ENTRY_RESOURCE));
    // The record's presence decides the kind: without one, program stays false and the entry is a
    // library.
    if (entry != nullptr) {
        std::unique_ptr<EntryConfig> config(new EntryConfig);
        if (!entry_config_parse(entry->data.data(), entry->data.size(), config.get()))
            throw PackError(shown + " has a damaged entry configuration (resource " IMAGE_CONFIG_ENTRY_RESOURCE ")");
        stored.program = true;
        for (size_t i = 0; i < config->arg_count; i++)
            stored.args.push_back(pack_utf16_of(entry_config_arg(config.get(), i)));
    }
    stored.run_dir_stored =
        pack_read_template(tree, u"" IMAGE_CONFIG_RUN_DIR_RESOURCE, "run-directory template", shown, stored.run_dir);
    stored.cached = pack_read_template(tree, u"" IMAGE_CONFIG_CACHE_RESOURCE, "cache place", shown, stored.cache_place);
    const ResEntry* env = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_ENV_RESOURCE));
    if (env != nullptr) {
        std::unique_ptr<EnvConfig> config(new EnvConfig);
        if (!env_config_parse(env->data.data(), env->data.size(), config.get()))
            throw PackError(shown + " has a damaged environment (resource " IMAGE_CONFIG_ENV_RESOURCE ")");
        // The parsed form holds name and value apart; they are joined again into the NAME=VALUE
        // form of the option.
        for (size_t i = 0; i < config->count; i++)
            stored.env.push_back(pack_utf16_of(env_config_name(config.get(), i)) + u"=" +
                                 pack_utf16_of(env_config_value(config.get(), i)));
    }
    const ResEntry* key = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" IMAGE_CONFIG_KEY_RESOURCE));
    if (key != nullptr) {
        // One unit more than the key's length, for the terminator that the assignment to the
        // string below relies on.
        char text[PAYLOAD_KEY_LENGTH + 1];
        if (!key_record_read(key->data.data(), key->data.size(), text))
            throw PackError(shown + " has a damaged payload key (resource " IMAGE_CONFIG_KEY_RESOURCE ")");
        stored.key = text;
    }
    return stored;
}
