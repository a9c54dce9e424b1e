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
