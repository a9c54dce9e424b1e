// Entry names: the refusal rules and case folding.
#include "tools/pack/payload/names.h"

#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

namespace {

struct PackCaseRun {
    uint16_t first;
    uint16_t last;
    uint16_t step;
    int32_t delta;
};

#include "tools/pack/payload/case_table.inc"


bool pack_is_device_name(const std::u16string& level)
{
    // Windows drops the blanks before the extension when it looks for a
    // device: "nul .txt" is NUL.
    size_t end = std::min(level.find(u'.'), level.size());
    while (end > 0 && level[end - 1] == u' ')
        end--;
    if (end > 7)
        return false;  // longer than any device name
    std::u16string base = pack_fold_name(level.substr(0, end));
    static const char16_t* const devices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* device : devices) {
        if (base == device)
            return true;
    }
    // COM1..COM9 and LPT1..LPT9 (digits only; superscripts count on some
    // Windows versions and are refused with them).
    if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0))
        return (base[3] >= u'0' && base[3] <= u'9') || base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3;
    return false;
}

std::string pack_level_problem(const std::u16string& level)
{
    if (level.empty())
        return "has an empty level";
    if (level == u"." || level == u"..")
        return "has a '.' or '..' level";
    if (level.size() > PACK_LEVEL_MAX_UNITS)
        return "has a level longer than " + std::to_string(PACK_LEVEL_MAX_UNITS) + " UTF-16 code units";
    // Windows drops trailing dots and spaces: ".. " would become "..", and
    // "LIB.DLL." the same file as "lib.dll".
    if (level.back() == u'.' || level.back() == u' ')
        return "has a level that ends in a dot or a space";
    if (pack_is_device_name(level))
        return "has a level that is a Windows device name";
    return std::string();
}

}  // namespace


// What one unit alone makes wrong with a name, in the order the rules are
// reported: 0 nothing, then control, colon, slash, a character Windows
// refuses.
struct PackAsciiRanks {
    uint8_t rank[128] = {0};
    PackAsciiRanks()
    {
        for (int unit = 0; unit < 0x20; unit++)
            rank[unit] = 1;
        rank[0x7F] = 1;
        rank[(int)':'] = 2;
        rank[(int)'/'] = 3;
        for (char c : std::string("?*|\"<>"))
            rank[(int)c] = 4;
    }
};

int pack_unit_rank(char16_t unit)
{
    static const PackAsciiRanks ascii;
    if (unit >= 0x80)
        return unit <= 0x9F ? 1 : 0;
    return ascii.rank[unit];
}

namespace {
PackNameTarget pack_current_target = PackNameTarget::for_windows;
}

void pack_set_name_target(PackNameTarget target)
{
    pack_current_target = target;
}

PackNameTarget pack_name_target()
{
    return pack_current_target;
}

std::string pack_name_problem(const std::u16string& name)
{
    if (pack_current_target == PackNameTarget::for_linux)
        return pack_linux_name_problem(name);
    static const char* const unit_problems[] = {
        "",
        "contains a NUL or control character",
        // A colon makes a drive ("C:x") or an alternate data stream ("a:b").
        "contains a colon",
        "contains a forward slash",
        "contains one of ? * | \" < >, which Windows refuses in file names",
    };
    if (name.empty())
        return "is empty";
    if (name.size() > PACK_NAME_MAX_UNITS)
        return "is longer than " + std::to_string(PACK_NAME_MAX_UNITS) + " UTF-16 code units";
    int rank = 0;
    for (char16_t unit : name) {
        int here = pack_unit_rank(unit);
        if (here != 0 && (rank == 0 || here < rank))
            rank = here;
    }
    if (rank != 0)
        return unit_problems[rank];
    // A lone surrogate is no character: no host outside Windows has a file
    // name for it, so extract could not write what verify passed.
    if (pack_has_lone_surrogate(name))
        return "has a lone surrogate";
    if (name[0] == u'\\')
        return "is absolute";
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        std::string problem = pack_level_problem(name.substr(start, end - start));
        if (!problem.empty())
            return problem;
        if (end == std::u16string::npos)
            return std::string();
        start = end + 1;
    }
}

std::u16string pack_entry_name(const std::string& dest, const std::vector<std::string>& host_levels,
                               const std::string& shown)
{
    std::string joined = dest;
    for (char& c : joined) {
        if (c == '/')
            c = '\\';
    }
    for (const std::string& level : host_levels) {
        // On Windows the backslash would split this one host name in two.
        if (level.find('\\') != std::string::npos)
            throw PackError("host file name '" + level + "' in '" + shown + "' contains a backslash");
        if (!joined.empty())
            joined += '\\';
        joined += level;
    }
    std::u16string name;
    if (!pack_utf8_to_utf16(joined, name))
        throw PackError("name of '" + shown + "' is not valid UTF-8");
    std::string problem = pack_name_problem(name);
    if (!problem.empty())
        throw PackError("name '" + joined + "' of '" + shown + "' " + problem);
    return name;
}

bool pack_is_short_name_shape(const std::u16string& level)
{
    if (pack_current_target == PackNameTarget::for_linux)
        return false;
    size_t dot = level.find(u'.');
    size_t base_end = dot == std::u16string::npos ? level.size() : dot;
    if (base_end > 8 || (dot != std::u16string::npos && (level.size() - dot - 1 > 3 || level.size() == dot + 1)))
        return false;
    if (dot != std::u16string::npos && level.find(u'.', dot + 1) != std::u16string::npos)
        return false;
    size_t digits = base_end;
    while (digits > 0 && level[digits - 1] >= u'0' && level[digits - 1] <= u'9')
        digits--;
    return digits < base_end && digits >= 2 && level[digits - 1] == u'~';
}

char16_t pack_fold_unit(char16_t unit)
{
    if (pack_current_target == PackNameTarget::for_linux)
        return unit;
    if (unit < 0x80)
        return unit >= u'a' && unit <= u'z' ? (char16_t)(unit - 0x20) : unit;
    for (const PackCaseRun& run : pack_case_runs) {
        if (unit < run.first)
            break;
        if (unit <= run.last && (unit - run.first) % run.step == 0)
            return (char16_t)(unit + run.delta);
    }
    return unit;
}

std::u16string pack_fold_name(const std::u16string& name)
{
    std::u16string folded = name;
    for (char16_t& unit : folded)
        unit = pack_fold_unit(unit);
    return folded;
}
