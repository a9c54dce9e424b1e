// The manifest's tag scanner: tags, attributes, elements by local name.
#include "tools/pack/pe/manifest_scan.h"

#include <string>

const char* const MANIFEST_ASM_V1 = "urn:schemas-microsoft-com:asm.v1";
const char* const MANIFEST_ASM_V3 = "urn:schemas-microsoft-com:asm.v3";

namespace {

// The end of the construct that starts at text[at] == '<', or npos.
size_t manifest_skip(const std::string& text, size_t at, const char* opener, const char* closer)
{
    size_t length = std::char_traits<char>::length(opener);
    if (text.compare(at, length, opener) != 0)
        return std::string::npos;
    size_t end = text.find(closer, at + length);
    return end == std::string::npos ? text.size() + 1 : end + std::char_traits<char>::length(closer);
}

// The end of a tag (after its '>'), quotes respected; npos when unclosed.
size_t manifest_tag_end(const std::string& text, size_t at)
{
    char quote = 0;
    for (size_t i = at + 1; i < text.size(); i++) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return std::string::npos;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

bool manifest_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool manifest_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' || (unsigned char)c >= 0x80;
}

bool manifest_name_char(char c)
{
    return manifest_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The name after its prefix.
std::string manifest_local(const std::string& name)
{
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// " at line L, column C" for byte at of text, columns in characters.
std::string manifest_position(const std::string& text, size_t at)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        } else if (((unsigned char)text[i] & 0xC0) != 0x80) {
            column++;
        }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// A start tag's attributes (name = quoted value, each after white space),
// then an optional '/', then '>'; a closing tag's name, then '>'. tag runs
// from its '<' to its '>'; name_end is where its name ends. False when the
// tag is not of that shape.
bool manifest_tag_attributes(const std::string& tag, size_t name_end, bool closing,
                             std::vector<ManifestAttribute>& attributes)
{
    attributes.clear();
    size_t at = name_end;
    size_t last = tag.size() - 1;
    for (;;) {
        size_t space = at;
        while (at < last && manifest_is_space(tag[at]))
            at++;
        if (at == last || (!closing && at + 1 == last && tag[at] == '/'))
            return true;
        if (closing || at == space)
            return false;
        ManifestAttribute attribute;
        size_t name_at = at;
        while (at < last && manifest_name_char(tag[at]))
            at++;
        if (at == name_at)
            return false;
        attribute.name = tag.substr(name_at, at - name_at);
        while (at < last && manifest_is_space(tag[at]))
            at++;
        if (at == last || tag[at] != '=')
            return false;
        at++;
        while (at < last && manifest_is_space(tag[at]))
            at++;
        if (at == last || (tag[at] != '"' && tag[at] != '\''))
            return false;
        size_t close = tag.find(tag[at], at + 1);
        if (close == std::string::npos || close >= last)
            return false;
        attribute.value_at = at + 1;
        attribute.value = tag.substr(at + 1, close - at - 1);
        attributes.push_back(std::move(attribute));
        at = close + 1;
    }
}

// The value of attribute name of a start tag, or "" with found = false.
std::string manifest_attribute(const std::string& tag, size_t name_end, const std::string& name, bool& found,
                               size_t* value_at)
{
    found = false;
    std::vector<ManifestAttribute> attributes;
    if (!manifest_tag_attributes(tag, name_end, false, attributes))
        return std::string();
    for (const ManifestAttribute& a : attributes) {
        if (a.name == name) {
            found = true;
            if (value_at != nullptr)
                *value_at = a.value_at;
            return a.value;
        }
    }
    return std::string();
}

// The one tag scanner: what starts at text[at] == '<'. For a tag, fills
// tag; for a skipped construct, tag.end is where it ends.
ManifestToken manifest_scan(const std::string& text, size_t at, ManifestTag& tag)
{
    size_t skip = manifest_skip(text, at, "<!--", "-->");
    if (skip == std::string::npos)
        skip = manifest_skip(text, at, "<![CDATA[", "]]>");
    if (skip == std::string::npos)
        skip = manifest_skip(text, at, "<?", "?>");
    if (skip != std::string::npos) {
        tag.end = skip;
        return skip > text.size() ? ManifestToken::unclosed_skipped : ManifestToken::skipped;
    }
    if (text.compare(at, 2, "<!") == 0)
        return ManifestToken::doctype;
    size_t end = manifest_tag_end(text, at);
    if (end == std::string::npos)
        return ManifestToken::unclosed_tag;
    tag.start = at;
    tag.end = end;
    tag.closing = text[at + 1] == '/';
    size_t name_at = at + (tag.closing ? 2 : 1);
    tag.name_end = name_at;
    while (tag.name_end < end && manifest_name_char(text[tag.name_end]))
        tag.name_end++;
    tag.name = text.substr(name_at, tag.name_end - name_at);
    tag.empty = !tag.closing && text[end - 2] == '/';
    return ManifestToken::tag;
}

// The next tag from at on, comments, CDATA sections and processing
// instructions skipped; false at the end or at broken markup.
bool manifest_next_tag(const std::string& text, size_t& at, ManifestTag& tag)
{
    while ((at = text.find('<', at)) != std::string::npos) {
        ManifestToken token = manifest_scan(text, at, tag);
        if (token == ManifestToken::skipped) {
            at = tag.end;
            continue;
        }
        if (token != ManifestToken::tag)
            return false;
        at = tag.end;
        return true;
    }
    return false;
}

// The first start tag of element name at or after from.
bool manifest_find_element(const std::string& text, const std::string& name, ManifestTag& tag, size_t from)
{
    size_t at = from;
    while (manifest_next_tag(text, at, tag)) {
        if (!tag.closing && manifest_local(tag.name) == name)
            return true;
    }
    return false;
}

// Where the element that starts with the start tag open ends (after its
// closing tag), or npos.
size_t manifest_element_end(const std::string& text, const ManifestTag& open)
{
    if (open.empty)
        return open.end;
    size_t at = open.end;
    int depth = 1;
    ManifestTag tag;
    while (manifest_next_tag(text, at, tag)) {
        if (tag.name != open.name || tag.empty)
            continue;
        depth += tag.closing ? -1 : 1;
        if (depth == 0)
            return tag.end;
    }
    return std::string::npos;
}

