// The entry name rules of the Linux target.
//
// Levels are separated by backslashes in the format, whatever the target:
// a Linux file name that holds a backslash cannot travel as one level, and
// pack_entry_name refuses it at the source; a payload name "a\b" unpacks on
// Linux as the file b in the folder a.
#include "tools/pack/payload/names.h"

#include "tools/pack/base/text.h"

namespace {

// The most bytes a level may take on Linux file systems (NAME_MAX).
const size_t pack_linux_level_max_bytes = 255;

}  // namespace

std::string pack_linux_name_problem(const std::u16string& name)
{
    if (name.empty())
        return "is empty";
    if (name.size() > PACK_NAME_MAX_UNITS)
        return "is longer than " + std::to_string(PACK_NAME_MAX_UNITS) + " UTF-16 code units";
    for (char16_t unit : name) {
        if (unit == 0)
            return "contains a NUL, which no Linux file name holds";
        if (unit == u'/')
            return "contains a forward slash";
    }
    if (pack_has_lone_surrogate(name))
        return "has a lone surrogate, which has no UTF-8 form for a Linux file name";
    if (name[0] == u'\\')
        return "is absolute";
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        std::u16string level = name.substr(start, end - start);
        if (level.empty())
            return "has an empty level";
        if (level == u"." || level == u"..")
            return "has a '.' or '..' level";
        if (pack_utf16_to_utf8(level).size() > pack_linux_level_max_bytes)
            return "has a level longer than " + std::to_string(pack_linux_level_max_bytes) +
                   " bytes of UTF-8, the most a Linux file name holds";
        if (end == std::u16string::npos)
            return std::string();
        start = end + 1;
    }
}
