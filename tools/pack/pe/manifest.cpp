// Manifest text. The check takes a strict part of XML, as far as the
// loader's XML parser would refuse it and a little further: characters XML
// allows, balanced elements, comments without "--", processing instructions
// with a name and the declaration only first, CDATA sections inside the
// root, attributes quoted, once each and without '<', only the five named
// entities and character references, names that start as XML names do,
// and prefixes that are declared. What it refuses is named with its line
// and column. The edits find elements by their local name, whatever prefix
// their namespace has.
#include "tools/pack/pe/manifest.h"

#include "tools/pack/base/text.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include <utility>
#include <vector>

namespace {

const char* const MANIFEST_ASM_V1 = "urn:schemas-microsoft-com:asm.v1";
const char* const MANIFEST_ASM_V3 = "urn:schemas-microsoft-com:asm.v3";
const size_t MANIFEST_MAX_DEPTH = 64;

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

// One attribute of a start tag: its name, its value as written, where the
// value starts in the tag.
struct ManifestAttribute {
    std::string name;
    std::string value;
    size_t value_at = 0;
};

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
                               size_t* value_at = nullptr)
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

// What the scanner finds at a '<': a tag, a comment, CDATA section or
// processing instruction (skipped by every reader), or markup that no
// reader takes.
enum class ManifestToken { tag, skipped, unclosed_skipped, doctype, unclosed_tag };

struct ManifestTag {
    size_t start = 0;
    size_t end = 0;  // after its '>'
    std::string name;
    size_t name_end = 0;
    bool closing = false;
    bool empty = false;  // <name/>
};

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
bool manifest_find_element(const std::string& text, const std::string& name, ManifestTag& tag, size_t from = 0)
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

// Removes every element called name (with its content).
void manifest_remove_element(std::string& text, const std::string& name)
{
    ManifestTag tag;
    size_t from = 0;
    while (manifest_find_element(text, name, tag, from)) {
        size_t end = manifest_element_end(text, tag);
        if (end == std::string::npos)
            return;
        text.erase(tag.start, end - tag.start);
        from = tag.start;
    }
}

// Inserts part in front of the root's closing tag; a root written as
// <assembly .../> is opened and closed around it.
void manifest_insert_before_end(std::string& text, const std::string& part)
{
    size_t at = 0;
    size_t root_end = std::string::npos;
    ManifestTag tag;
    ManifestTag root;
    bool root_seen = false;
    while (manifest_next_tag(text, at, tag)) {
        if (!root_seen && !tag.closing) {
            root = tag;
            root_seen = true;
        }
        if (tag.closing && tag.name == root.name)
            root_end = tag.start;
    }
    if (root_end != std::string::npos) {
        text.insert(root_end, part);
    } else if (root_seen && root.empty) {
        size_t slash = text.rfind('/', root.end - 1);
        text.replace(slash, root.end - slash, ">\n" + part + "</" + root.name + ">");
    }
}

// Whether code is a character XML allows in a document.
bool manifest_xml_char(uint32_t code)
{
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
}

// The first character XML does not allow, as "U+XXXX"; npos when none.
size_t manifest_bad_char(const std::u16string& wide, const std::string& text, std::string& shown)
{
    size_t byte = 0;
    for (size_t i = 0; i < wide.size(); i++) {
        uint32_t code = wide[i];
        bool pair = code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size();
        if (!pair && !manifest_xml_char(code)) {
            char hex[16];
            snprintf(hex, sizeof hex, "U+%04X", (unsigned)code);
            shown = hex;
            return byte;
        }
        i += pair;
        byte += pair ? 4 : code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
    }
    (void)text;
    return std::string::npos;
}

// Why the '&' at text[at] starts no reference XML knows without a document
// type, or ""; end is after its ';'.
std::string manifest_reference_problem(const std::string& text, size_t at, size_t& end)
{
    size_t limit = std::min(text.size(), at + 12);
    size_t semi = text.find(';', at);
    if (semi == std::string::npos || semi > limit)
        return "has an '&' that starts no entity or character reference";
    std::string body = text.substr(at + 1, semi - at - 1);
    end = semi + 1;
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot")
        return std::string();
    if (body.size() >= 2 && body[0] == '#') {
        bool hex = body[1] == 'x';
        std::string digits = body.substr(hex ? 2 : 1);
        uint32_t code = 0;
        bool fine = !digits.empty() && digits.size() <= 8;
        for (char c : digits) {
            int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            fine = fine && v >= 0;
            code = code * (hex ? 16 : 10) + (uint32_t)(v < 0 ? 0 : v);
        }
        if (fine && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && manifest_xml_char(code))
            return std::string();
        return "has a character reference '&" + body + ";' to no character XML allows";
    }
    return "has the entity '&" + body + ";', which is not defined (only &lt; &gt; &amp; &apos; &quot;)";
}

// Why the references of a span (text or an attribute value) are refused;
// where is set to the offending byte.
std::string manifest_span_problem(const std::string& text, size_t from, size_t to, size_t& where)
{
    for (size_t at = from; at < to; at++) {
        if (text[at] != '&')
            continue;
        size_t end = at;
        std::string problem = manifest_reference_problem(text, at, end);
        if (!problem.empty() || end > to) {
            where = at;
            return problem.empty() ? "has an '&' that starts no entity or character reference" : problem;
        }
        at = end - 1;
    }
    return std::string();
}

// A qualified name: a name start, then name characters, at most one colon
// and neither first nor last.
bool manifest_qname(const std::string& name)
{
    if (name.empty() || !manifest_name_start(name[0]) || name[0] == ':' || name.back() == ':')
        return false;
    size_t colon = name.find(':');
    if (colon != std::string::npos && (name.find(':', colon + 1) != std::string::npos ||
                                       !manifest_name_start(name[colon + 1])))
        return false;
    return true;
}

// The prefixes declared by the open elements, innermost last.
using ManifestScopes = std::vector<std::vector<std::string>>;

bool manifest_declared(const ManifestScopes& scopes, const std::string& prefix)
{
    if (prefix == "xml")
        return true;
    for (const auto& scope : scopes) {
        for (const std::string& p : scope) {
            if (p == prefix)
                return true;
        }
    }
    return false;
}

std::string manifest_prefix(const std::string& name)
{
    size_t colon = name.find(':');
    return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

// Why a start tag's names, attributes and prefixes are refused; where is
// the offending byte. Pushes the tag's declarations onto scopes.
std::string manifest_start_tag_problem(const std::string& text, const ManifestTag& tag,
                                       const std::vector<ManifestAttribute>& attributes, ManifestScopes& scopes,
                                       size_t& where)
{
    where = tag.start + 1;
    if (!manifest_qname(tag.name))
        return "has an element name '" + tag.name.substr(0, 40) + "' that is no XML name";
    std::vector<std::string> declared;
    for (size_t i = 0; i < attributes.size(); i++) {
        const ManifestAttribute& a = attributes[i];
        where = tag.start + a.value_at;
        if (!manifest_qname(a.name))
            return "has an attribute name '" + a.name.substr(0, 40) + "' that is no XML name";
        for (size_t k = 0; k < i; k++) {
            if (attributes[k].name == a.name)
                return "has the attribute '" + a.name.substr(0, 40) + "' twice in one tag";
        }
        if (a.value.find('<') != std::string::npos)
            return "has a '<' in the value of attribute '" + a.name.substr(0, 40) + "'";
        size_t bad = 0;
        std::string problem = manifest_span_problem(text, tag.start + a.value_at,
                                                    tag.start + a.value_at + a.value.size(), bad);
        if (!problem.empty()) {
            where = bad;
            return problem;
        }
        if (manifest_prefix(a.name) == "xmlns") {
            if (a.value.empty())
                return "undeclares the prefix '" + manifest_local(a.name).substr(0, 40) + "'";
            declared.push_back(manifest_local(a.name));
        }
    }
    scopes.push_back(declared);
    where = tag.start + 1;
    std::string prefix = manifest_prefix(tag.name);
    if (!prefix.empty() && !manifest_declared(scopes, prefix))
        return "has the prefix '" + prefix.substr(0, 40) + "' of '" + tag.name.substr(0, 40) +
               "', which is not declared";
    for (const ManifestAttribute& a : attributes) {
        std::string p = manifest_prefix(a.name);
        where = tag.start + a.value_at;
        if (!p.empty() && p != "xmlns" && !manifest_declared(scopes, p))
            return "has the prefix '" + p.substr(0, 40) + "' of attribute '" + a.name.substr(0, 40) +
                   "', which is not declared";
    }
    return std::string();
}

// Why a comment, processing instruction or CDATA section at text[at] is
// refused, or "".
std::string manifest_skipped_problem(const std::string& text, size_t at, size_t end, bool in_root, size_t first,
                                     size_t& where)
{
    where = at;
    if (text.compare(at, 4, "<!--") == 0) {
        size_t dashes = text.find("--", at + 4);
        if (dashes + 3 != end)
            return "has '--' inside a comment";
        return std::string();
    }
    if (text.compare(at, 9, "<![CDATA[") == 0)
        return in_root ? std::string() : "has a CDATA section outside its root element";
    // A processing instruction: a name, then white space or its end.
    size_t name_end = at + 2;
    while (name_end < end - 2 && manifest_name_char(text[name_end]))
        name_end++;
    std::string target = text.substr(at + 2, name_end - at - 2);
    if (target.empty() || !manifest_name_start(target[0]) ||
        (name_end < end - 2 && !manifest_is_space(text[name_end])))
        return "has a processing instruction without a name";
    std::string lower = target;
    for (char& c : lower)
        c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "xml" && at != first)
        return "has an XML declaration that is not at the very start";
    return std::string();
}

}  // namespace

std::string manifest_check(const std::string& text)
{
    if (text.size() > MANIFEST_MAX_BYTES)
        return "is larger than " + std::to_string(MANIFEST_MAX_BYTES / 1024) + " KiB";
    std::u16string wide;
    if (text.find('\0') != std::string::npos || !pack_utf8_to_utf16(text, wide))
        return "is not UTF-8 text";
    std::string shown;
    size_t bad = manifest_bad_char(wide, text, shown);
    if (bad != std::string::npos)
        return "has the character " + shown + ", which XML does not allow," + manifest_position(text, bad);
    size_t first = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    size_t at = first;
    std::vector<std::string> open;
    ManifestScopes scopes;
    bool root_seen = false;
    while (at < text.size()) {
        char c = text[at];
        if (c != '<') {
            if (open.empty() && !manifest_is_space(c))
                return "has text outside its root element" + manifest_position(text, at);
            size_t next = std::min(text.find('<', at), text.size());
            size_t where = at;
            std::string problem = manifest_span_problem(text, at, next, where);
            for (size_t i = at; problem.empty() && i + 3 <= next; i++) {
                if (text.compare(i, 3, "]]>") == 0) {
                    where = i;
                    problem = "has ']]>' in its text";
                }
            }
            if (!problem.empty())
                return problem + manifest_position(text, where);
            at = open.empty() ? at + 1 : next;
            continue;
        }
        ManifestTag scanned;
        switch (manifest_scan(text, at, scanned)) {
        case ManifestToken::skipped: {
            size_t where = at;
            std::string problem = manifest_skipped_problem(text, at, scanned.end, !open.empty(), first, where);
            if (!problem.empty())
                return problem + manifest_position(text, where);
            at = scanned.end;
            continue;
        }
        case ManifestToken::unclosed_skipped:
            return "has a comment, CDATA section or processing instruction that is not closed" +
                   manifest_position(text, at);
        case ManifestToken::doctype:
            return "has a document type declaration" + manifest_position(text, at);
        case ManifestToken::unclosed_tag:
            return "has a tag that is not closed" + manifest_position(text, at);
        case ManifestToken::tag:
            break;
        }
        size_t end = scanned.end;
        bool closing = scanned.closing;
        const std::string& name = scanned.name;
        if (name.empty())
            return "has a tag without a name" + manifest_position(text, at);
        std::string tag = text.substr(at, end - at);
        std::vector<ManifestAttribute> attributes;
        if (!manifest_tag_attributes(tag, scanned.name_end - at, closing, attributes))
            return "has a malformed tag '" + tag.substr(0, 40) + "'" + manifest_position(text, at);
        if (closing) {
            if (open.empty() || open.back() != name)
                return "closes '" + name + "' where " + (open.empty() ? "nothing" : "'" + open.back() + "'") +
                       " is open" + manifest_position(text, at);
            open.pop_back();
            scopes.pop_back();
        } else {
            if (open.empty()) {
                if (root_seen)
                    return "has a second root element" + manifest_position(text, at);
                root_seen = true;
                bool found = false;
                if (name != "assembly" ||
                    manifest_attribute(tag, scanned.name_end - at, "xmlns", found) != MANIFEST_ASM_V1)
                    return std::string("has a root that is not an assembly of ") + MANIFEST_ASM_V1;
                if (manifest_attribute(tag, scanned.name_end - at, "manifestVersion", found) != "1.0")
                    return "has an assembly without manifestVersion=\"1.0\"";
            }
            size_t where = at;
            std::string problem = manifest_start_tag_problem(text, scanned, attributes, scopes, where);
            if (!problem.empty())
                return problem + manifest_position(text, where);
            if (scanned.empty) {
                scopes.pop_back();
            } else {
                if (open.size() >= MANIFEST_MAX_DEPTH)
                    return "nests its elements too deeply" + manifest_position(text, at);
                open.push_back(name);
            }
        }
        at = end;
    }
    if (!root_seen)
        return "has no assembly element";
    if (!open.empty())
        return "does not close '" + open.back() + "'";
    return std::string();
}

bool manifest_level_known(const std::string& level)
{
    return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

bool manifest_set_level(std::string& text, const std::string& level)
{
    ManifestTag element;
    if (!manifest_find_element(text, "requestedExecutionLevel", element)) {
        // A second trustInfo is no place for it: the loader reads one.
        if (manifest_find_element(text, "trustInfo", element))
            return false;
        manifest_insert_before_end(text, std::string("  <trustInfo xmlns=\"") + MANIFEST_ASM_V3 +
                                             "\">\n    <security>\n      <requestedPrivileges>\n"
                                             "        <requestedExecutionLevel level=\"" +
                                             level +
                                             "\" uiAccess=\"false\"/>\n      </requestedPrivileges>\n"
                                             "    </security>\n  </trustInfo>\n");
        return true;
    }
    std::string tag = text.substr(element.start, element.end - element.start);
    bool found = false;
    size_t value_at = 0;
    std::string old = manifest_attribute(tag, element.name_end - element.start, "level", found, &value_at);
    if (found)
        tag.replace(value_at, old.size(), level);
    else
        tag.insert(1 + element.name.size(), " level=\"" + level + "\"");
    text.replace(element.start, element.end - element.start, tag);
    return true;
}

void manifest_set_dpi_aware(std::string& text)
{
    manifest_remove_element(text, "dpiAware");
    manifest_remove_element(text, "dpiAwareness");
    const std::string settings =
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>";
    ManifestTag element;
    if (manifest_find_element(text, "windowsSettings", element)) {
        if (!element.empty) {
            text.insert(element.end, settings);
            return;
        }
        // <windowsSettings .../> opens with its attributes and closes after the settings.
        size_t slash = text.rfind('/', element.end - 1);
        text.replace(slash, element.end - slash, ">" + settings + "</" + element.name + ">");
        return;
    }
    manifest_insert_before_end(text, std::string("  <application xmlns=\"") + MANIFEST_ASM_V3 +
                                         "\">\n    <windowsSettings>" + settings +
                                         "</windowsSettings>\n  </application>\n");
}

std::string manifest_level(const std::string& text)
{
    ManifestTag element;
    if (!manifest_find_element(text, "requestedExecutionLevel", element))
        return "asInvoker";
    bool found = false;
    std::string level = manifest_attribute(text.substr(element.start, element.end - element.start),
                                           element.name_end - element.start, "level", found);
    return found ? level : "asInvoker";
}

std::string manifest_dpi_awareness(const std::string& text)
{
    for (const char* name : {"dpiAwareness", "dpiAware"}) {
        ManifestTag element;
        if (!manifest_find_element(text, name, element) || element.empty)
            continue;
        size_t close = text.find('<', element.end);
        if (close != std::string::npos)
            return text.substr(element.end, close - element.end);
    }
    return std::string();
}
