// Manifest text. The check walks the markup as far as the loader's XML
// parser would refuse it: balanced elements, closed comments, processing
// instructions and CDATA sections, quoted attribute values.
#include "tools/pack/manifest_text.h"

#include "tools/pack/pack_host.h"
#include "tools/pack/pack_names.h"

#include <vector>

namespace {

// Checks, edits and reads a Windows application manifest held as one string. manifest_check walks
// the text once with a stack of open element names and returns a phrase for the first problem, or
// an empty string. The setters and readers build no tree: they find a start tag by name, measure
// it and cut or splice the string, so an offset taken before an edit is stale after it. They do
// little checking of their own and rely on text that has already passed manifest_check.
const char* const MANIFEST_ASM_V1 = "urn:schemas-microsoft-com:asm.v1";
const char* const MANIFEST_ASM_V3 = "urn:schemas-microsoft-com:asm.v3";
const size_t MANIFEST_MAX_DEPTH = 64;

bool manifest_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool manifest_name_char(char c)
{
    // Bytes from 0x80 up count as name characters, so a name in UTF-8 is not cut in the middle.
    // The cast is needed because char may be signed, which would make those bytes negative.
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
        // A match counts only after white space and before an equals sign. For xmlns, the text
        // xmlns:a="..." is passed over because a colon follows the name, and the search goes on
        // behind it.
        bool starts = at > 0 && manifest_is_space(tag[at - 1]);
        size_t eq = end;
        while (eq < tag.size() && manifest_is_space(tag[eq]))
            eq++;
        if (starts && eq < tag.size() && tag[eq] == '=') {
            size_t q = eq + 1;
            while (q < tag.size() && manifest_is_space(tag[q]))
                q++;
            if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
                // The value ends at the same kind of quote that opened it, so level='a"b' yields
                // a"b.
                size_t close = tag.find(tag[q], q + 1);
                if (close != std::string::npos) {
                    found = true;
                    // An offset into tag, not into the whole manifest. It is written only when the
                    // attribute is found, so callers must look at found first.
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

// The end of the construct that starts at text[at] == '<', or npos.
size_t manifest_skip(const std::string& text, size_t at, const char* opener, const char* closer)
{
    size_t length = std::char_traits<char>::length(opener);
    if (text.compare(at, length, opener) != 0)
        return std::string::npos;
    // The search starts behind the opener so that the two cannot overlap: in <!--> the dashes of
    // the opener do not also close the comment.
    size_t end = text.find(closer, at + length);
    // There are three outcomes: npos means that another construct starts here, size() + 1 means
    // that this one is never closed, and anything else is the position behind the closer.
    // manifest_check tells the last two apart by comparing with size().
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
            // A new tag before the closing bracket means that this one was left open. Inside
            // quotes the character is passed over, as is a closing bracket.
            return std::string::npos;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string::npos;
}

// Where the start tag of element name begins (after "<"), or npos.
size_t manifest_find_element(const std::string& text, const std::string& name, size_t from = 0)
{
    size_t at = from;
    while ((at = text.find("<" + name, at)) != std::string::npos) {
        size_t end = at + 1 + name.size();
        // The character after the name must end it, so a search for dpiAware does not stop at
        // <dpiAwareness>.
        if (end < text.size() && !manifest_name_char(text[end]))
            return at;
        at = end;
    }
    return std::string::npos;
}

// Removes every element called name (with its content).
void manifest_remove_element(std::string& text, const std::string& name)
{
    size_t at = 0;
    while ((at = manifest_find_element(text, name, at)) != std::string::npos) {
        size_t end = manifest_tag_end(text, at);
        if (end == std::string::npos)
            return;
        // end is just behind the closing bracket, so end - 2 is the character before that bracket.
        // A slash there marks a self-closing element, which has no end tag to look for.
        if (text[end - 2] != '/') {
            size_t close = text.find("</" + name, end);
            // Leaving is required here: at has not moved, so another round would find the same
            // element again without end.
            if (close == std::string::npos)
                return;
            end = manifest_tag_end(text, close);
            if (end == std::string::npos)
                return;
        }
        // at stays where it is, since the text behind the element has moved up to that position
        // and may start with another one.
        text.erase(at, end - at);
    }
}

void manifest_insert_before_end(std::string& text, const std::string& part)
{
    // The last match is the end tag of the root in a checked manifest. The closing bracket is left
    // out of the search, so white space before it does no harm.
    size_t end = text.rfind("</assembly");
    text.insert(end == std::string::npos ? text.size() : end, part);
}

}  // namespace

std::string manifest_check(const std::string& text)
{
    if (text.size() > MANIFEST_MAX_BYTES)
        return "is larger than " + std::to_string(MANIFEST_MAX_BYTES / 1024) + " KiB";
    std::u16string wide;
    if (text.find('\0') != std::string::npos || !pack_utf8_to_utf16(text, wide))
        return "is not UTF-8 text";
    // A UTF-8 byte order mark is skipped, as its bytes would otherwise count as text outside the
    // root.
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
        // Comments, CDATA sections and processing instructions are jumped over whole, so markup
        // inside them does not touch the stack. They must be tried before the <! test below, which
        // would take the first two for a document type declaration.
        size_t end = manifest_skip(text, at, "<!--", "-->");
        if (end == std::string::npos)
            end = manifest_skip(text, at, "<![CDATA[", "]]>");
        if (end == std::string::npos)
            end = manifest_skip(text, at, "<?", "?>");
        if (end != std::string::npos) {
            if (end > text.size())
                return "has a comment, CDATA section or processing instruction that is not closed";
            at = end;
            continue;
        }
        if (text.compare(at, 2, "<!") == 0)
            return "has a document type declaration";
        end = manifest_tag_end(text, at);
        if (end == std::string::npos)
            return "has a tag that is not closed";
        bool closing = text[at + 1] == '/';
        size_t name_at = at + (closing ? 2 : 1);
        size_t name_end = name_at;
        while (name_end < end && manifest_name_char(text[name_end]))
            name_end++;
        std::string name = text.substr(name_at, name_end - name_at);
        if (name.empty())
            return "has a tag without a name";
        std::string tag = text.substr(at, end - at);
        if (closing) {
            // An end tag must match the innermost open element. In <a><b></a> the stack holds a
            // and b when </a> arrives, so the message says that it closes 'a' where 'b' is open.
            if (open.empty() || open.back() != name)
                return "closes '" + name + "' where " + (open.empty() ? "nothing" : "'" + open.back() + "'") +
                       " is open";
            open.pop_back();
        } else {
            if (open.empty()) {
                if (root_seen)
                    return "has a second root element";
                // This stays set after the root is popped, which is how a second root is noticed.
                // It also records a self-closing root, which is not pushed.
                root_seen = true;
                bool found = false;
                // A missing attribute comes back as an empty string and fails the comparison too,
                // so found needs no look of its own.
                if (name != "assembly" || manifest_attribute(tag, "xmlns", found) != MANIFEST_ASM_V1)
                    return std::string("has a root that is not an assembly of ") + MANIFEST_ASM_V1;
                if (manifest_attribute(tag, "manifestVersion", found) != "1.0")
                    return "has an assembly without manifestVersion=\"1.0\"";
            }
            if (tag[tag.size() - 2] != '/') {
                // With 64 elements open, another one that has content is refused. A self-closing
                // element does not reach this test.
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
    // The comparison is exact, including case.
    return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

void manifest_set_level(std::string& text, const std::string& level)
{
    size_t at = manifest_find_element(text, "requestedExecutionLevel");
    if (at == std::string::npos) {
        // The new block declares its own namespace, because it would otherwise inherit the asm.v1
        // default of the root.
        manifest_insert_before_end(text, std::string("  <trustInfo xmlns=\"") + MANIFEST_ASM_V3 +
                                             "\">\n    <security>\n      <requestedPrivileges>\n"
                                             "        <requestedExecutionLevel level=\"" +
                                             level +
                                             "\" uiAccess=\"false\"/>\n      </requestedPrivileges>\n"
                                             "    </security>\n  </trustInfo>\n");
        return;
    }
    size_t end = manifest_tag_end(text, at);
    std::string tag = text.substr(at, end - at);
    bool found = false;
    size_t value_at = 0;
    std::string old = manifest_attribute(tag, "level", found, &value_at);
    if (found) {
        // Only the characters between the quotes change, so the quote style and other attributes
        // such as uiAccess survive. The level goes in unescaped, which suits the plain words that
        // manifest_level_known accepts.
        tag.replace(value_at, old.size(), level);
    } else {
        // The offset is the opening bracket plus the 23 letters of the name, so the attribute
        // lands at 24, directly behind the name.
        tag.insert(1 + std::string("requestedExecutionLevel").size(), " level=\"" + level + "\"");
    }
    text.replace(at, end - at, tag);
}

void manifest_set_dpi_aware(std::string& text)
{
    // Old settings go first, so that the new pair does not stand beside them. The lookup of
    // windowsSettings must come after this, since erasing shifts the text.
    manifest_remove_element(text, "dpiAware");
    manifest_remove_element(text, "dpiAwareness");
    const std::string settings =
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>";
    size_t at = manifest_find_element(text, "windowsSettings");
    if (at != std::string::npos) {
        size_t end = manifest_tag_end(text, at);
        // A self-closing element has no inside to insert into, so it is replaced by a start and
        // end tag around the settings.
        if (text[end - 2] == '/') {
            text.replace(at, end - at, "<windowsSettings>" + settings + "</windowsSettings>");
        } else {
            text.insert(end, settings);
        }
        return;
    }
    manifest_insert_before_end(text, std::string("  <application xmlns=\"") + MANIFEST_ASM_V3 +
                                         "\">\n    <windowsSettings>" + settings +
                                         "</windowsSettings>\n  </application>\n");
}

std::string manifest_level(const std::string& text)
{
    size_t at = manifest_find_element(text, "requestedExecutionLevel");
    // Without the element or its level attribute the program runs as its caller, so both cases
    // report asInvoker. A question mark stands for a tag that is not closed; a level that is
    // present is returned without being checked.
    if (at == std::string::npos)
        return "asInvoker";
    size_t end = manifest_tag_end(text, at);
    if (end == std::string::npos)
        return "?";
    bool found = false;
    std::string level = manifest_attribute(text.substr(at, end - at), "level", found);
    return found ? level : "asInvoker";
}

std::string manifest_dpi_awareness(const std::string& text)
{
    // The newer element is preferred and dpiAware is the fallback. After manifest_set_dpi_aware
    // the answer is PerMonitorV2; a manifest with just the older element gives its text, such as
    // true/pm.
    for (const char* name : {"dpiAwareness", "dpiAware"}) {
        size_t at = manifest_find_element(text, name);
        if (at == std::string::npos)
            continue;
        size_t end = manifest_tag_end(text, at);
        if (end == std::string::npos || text[end - 2] == '/')
            continue;
        size_t close = text.find('<', end);
        if (close != std::string::npos)
            return text.substr(end, close - end);
    }
    return std::string();
}
