// VS_VERSIONINFO: nested blocks of a 6-byte header (length, value length,
// type), a zero-terminated UTF-16 key, the value and the children, each
// part 4-byte aligned within the resource.
#include "tools/pack/pe/version_record.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/image.h"

#include <stdlib.h>

namespace {

// Turns a VersionRecord into the nested blocks of a version resource and back again. Writing goes
// from the inside out: version_block needs its children finished, so version_write builds the
// strings first, then their table, and the root last. Reading goes from the outside in:
// version_node checks one header against the end of its parent, and version_read and
// version_read_table step through the children it locates. Both directions share only the record
// and the 4-byte alignment rule. Failures come back as text, and an empty string means success.
const uint32_t VERSION_SIGNATURE = 0xFEEF04BD;
const uint32_t VERSION_FIXED_SIZE = 52;
const uint32_t VERSION_OS_NT_WINDOWS32 = 0x00040004;
const uint32_t VERSION_TYPE_APP = 1;
const uint32_t VERSION_FLAGS_MASK = 0x3F;

void version_pad(std::vector<uint8_t>& out)
{
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// The terminating zero is written even for empty text, so an empty value still takes two bytes.
void version_put_text(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t c : text)
        le_append16(out, c);
    le_append16(out, 0);
}

// A block: header, key, value, then each child on a 4-byte boundary. Its
// length leaves out the padding after its last child.
std::vector<uint8_t> version_block(const std::u16string& key, uint16_t type, const std::vector<uint8_t>& value,
                                   uint16_t value_length, const std::vector<std::vector<uint8_t>>& children)
{
    // Six zero bytes hold the header's place until the length is known. Padding by the block's own
    // size is enough, because each child is copied to a 4-byte boundary and so stays aligned in
    // the whole resource. For example, key "A" with text "xy" takes 6 + 4 bytes, 2 of padding and
    // 6 of value: length 18, and a sibling would start at 20.
    std::vector<uint8_t> out(6, 0);
    version_put_text(out, key);
    version_pad(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const std::vector<uint8_t>& child : children) {
        version_pad(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    size_t length = out.size();
    out[0] = (uint8_t)length;
    out[1] = (uint8_t)(length >> 8);
    out[2] = (uint8_t)value_length;
    out[3] = (uint8_t)(value_length >> 8);
    out[4] = (uint8_t)type;
    out[5] = 0;
    return out;
}

uint32_t version_high(const uint16_t parts[4])
{
    return (uint32_t)parts[0] << 16 | parts[1];
}

uint32_t version_low(const uint16_t parts[4])
{
    return (uint32_t)parts[2] << 16 | parts[3];
}

// Writes exactly the given number of digits, highest first and with leading zeros, since the table
// key must have a fixed width: 1200 with 4 digits gives "04B0".
std::string version_hex(uint32_t v, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = digits - 1; i >= 0; i--)
        text += hex[(v >> (4 * i)) & 0xF];
    return text;
}

// One block as read: where its value and children lie in the resource.
struct VersionNode {
    std::u16string key;
    size_t value_at = 0;
    size_t value_length = 0;  // as stored: bytes for binary, units for text
    uint16_t type = 0;
    size_t children_at = 0;
    size_t end = 0;
};

// Rounds up to the next multiple of 4: 10 becomes 12, and 12 stays 12.
size_t version_align(size_t v)
{
    return (v + 3) & ~(size_t)3;
}

// Reads the block at offset at, which must end by limit, and fills node with offsets from the
// start of data. On success the value lies wholly inside the block, so callers may read it without
// further checks.
std::string version_node(const uint8_t* data, size_t at, size_t limit, VersionNode& node)
{
    if (at + 6 > limit)
        return "has a version block that runs past its parent";
    size_t length = le_read16(data + at);
    // A length of at least 6 also guarantees that the loops over siblings move forward; a zero
    // length would keep them in place.
    if (length < 6 || at + length > limit)
        return "has a version block whose length runs past its parent";
    node = VersionNode();
    node.end = at + length;
    node.value_length = le_read16(data + at + 2);
    node.type = le_read16(data + at + 4);
    size_t p = at + 6;
    for (;;) {
        if (p + 2 > node.end)
            return "has a version block key without its end";
        char16_t c = (char16_t)le_read16(data + p);
        p += 2;
        if (c == 0)
            break;
        node.key += c;
    }
    node.value_at = version_align(p);
    // Text values (type 1) count UTF-16 units, so a stored length of 3 means 6 bytes; binary
    // values count bytes.
    size_t value_bytes = node.type == 1 ? 2 * node.value_length : node.value_length;
    if (node.value_at > node.end || value_bytes > node.end - node.value_at)
        return "has a version value that runs past its block";
    // For a block without children this may lie past node.end: a value ending at 18 gives 20.
    // Callers therefore compare it with end before reading a child.
    node.children_at = version_align(node.value_at + value_bytes);
    return std::string();
}

// A text value: up to its terminator, never past its block.
std::u16string version_text_value(const uint8_t* data, const VersionNode& node)
{
    std::u16string text;
    for (size_t p = node.value_at; p + 2 <= node.end; p += 2) {
        char16_t c = (char16_t)le_read16(data + p);
        if (c == 0)
            break;
        text += c;
    }
    return text;
}

std::string version_read_table(const uint8_t* data, const VersionNode& table, VersionRecord& record)
{
    // The key is eight hex digits, language first: "040904B0" gives language 0x0409 and code page
    // 0x04B0 (1200). The stop check below refuses a key that is not a number to its last
    // character.
    if (table.key.size() != 8)
        return "has a version string table without its language key";
    std::string key(table.key.begin(), table.key.end());
    char* stop = nullptr;
    unsigned long code = strtoul(key.c_str(), &stop, 16);
    if (stop != key.c_str() + 8)
        return "has a version string table without its language key";
    record.language = (uint16_t)(code >> 16);
    record.codepage = (uint16_t)code;
    size_t at = table.children_at;
    while (at < table.end) {
        VersionNode text;
        std::string problem = version_node(data, at, table.end, text);
        if (!problem.empty())
            return problem;
        // The first value of a repeated key wins, and empty keys are dropped. A zero value length
        // gives an empty string without looking at the bytes that follow.
        if (!text.key.empty() && version_string(record, text.key) == nullptr)
            record.strings.emplace_back(text.key, text.value_length == 0 ? std::u16string()
                                                                         : version_text_value(data, text));
        at = version_align(text.end);
    }
    return std::string();
}

}  // namespace

const std::u16string* version_string(const VersionRecord& record, const std::u16string& key)
{
    for (const auto& s : record.strings) {
        if (s.first == key)
            return &s.second;
    }
    return nullptr;
}

// Replacing a value keeps its place in the order; keys are compared exactly, including case.
void version_set(VersionRecord& record, const std::u16string& key, const std::u16string& value)
{
    for (auto& s : record.strings) {
        if (s.first == key) {
            s.second = value;
            return;
        }
    }
    record.strings.emplace_back(key, value);
}

std::string version_write(const VersionRecord& record, std::vector<uint8_t>& bytes)
{
    // Thirteen 32-bit words make up the 52 bytes of the fixed part. Their order matters, because
    // version_read picks the versions, the mask and the flags by offset.
    std::vector<uint8_t> fixed;
    le_append32(fixed, VERSION_SIGNATURE);
    le_append32(fixed, 0x00010000);
    le_append32(fixed, version_high(record.file_version));
    le_append32(fixed, version_low(record.file_version));
    le_append32(fixed, version_high(record.product_version));
    le_append32(fixed, version_low(record.product_version));
    le_append32(fixed, VERSION_FLAGS_MASK);
    le_append32(fixed, record.file_flags & VERSION_FLAGS_MASK);
    le_append32(fixed, VERSION_OS_NT_WINDOWS32);
    le_append32(fixed, VERSION_TYPE_APP);
    le_append32(fixed, 0);
    le_append32(fixed, 0);
    le_append32(fixed, 0);

    std::vector<std::vector<uint8_t>> strings;
    for (const auto& s : record.strings) {
        std::vector<uint8_t> value;
        version_put_text(value, s.second);
        // The value length counts units including the terminator, so "xy" is stored as 3.
        strings.push_back(version_block(s.first, 1, value, (uint16_t)(s.second.size() + 1), {}));
    }
    // The same language and code page go into the table's key as hex text and into Translation as
    // two binary words, so the two agree.
    std::string code = version_hex(record.language, 4) + version_hex(record.codepage, 4);
    std::vector<uint8_t> table = version_block(std::u16string(code.begin(), code.end()), 1, {}, 0, strings);
    std::vector<uint8_t> string_info = version_block(u"StringFileInfo", 1, {}, 0, {table});
    std::vector<uint8_t> translation;
    le_append16(translation, record.language);
    le_append16(translation, record.codepage);
    std::vector<uint8_t> var = version_block(u"Translation", 0, translation, 4, {});
    std::vector<uint8_t> var_info = version_block(u"VarFileInfo", 1, {}, 0, {var});
    // bytes is filled before the size check, so after a refusal it still holds the oversized
    // record; look at the returned text first.
    bytes = version_block(u"VS_VERSION_INFO", 0, fixed, VERSION_FIXED_SIZE, {string_info, var_info});
    // Every block's length is 16 bits: the outermost holds them all.
    if (bytes.size() > 0xFFFF)
        return "the version record is longer than 64 KiB";
    return std::string();
}

// Resets the record first, but a refusal further on leaves in it whatever was read up to then.
std::string version_read(const uint8_t* data, size_t size, VersionRecord& record)
{
    record = VersionRecord();
    VersionNode root;
    std::string problem = version_node(data, 0, size, root);
    if (!problem.empty())
        return problem;
    // The length test comes before the signature is read: with at least 52 bytes of value inside
    // the block, all the fixed offsets below are in range.
    if (root.key != u"VS_VERSION_INFO" || root.value_length < VERSION_FIXED_SIZE ||
        le_read32(data + root.value_at) != VERSION_SIGNATURE)
        return "is not a version record";
    const uint8_t* fixed = data + root.value_at;
    uint32_t words[4] = {le_read32(fixed + 8), le_read32(fixed + 12), le_read32(fixed + 16),
                         le_read32(fixed + 20)};
    // Undoes version_high and version_low: words 0 and 1 hold the file version, 2 and 3 the
    // product version, two parts in each.
    for (int i = 0; i < 2; i++) {
        record.file_version[2 * i] = (uint16_t)(words[i] >> 16);
        record.file_version[2 * i + 1] = (uint16_t)words[i];
        record.product_version[2 * i] = (uint16_t)(words[2 + i] >> 16);
        record.product_version[2 * i + 1] = (uint16_t)words[2 + i];
    }
    // Offset 24 holds the mask of the flags that are valid; bits outside it are dropped.
    record.file_flags = le_read32(fixed + 28) & le_read32(fixed + 24);
    size_t at = root.children_at;
    while (at < root.end) {
        VersionNode child;
        problem = version_node(data, at, root.end, child);
        if (!problem.empty())
            return problem;
        // A StringFileInfo without children is accepted and adds no strings. Of its tables only
        // the first is read; other children of the root are stepped over.
        if (child.key == u"StringFileInfo" && child.children_at < child.end) {
            VersionNode table;
            problem = version_node(data, child.children_at, child.end, table);
            if (problem.empty())
                problem = version_read_table(data, table, record);
            if (!problem.empty())
                return problem;
        }
        at = version_align(child.end);
    }
    return std::string();
}

// Clears all parts first, so "1.2" gives 1, 2, 0, 0. Returns false for empty text, an empty part
// as in "1.", a part above 65535 or a fifth part; parts may then be partly filled.
bool version_parse_number(const std::string& text, uint16_t parts[4])
{
    size_t at = 0;
    for (int i = 0; i < 4; i++)
        parts[i] = 0;
    for (int i = 0; i < 4; i++) {
        size_t start = at;
        unsigned long value = 0;
        // Stopping after six digits keeps value at 999999 or less, so it cannot overflow; a
        // seventh digit then fails the test for a dot.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6)
            value = value * 10 + (unsigned long)(text[at++] - '0');
        if (at == start || value > 0xFFFF)
            return false;
        parts[i] = (uint16_t)value;
        if (at == text.size())
            return true;
        if (text[at] != '.' || i == 3)
            return false;
        at++;
    }
    return false;
}

std::string version_number_text(const uint16_t parts[4])
{
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}
