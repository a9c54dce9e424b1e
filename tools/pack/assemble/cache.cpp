// The cached mode's place: its default name, the check of a given
// template, and its resource.
#include "tools/pack/assemble/cache.h"

#include "common/wide.h"
#include "templates/template_rules.h"
#include "tools/pack/base/error.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/base/text.h"

#include <algorithm>

// Settles the folder template for cached mode and carries it in the launcher's resource tree. A
// default place is built from a cleaned-up name, while a given template passes the general
// run-directory check and then a second one for variables that change between runs. Writing and
// reading use the same RCDATA entry and the same byte layout, so a change to one needs the other.
enum { CACHE_NAME_MAX_UNITS = 64 };

static bool is_device_name(const std::u16string& name)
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
    // Exactly four units are needed: COM1 and LPT9 match, COM10 does not.
    return upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0) &&
           upper[3] >= u'0' && upper[3] <= u'9';
}

std::u16string pack_cache_folder_name(const std::u16string& name)
{
    static const std::u16string refused = u"<>:\"/\\|?*{}";
    std::u16string safe;
    for (char16_t c : name)
        safe += c < 0x20 || c == 0x7F || refused.find(c) != std::u16string::npos ? u'_' : c;
    // Leading blanks go before the cut, so they use up none of the 64 units.
    size_t start = safe.find_first_not_of(u' ');
    safe = start == std::u16string::npos ? std::u16string() : safe.substr(start);
    if (safe.size() > CACHE_NAME_MAX_UNITS) {
        safe.resize(CACHE_NAME_MAX_UNITS);
        // A surrogate pair is kept whole or not at all.
        if (safe.back() >= 0xD800 && safe.back() <= 0xDBFF)
            safe.pop_back();
    }
    // This follows the cut because the cut can leave a new dot or blank at the end: 63 letters, a
    // blank and more text shrink to 63 units.
    while (!safe.empty() && (safe.back() == u'.' || safe.back() == u' '))
        safe.pop_back();
    if (safe.empty())
        return u"app";
    // Windows takes "AUX.txt" for the device whatever follows the dot.
    if (is_device_name(safe))
        safe = u'_' + safe;
    return safe;
}

std::u16string pack_cache_default_place(const std::u16string& name)
{
    return u"{CACHE_DIR}\\Molber\\" + pack_cache_folder_name(name);
}

std::u16string pack_cache_check_place(const std::string& text, std::vector<std::string>& warnings)
{
    std::u16string place = pack_check_run_dir(text, warnings, false);
    for (size_t open = place.find(u'{'); open != std::u16string::npos; open = place.find(u'{', open + 1)) {
        size_t close = place.find(u'}', open);
        // With no closing brace after this one, no later opening brace can have one either.
        if (close == std::u16string::npos)
            break;
        std::wstring name(place.begin() + (long)open + 1, place.begin() + (long)close);
        TemplateVariable variable = template_lookup(name.c_str(), name.size());
        if (variable == TEMPLATE_PID || variable == TEMPLATE_TIME_US || variable == TEMPLATE_RANDOM ||
            variable == TEMPLATE_TIME)
            throw PackError("--run-dir '" + text + "' with --cache: {" + template_variable_name(variable) +
                            "} differs from run to run, so no run would find the cache that the one before made");
    }
    return place;
}

void pack_cache_apply(const std::u16string& place, std::vector<ResEntry>& tree)
{
    ResKey name = res_name(u"" TEMPLATE_CACHE_RESOURCE);
    // The old entry goes before the test for an empty place, so a tree that already holds a place
    // loses it when the per-run mode is chosen, and storing twice leaves one entry.
    tree.erase(std::remove_if(tree.begin(), tree.end(),
                              [&](const ResEntry& e) { return e.type == res_id(RES_TYPE_RCDATA) && e.name == name; }),
               tree.end());
    if (place.empty())
        return;
    ResEntry entry;
    entry.type = res_id(RES_TYPE_RCDATA);
    entry.name = name;
    // Low byte first, with a closing zero unit: "C:" is stored as 43 00 3A 00 00 00.
    for (char16_t c : place + u'\0') {
        entry.data.push_back((uint8_t)c);
        entry.data.push_back((uint8_t)(c >> 8));
    }
    tree.push_back(std::move(entry));
}

bool pack_cache_stored(const std::vector<ResEntry>& tree, std::u16string& place)
{
    const ResEntry* entry = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"" TEMPLATE_CACHE_RESOURCE));
    if (entry == nullptr)
        return false;
    place.clear();
    // Ends at the zero unit or at the end of the data, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < entry->data.size(); i += 2) {
        char16_t c = (char16_t)(entry->data[i] | entry->data[i + 1] << 8);
        if (c == 0)
            break;
        place += c;
    }
    return true;
}
