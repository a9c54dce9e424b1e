// The role decision's rules.
#include "launcher/role_decision.h"

bool role_path_is_whole(uint32_t returned, size_t capacity)
{
    return returned != 0 && (size_t)returned + 1 < capacity;
}

RoleComparison role_compare_paths(const wchar_t* candidate, bool candidate_whole, const wchar_t* own,
                                  bool own_whole)
{
    // A cut path differs from the whole one it was cut from: taken as
    // "another executable", it would make a child of a long path a parent,
    // whose child would do the same again, without end.
    if (!candidate_whole || !own_whole)
        return ROLE_NOT_COMPARED;
    size_t i = 0;
    while (candidate[i] != 0 && candidate[i] == own[i])
        i++;
    return candidate[i] == own[i] ? ROLE_SAME_EXECUTABLE : ROLE_OTHER_EXECUTABLE;
}

LauncherRole role_decide(bool started_as_child, RoleComparison comparison)
{
    if (comparison == ROLE_SAME_EXECUTABLE)
        return LAUNCHER_ROLE_CHILD;
    // Without the mark a process that cannot confirm its parent is a parent
    // itself. With it, it never is: the parent that started it is alive and
    // has unpacked this run already.
    if (!started_as_child)
        return LAUNCHER_ROLE_PARENT;
    return comparison == ROLE_NOT_COMPARED ? LAUNCHER_ROLE_CHILD : LAUNCHER_ROLE_REFUSED;
}

void role_image_id_format(wchar_t* out, RoleImageId id)
{
    static const char digits[] = "0123456789ABCDEF";
    size_t at = 0;
    for (int shift = 28; shift >= 0; shift -= 4)
        out[at++] = (wchar_t)digits[(id.volume_serial >> shift) & 0xF];
    out[at++] = L'-';
    for (int shift = 60; shift >= 0; shift -= 4)
        out[at++] = (wchar_t)digits[(id.file_id >> shift) & 0xF];
    out[at] = 0;
}

static int role_hex_digit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return (int)(c - L'0');
    if (c >= L'A' && c <= L'F')
        return (int)(c - L'A' + 10);
    return -1;
}

// Exactly count hex digits from text[*at].
static bool role_read_hex(const wchar_t* text, size_t* at, int count, uint64_t* value)
{
    *value = 0;
    for (int i = 0; i < count; i++) {
        int digit = role_hex_digit(text[*at]);
        if (digit < 0)
            return false;
        *value = *value << 4 | (uint64_t)digit;
        (*at)++;
    }
    return true;
}

bool role_image_id_parse(const wchar_t* text, RoleImageId* id)
{
    if (text == nullptr)
        return false;
    size_t at = 0;
    uint64_t serial = 0;
    uint64_t file_id = 0;
    if (!role_read_hex(text, &at, 8, &serial) || text[at++] != L'-' || !role_read_hex(text, &at, 16, &file_id) ||
        text[at] != 0)
        return false;
    id->volume_serial = (uint32_t)serial;
    id->file_id = file_id;
    return true;
}

RoleComparison role_compare_images(RoleComparison paths, const RoleImageId* published, const RoleImageId* own)
{
    if (paths != ROLE_SAME_EXECUTABLE)
        return paths;
    // The same path, yet no telling whether it still names the parent's file.
    if (published == nullptr || own == nullptr)
        return ROLE_NOT_COMPARED;
    bool same = published->volume_serial == own->volume_serial && published->file_id == own->file_id;
    return same ? ROLE_SAME_EXECUTABLE : ROLE_OTHER_EXECUTABLE;
}
