// Manifest text. The check takes a strict part of XML, as far as the
// loader's XML parser would refuse it and a little further: characters XML
// allows, balanced elements, comments without "--", processing instructions
// with a name and the declaration only first, CDATA sections inside the
// root, attributes quoted, once each and without '<', only the five named
// entities and character references, names that start as XML names do,
// and prefixes that are declared. What it refuses is named with its line
// and column. The readers of what a manifest declares are here too; the
// edits are manifest_edit.cpp, the tag scanner manifest_scan.cpp.
#include "tools/pack/pe/manifest.h"

#include "tools/pack/base/text.h"
#include "tools/pack/pe/manifest_scan.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include <utility>
#include <vector>

namespace {

// Counts open elements. With 64 open, one more that stays open is refused, while a self-closing
// child still passes because it is never pushed.
const size_t MANIFEST_MAX_DEPTH = 64;

// Whether code is a character XML allows in a document.
bool manifest_xml_char(uint32_t code)
{
    // Leaves out the surrogates D800 to DFFF and also FFFE and FFFF. There is no upper bound, so a
    // caller whose number may exceed 10FFFF must test that itself.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
}

// The first character XML does not allow, as "U+XXXX"; npos when none.
size_t manifest_bad_char(const std::u16string& wide, const std::string& text, std::string& shown)
{
    // Walks the UTF-16 units but counts the UTF-8 bytes they came from, so the result is an offset
    // into text that manifest_position can use. wide must therefore be the conversion of that same
    // text.
    size_t byte = 0;
    for (size_t i = 0; i < wide.size(); i++) {
        uint32_t code = wide[i];
        // A surrogate pair stands for a character from 10000 up. All of those are allowed, so the
        // pair is stepped over without a test.
        bool pair = code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size();
        if (!pair && !manifest_xml_char(code)) {
            char hex[16];
            snprintf(hex, sizeof hex, "U+%04X", (unsigned)code);
            shown = hex;
            return byte;
        }
        i += pair;
        // UTF-8 lengths: U+0041 adds 1, U+00E9 adds 2, U+20AC adds 3 and a surrogate pair adds 4.
        byte += pair ? 4 : code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
    }
    (void)text;
    return std::string::npos;
}

// Why the '&' at text[at] starts no reference XML knows without a document
// type, or ""; end is after its ';'.
std::string manifest_reference_problem(const std::string& text, size_t at, size_t& end)
{
    // Leaves room for at most 11 characters between '&' and ';'. The longest form accepted below,
    // "#x" with eight digits, needs 10, so a stray '&' is not paired with some distant semicolon.
    size_t limit = std::min(text.size(), at + 12);
    size_t semi = text.find(';', at);
    if (semi == std::string::npos || semi > limit)
        return "has an '&' that starts no entity or character reference";
    std::string body = text.substr(at + 1, semi - at - 1);
    end = semi + 1;
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot")
        return std::string();
    if (body.size() >= 2 && body[0] == '#') {
        // Only a small 'x' marks hexadecimal. In "&#X41;" the 'X' is read as a decimal digit, gets
        // -1 and the reference is refused.
        bool hex = body[1] == 'x';
        std::string digits = body.substr(hex ? 2 : 1);
        uint32_t code = 0;
        // Eight hexadecimal digits just fill 32 bits, so code cannot wrap for a reference that is
        // still fine. Leading zeros count towards the eight.
        bool fine = !digits.empty() && digits.size() <= 8;
        for (char c : digits) {
            int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            fine = fine && v >= 0;
            code = code * (hex ? 16 : 10) + (uint32_t)(v < 0 ? 0 : v);
        }
        // "&#x41;" gives 4 * 16 + 1 = 65 and passes; "&#0;" is well formed but names a character
        // XML forbids. The 10FFFF bound is needed here because manifest_xml_char has none.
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
        // A reference has to end inside its own span, so one whose ';' lies beyond to is refused
        // even if its name is known.
        if (!problem.empty() || end > to) {
            where = at;
            return problem.empty() ? "has an '&' that starts no entity or character reference" : problem;
        }
        // The loop's own increment then lands on the byte after the ';'.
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
    // The last character is known not to be a colon, so name[colon + 1] exists. "a:b" can pass,
    // "a:b:c" cannot.
    if (colon != std::string::npos && (name.find(':', colon + 1) != std::string::npos ||
                                       !manifest_name_start(name[colon + 1])))
        return false;
    return true;
}

// The prefixes declared by the open elements, innermost last.
using ManifestScopes = std::vector<std::vector<std::string>>;

bool manifest_declared(const ManifestScopes& scopes, const std::string& prefix)
{
    // XML binds this prefix itself, so a manifest may use xml:lang or the like without declaring
    // it.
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

// The part before the first colon, or an empty string without one. A plain "xmlns" thus has no
// prefix and is not taken for a prefix declaration.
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
    // Declarations are gathered from the whole tag before any prefix is looked up, because a tag
    // may use a prefix that it declares itself, as in <a:b xmlns:a="...">.
    std::vector<std::string> declared;
    for (size_t i = 0; i < attributes.size(); i++) {
        const ManifestAttribute& a = attributes[i];
        where = tag.start + a.value_at;
        if (!manifest_qname(a.name))
            return "has an attribute name '" + a.name.substr(0, 40) + "' that is no XML name";
        // Names are compared as written, prefix included.
        for (size_t k = 0; k < i; k++) {
            if (attributes[k].name == a.name)
                return "has the attribute '" + a.name.substr(0, 40) + "' twice in one tag";
        }
        if (a.value.find('<') != std::string::npos)
            return "has a '<' in the value of attribute '" + a.name.substr(0, 40) + "'";
        size_t bad = 0;
        // value_at counts from the start of the tag, so tag.start is added to get offsets into
        // text. The position reported is then that of the '&' itself.
        std::string problem = manifest_span_problem(text, tag.start + a.value_at,
                                                    tag.start + a.value_at + a.value.size(), bad);
        if (!problem.empty()) {
            where = bad;
            return problem;
        }
        if (manifest_prefix(a.name) == "xmlns") {
            // Only prefixed declarations get here, so xmlns:a="" is refused while xmlns="" passes.
            if (a.value.empty())
                return "undeclares the prefix '" + manifest_local(a.name).substr(0, 40) + "'";
            declared.push_back(manifest_local(a.name));
        }
    }
    // Pushed even when empty: each start tag that gets this far adds exactly one scope, which
    // manifest_check takes off again at the closing tag, or at once for a self-closing one.
    scopes.push_back(declared);
    where = tag.start + 1;
    std::string prefix = manifest_prefix(tag.name);
    if (!prefix.empty() && !manifest_declared(scopes, prefix))
        return "has the prefix '" + prefix.substr(0, 40) + "' of '" + tag.name.substr(0, 40) +
               "', which is not declared";
    for (const ManifestAttribute& a : attributes) {
        std::string p = manifest_prefix(a.name);
        where = tag.start + a.value_at;
        // xmlns is reserved for declarations and never declared itself, so it is exempt.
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
        // The first "--" after the opening must be the one in the closing "-->". In "<!--a-->" it
        // is at 5 and 5 + 3 is the end, 8; in "<!--a--b-->" the end is 11, so it is refused.
        if (dashes + 3 != end)
            return "has '--' inside a comment";
        return std::string();
    }
    if (text.compare(at, 9, "<![CDATA[") == 0)
        return in_root ? std::string() : "has a CDATA section outside its root element";
    // A processing instruction: a name, then white space or its end.
    size_t name_end = at + 2;
    // The last two bytes are the closing "?>", which the name must not run into.
    while (name_end < end - 2 && manifest_name_char(text[name_end]))
        name_end++;
    std::string target = text.substr(at + 2, name_end - at - 2);
    if (target.empty() || !manifest_name_start(target[0]) ||
        (name_end < end - 2 && !manifest_is_space(text[name_end])))
        return "has a processing instruction without a name";
    // Folded to lower case so that "XML" or "Xml" later in the text is caught too. Only the whole
    // name counts: "xml-stylesheet" may stand elsewhere.
    std::string lower = target;
    for (char& c : lower)
        c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "xml" && at != first)
        return "has an XML declaration that is not at the very start";
    return std::string();
}

}  // namespace

// Returns an empty string, or the first problem as a phrase that lacks its subject ("is not UTF-8
// text"). Size, encoding and characters are checked before a single pass over the markup. That
// pass keeps two stacks in step: open holds the names of the open elements, scopes the prefixes
// each one declares.
std::string manifest_check(const std::string& text)
{
    if (text.size() > MANIFEST_MAX_BYTES)
        return "is larger than " + std::to_string(MANIFEST_MAX_BYTES / 1024) + " KiB";
    std::u16string wide;
    // A zero byte is valid UTF-8, so it is looked for separately and reported with the same
    // message.
    if (text.find('\0') != std::string::npos || !pack_utf8_to_utf16(text, wide))
        return "is not UTF-8 text";
    std::string shown;
    size_t bad = manifest_bad_char(wide, text, shown);
    if (bad != std::string::npos)
        return "has the character " + shown + ", which XML does not allow," + manifest_position(text, bad);
    // A byte order mark is skipped, and first is the one place where an XML declaration may stand.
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
            // XML reserves "]]>" for the end of a CDATA section, so it may not appear in plain
            // text.
            for (size_t i = at; problem.empty() && i + 3 <= next; i++) {
                if (text.compare(i, 3, "]]>") == 0) {
                    where = i;
                    problem = "has ']]>' in its text";
                }
            }
            if (!problem.empty())
                return problem + manifest_position(text, where);
            // Outside the root it moves one byte at a time so that each byte gets the white space
            // test; inside, the whole run has been checked and is skipped.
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
            // Without a document type no entities can be defined, which is why the five built-in
            // names suffice.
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
        // The attribute readers work on this copy, so offsets passed to them and value_at in their
        // results count from the tag's '<'.
        std::string tag = text.substr(at, end - at);
        std::vector<ManifestAttribute> attributes;
        if (!manifest_tag_attributes(tag, scanned.name_end - at, closing, attributes))
            return "has a malformed tag '" + tag.substr(0, 40) + "'" + manifest_position(text, at);
        if (closing) {
            // Only the innermost element may close, under the same name, prefix included: in
            // <a><b></a> the 'b' is still open and "a" is refused.
            if (open.empty() || open.back() != name)
                return "closes '" + name + "' where " + (open.empty() ? "nothing" : "'" + open.back() + "'") +
                       " is open" + manifest_position(text, at);
            open.pop_back();
            scopes.pop_back();
        } else {
            if (open.empty()) {
                // open is empty again once the root has closed, so only root_seen tells a second
                // root from the first.
                if (root_seen)
                    return "has a second root element" + manifest_position(text, at);
                root_seen = true;
                bool found = false;
                // The name is compared with its prefix, so "x:assembly" is refused whatever x
                // stands for; the namespace must come from a plain xmlns.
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
                // A self-closing element never goes onto open, so its scope has to leave here to
                // keep both stacks the same height.
                scopes.pop_back();
            } else {
                if (open.size() >= MANIFEST_MAX_DEPTH)
                    return "nests its elements too deeply" + manifest_position(text, at);
                open.push_back(name);
            }
        }
        at = end;
    }
    // Reached with text that is empty or holds just white space, comments and processing
    // instructions.
    if (!root_seen)
        return "has no assembly element";
    if (!open.empty())
        return "does not close '" + open.back() + "'";
    return std::string();
}

bool manifest_level_known(const std::string& level)
{
    // Exact and case-sensitive: "asinvoker" is not known.
    return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

// Without the element or its level attribute the answer is "asInvoker". A level that is present is
// returned as found, known or not, so callers can test it with manifest_level_known.
std::string manifest_level(const std::string& text)
{
    ManifestTag element;
    if (!manifest_find_element(text, "requestedExecutionLevel", element))
        return "asInvoker";
    bool found = false;
    // The tag is cut out of text, so name_end is rebased to the tag's start.
    std::string level = manifest_attribute(text.substr(element.start, element.end - element.start),
                                           element.name_end - element.start, "level", found);
    return found ? level : "asInvoker";
}

std::string manifest_dpi_awareness(const std::string& text)
{
    // The order matters: dpiAwareness wins when both are there, and dpiAware is read only if the
    // first is missing, self-closing or followed by no '<'.
    for (const char* name : {"dpiAwareness", "dpiAware"}) {
        ManifestTag element;
        if (!manifest_find_element(text, name, element) || element.empty)
            continue;
        // The value is the raw text up to the next markup, with white space and references left as
        // they are. An element with separate tags and nothing between them gives an empty string
        // at once.
        size_t close = text.find('<', element.end);
        if (close != std::string::npos)
            return text.substr(element.end, close - element.end);
    }
    return std::string();
}
