// Manifest text. The check walks the markup as far as the loader's XML
// parser would refuse it: balanced elements, closed comments, processing
// instructions and CDATA sections, quoted attribute values.
#include "tools/pack/pe/manifest.h"

#include "tools/pack/base/text.h"

#include <vector>

namespace {

const char* const MANIFEST_ASM_V1 = "urn:schemas-microsoft-com:asm.v1";
const char* const MANIFEST_ASM_V3 = "urn:schemas-microsoft-com:asm.v3";
const size_t MANIFEST_MAX_DEPTH = 64;

bool manifest_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool manifest_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-' || c == '.' || (unsigned char)c >= 0x80;
}

// The value of attribute name within a start tag's text, or "" with
// found = false; *value_at is where the value starts in tag.
std::string manifest_attribute(const std::string& tag, const std::string& name, bool& found,
                               size_t* value_at = nullptr)
{
    found = false;
    size_t at = 0;
    while ((at = tag.find(name, at)) != std::string::npos) {
        size_t end = at + name.size();
        bool starts = at > 0 && manifest_is_space(tag[at - 1]);
        size_t eq = end;
        while (eq < tag.size() && manifest_is_space(tag[eq]))
            eq++;
        if (starts && eq < tag.size() && tag[eq] == '=') {
            size_t q = eq + 1;
            while (q < tag.size() && manifest_is_space(tag[q]))
                q++;
            if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
                size_t close = tag.find(tag[q], q + 1);
                if (close != std::string::npos) {
                    found = true;
                    if (value_at != nullptr)
                        *value_at = q + 1;
                    return tag.substr(q + 1, close - q - 1);
                }
            }
        }
        at = end;
    }
    return std::string();
}

// A start tag's attributes (name = quoted value, each after white space),
// then an optional '/', then '>'; a closing tag's name, then '>'. tag runs
// from its '<' to its '>'; name_end is where its name ends.
bool manifest_tag_well_formed(const std::string& tag, size_t name_end, bool closing)
{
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
        size_t attribute = at;
        while (at < last && manifest_name_char(tag[at]))
            at++;
        if (at == attribute)
            return false;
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
        at = close + 1;
    }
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
        if (!tag.closing && tag.name == name)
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

// Inserts part in front of the root's closing tag.
void manifest_insert_before_end(std::string& text, const std::string& part)
{
    size_t at = 0;
    size_t root_end = std::string::npos;
    ManifestTag tag;
    while (manifest_next_tag(text, at, tag)) {
        if (tag.closing && tag.name == "assembly")
            root_end = tag.start;
    }
    if (root_end != std::string::npos)
        text.insert(root_end, part);
}

}  // namespace

std::string manifest_check(const std::string& text)
{
    if (text.size() > MANIFEST_MAX_BYTES)
        return "is larger than " + std::to_string(MANIFEST_MAX_BYTES / 1024) + " KiB";
    std::u16string wide;
    if (text.find('\0') != std::string::npos || !pack_utf8_to_utf16(text, wide))
        return "is not UTF-8 text";
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> open;
    bool root_seen = false;
    while (at < text.size()) {
        char c = text[at];
        if (c != '<') {
            if (open.empty() && !manifest_is_space(c))
                return "has text outside its root element";
            at++;
            continue;
        }
        ManifestTag scanned;
        switch (manifest_scan(text, at, scanned)) {
        case ManifestToken::skipped:
            at = scanned.end;
            continue;
        case ManifestToken::unclosed_skipped:
            return "has a comment, CDATA section or processing instruction that is not closed";
        case ManifestToken::doctype:
            return "has a document type declaration";
        case ManifestToken::unclosed_tag:
            return "has a tag that is not closed";
        case ManifestToken::tag:
            break;
        }
        size_t end = scanned.end;
        bool closing = scanned.closing;
        const std::string& name = scanned.name;
        if (name.empty())
            return "has a tag without a name";
        std::string tag = text.substr(at, end - at);
        if (!manifest_tag_well_formed(tag, scanned.name_end - at, closing))
            return "has a malformed tag '" + tag.substr(0, 40) + "'";
        if (closing) {
            if (open.empty() || open.back() != name)
                return "closes '" + name + "' where " + (open.empty() ? "nothing" : "'" + open.back() + "'") +
                       " is open";
            open.pop_back();
        } else {
            if (open.empty()) {
                if (root_seen)
                    return "has a second root element";
                root_seen = true;
                bool found = false;
                if (name != "assembly" || manifest_attribute(tag, "xmlns", found) != MANIFEST_ASM_V1)
                    return std::string("has a root that is not an assembly of ") + MANIFEST_ASM_V1;
                if (manifest_attribute(tag, "manifestVersion", found) != "1.0")
                    return "has an assembly without manifestVersion=\"1.0\"";
            }
            if (tag[tag.size() - 2] != '/') {
                if (open.size() >= MANIFEST_MAX_DEPTH)
                    return "nests its elements too deeply";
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

void manifest_set_level(std::string& text, const std::string& level)
{
    ManifestTag element;
    if (!manifest_find_element(text, "requestedExecutionLevel", element)) {
        manifest_insert_before_end(text, std::string("  <trustInfo xmlns=\"") + MANIFEST_ASM_V3 +
                                             "\">\n    <security>\n      <requestedPrivileges>\n"
                                             "        <requestedExecutionLevel level=\"" +
                                             level +
                                             "\" uiAccess=\"false\"/>\n      </requestedPrivileges>\n"
                                             "    </security>\n  </trustInfo>\n");
        return;
    }
    std::string tag = text.substr(element.start, element.end - element.start);
    bool found = false;
    size_t value_at = 0;
    std::string old = manifest_attribute(tag, "level", found, &value_at);
    if (found)
        tag.replace(value_at, old.size(), level);
    else
        tag.insert(1 + element.name.size(), " level=\"" + level + "\"");
    text.replace(element.start, element.end - element.start, tag);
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
    std::string level = manifest_attribute(text.substr(element.start, element.end - element.start), "level", found);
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
