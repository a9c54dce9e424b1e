// UTF-8 and UTF-16 text: the strict conversion, and text made safe to print.
#include "tools/pack/base/text.h"

#include <stdio.h>

namespace {

// Decodes one UTF-8 sequence at text[i]; false when it is not well formed.
bool pack_decode_utf8(const std::string& text, size_t& i, uint32_t& code)
{
    unsigned char lead = (unsigned char)text[i];
    int extra;
    uint32_t minimum;
    if (lead < 0x80) {
        code = lead;
        i++;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads C0 and C1 are left out because two bytes starting with them could only spell a
        // code below 0x80, an overlong form.
        extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // i is a valid index here, so the subtraction cannot wrap. A sequence cut off by the end of
    // the text fails before any byte past it is read.
    if (text.size() - i - 1 < (size_t)extra)
        return false;
    for (int k = 1; k <= extra; k++) {
        unsigned char next = (unsigned char)text[i + k];
        if ((next & 0xC0) != 0x80)
            return false;
        code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below its
    // minimum of 0x800, and F4 90 80 80 to 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    // i moves only on success, so after a failure it still points at the lead byte.
    i += extra + 1;
    return true;
}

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

}  // namespace

bool pack_is_control(char16_t unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

bool pack_has_lone_surrogate(const std::u16string& utf16)
{
    for (size_t i = 0; i < utf16.size(); i++) {
        char16_t unit = utf16[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // A low unit seen here has no partner, since the low half of a valid pair is stepped over
        // below.
        if (low || (high && (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF)))
            return true;
        i += high;
    }
    return false;
}

bool pack_is_bidi_control(uint32_t code)
{
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// On false, utf16 keeps what was decoded before the bad sequence.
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
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
            // give DE00.
            code -= 0x10000;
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
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            pack_append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            i++;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Each unpaired surrogate is replaced by itself, so the unit after it is still
            // converted normally.
            pack_append_utf8(out, 0xFFFD);
        } else {
            pack_append_utf8(out, unit);
        }
    }
    return out;
}

std::string pack_printable(const std::string& utf8)
{
    std::string out;
    char escape[12];
    size_t i = 0;
    while (i < utf8.size()) {
        size_t start = i;
        uint32_t code;
        if (!pack_decode_utf8(utf8, i, code)) {
            snprintf(escape, sizeof escape, "\\x%02X", (unsigned char)utf8[start]);
            out += escape;
            // Only one byte is given up, so decoding resumes at the next: E2 followed by 'A'
            // prints as \xE2A.
            i = start + 1;
        } else if (code < 0x80 && pack_is_control((char16_t)code)) {
            snprintf(escape, sizeof escape, "\\x%02X", (unsigned)code);
            out += escape;
        } else if ((code < 0x100 && pack_is_control((char16_t)code)) || pack_is_bidi_control(code)) {
            snprintf(escape, sizeof escape, "\\u%04X", (unsigned)code);
            out += escape;
        } else {
            out.append(utf8, start, i - start);
        }
    }
    return out;
}
