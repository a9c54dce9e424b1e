// The manifest's one tag scanner and what it finds: tags, their names and
// attributes, elements by their local name. Shared by the check and the
// edits of manifest.h, which only pe/ uses.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

extern const char* const MANIFEST_ASM_V1;
extern const char* const MANIFEST_ASM_V3;

bool manifest_is_space(char c);
bool manifest_name_start(char c);
bool manifest_name_char(char c);
// The name after its prefix.
std::string manifest_local(const std::string& name);
// " at line L, column C" for byte at of text, columns in characters.
std::string manifest_position(const std::string& text, size_t at);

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
                             std::vector<ManifestAttribute>& attributes);
// The value of attribute name of a start tag, or "" with found = false.
std::string manifest_attribute(const std::string& tag, size_t name_end, const std::string& name, bool& found,
                               size_t* value_at = nullptr);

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
ManifestToken manifest_scan(const std::string& text, size_t at, ManifestTag& tag);
// The next tag from at on, comments, CDATA sections and processing
// instructions skipped; false at the end or at broken markup.
bool manifest_next_tag(const std::string& text, size_t& at, ManifestTag& tag);
// The first start tag of element name at or after from.
bool manifest_find_element(const std::string& text, const std::string& name, ManifestTag& tag, size_t from = 0);
// Where the element that starts with the start tag open ends (after its
// closing tag), or npos.
size_t manifest_element_end(const std::string& text, const ManifestTag& open);
