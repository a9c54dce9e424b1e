// Entry names: conversion, the refusal rules and case folding.
#include "tools/pack/pack_names.h"

#include "tools/pack/pack_error.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

namespace {

// Names pass through here in two directions: host text in UTF-8 becomes checked UTF-16 entry
// names, and entry names become UTF-8 again for messages. pack_entry_name joins a destination and
// host levels with backslashes, converts the result and hands it to pack_name_problem, which tests
// the units, then each level. The refusal rules return a phrase, empty when nothing is wrong, and
// pack_entry_name turns the phrase into a PackError. Folding works unit by unit from a table of
// case runs, and serves both the device name test and callers that compare names.
struct PackCaseRun {
    uint16_t first;
    uint16_t last;
    uint16_t step;
    int32_t delta;
};

#include "tools/pack/pack_case_table.inc"

// Decodes one UTF-8 sequence at text[i]; false when it is not well formed.
bool pack_decode_utf8(const std::string& text, size_t& i, uint32_t& code)
{
    // The caller must pass i below text.size(). On success i moves past the whole sequence; on
    // failure it stays put, so the caller decides how far to skip.
    unsigned char lead = (unsigned char)text[i];
    int extra;
    uint32_t minimum;
    if (lead < 0x80) {
        code = lead;
        i++;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Lead bytes 0xC0 and 0xC1 fall through to the refusal, since they could only start an
        // overlong form of an ASCII character.
        extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // Because i is below the size, this subtraction cannot wrap. It keeps the loop below from
    // reading past the end of a cut-off sequence.
    if (text.size() - i - 1 < (size_t)extra)
        return false;
    for (int k = 1; k <= extra; k++) {
        unsigned char next = (unsigned char)text[i + k];
        if ((next & 0xC0) != 0x80)
            return false;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below its
    // minimum of 0x800, and F4 90 80 80 to 0x110000, above the Unicode limit.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    i += extra + 1;
    return true;
}

// Does not check the code point, so callers must keep surrogates and values above 0x10FFFF away;
// pack_utf16_to_utf8 replaces lone surrogates before it calls this.
void pack_append_utf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += (char)code;
    } else if (code < 0x800) {
        out += (char)(0xC0 | (code >> 6));
        out += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += (char)(0xE0 | (code >> 12));
        out += (char)(0x80 | ((code >> 6) & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    } else {
        out += (char)(0xF0 | (code >> 18));
        out += (char)(0x80 | ((code >> 12) & 0x3F));
        out += (char)(0x80 | ((code >> 6) & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    }
}

bool pack_is_control(char16_t unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

bool pack_is_device_name(const std::u16string& level)
{
    // Windows drops the blanks before the extension when it looks for a
    // device: "nul .txt" is NUL.
    size_t end = std::min(level.find(u'.'), level.size());
    while (end > 0 && level[end - 1] == u' ')
        end--;
    // Testing the length first means that only short names are folded; the longest entry in the
    // list, CONOUT$, has 7 units.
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

// The order of the tests matters: back() needs a level that is not empty, and "." and ".." must
// come before the trailing dot rule to get their own message.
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

// When this returns false, utf16 still holds the units decoded before the bad sequence, so the
// caller must not use it.
bool pack_utf8_to_utf16(const std::string& utf8, std::u16string& utf16)
{
    utf16.clear();
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t code;
        if (!pack_decode_utf8(utf8, i, code))
            return false;
        if (code < 0x10000) {
            utf16 += (char16_t)code;
        } else {
            code -= 0x10000;
            // The 20 bits left after the subtraction are split in two: U+1F600 leaves 0xF600,
            // which gives 0xD83D and 0xDE00.
            utf16 += (char16_t)(0xD800 + (code >> 10));
            utf16 += (char16_t)(0xDC00 + (code & 0x3FF));
        }
    }
    return true;
}

std::string pack_utf16_to_utf8(const std::u16string& utf16)
{
    std::string out;
    for (size_t i = 0; i < utf16.size(); i++) {
        uint32_t unit = utf16[i];
        // A high surrogate counts as half of a pair only when a low one follows directly. The low
        // unit is then skipped, as it would otherwise be reported as a lone surrogate too.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            pack_append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            i++;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            pack_append_utf8(out, 0xFFFD);
        } else {
            pack_append_utf8(out, unit);
        }
    }
    return out;
}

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
        // Looping over a std::string leaves out the literal's terminating zero, which would
        // otherwise change the rank of NUL from 1 to 4.
        for (char c : std::string("?*|\"<>"))
            rank[(int)c] = 4;
    }
};

int pack_unit_rank(char16_t unit)
{
    // The table is built once, on the first call, and only read afterwards.
    static const PackAsciiRanks ascii;
    if (unit >= 0x80)
        return unit <= 0x9F ? 1 : 0;
    return ascii.rank[unit];
}

std::string pack_name_problem(const std::u16string& name)
{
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
        // The lowest rank wins wherever it stands in the name: "a/b:c" is reported for its colon
        // (2), not for the slash (3) that comes first.
        if (here != 0 && (rank == 0 || here < rank))
            rank = here;
    }
    if (rank != 0)
        return unit_problems[rank];
    if (name[0] == u'\\')
        return "is absolute";
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        // For the last level end is npos, and substr cuts the oversized count down to what is
        // left. A name that ends in a backslash yields an empty last level and is refused.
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
        // With an empty destination no separator goes in front of the first level, or the name
        // would begin with a backslash and be refused as absolute.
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

char16_t pack_fold_unit(char16_t unit)
{
    if (unit < 0x80)
        return unit >= u'a' && unit <= u'z' ? (char16_t)(unit - 0x20) : unit;
    for (const PackCaseRun& run : pack_case_runs) {
        // Stopping here relies on the table being in ascending order of first.
        if (unit < run.first)
            break;
        // The step lets one run cover alternating letters: with first 0x101, step 2 and delta -1,
        // 0x103 becomes 0x102 while 0x102 itself is left alone.
        if (unit <= run.last && (unit - run.first) % run.step == 0)
            return (char16_t)(unit + run.delta);
    }
    return unit;
}

// Folding replaces units one for one, so the length stays the same and a position in the folded
// name is also valid in the original.
std::u16string pack_fold_name(const std::u16string& name)
{
    std::u16string folded = name;
    for (char16_t& unit : folded)
        unit = pack_fold_unit(unit);
    return folded;
}

std::string pack_printable(const std::string& utf8)
{
    std::string out;
    char escape[12];
    size_t i = 0;
    while (i < utf8.size()) {
        size_t start = i;
        uint32_t code;
        // A malformed sequence costs one escaped byte, and decoding resumes at the very next byte,
        // so valid text after it still comes out readable.
        if (!pack_decode_utf8(utf8, i, code)) {
            snprintf(escape, sizeof escape, "\\x%02X", (unsigned char)utf8[start]);
            out += escape;
            i = start + 1;
        } else if (code < 0x80 && pack_is_control((char16_t)code)) {
            snprintf(escape, sizeof escape, "\\x%02X", (unsigned)code);
            out += escape;
        } else if (code < 0x100 && pack_is_control((char16_t)code)) {
            snprintf(escape, sizeof escape, "\\u%04X", (unsigned)code);
            out += escape;
        } else {
            out.append(utf8, start, i - start);
        }
    }
    return out;
}
