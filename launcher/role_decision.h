// The role decision's rules, apart from the system calls that gather what
// they weigh. Portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

// What comparing the candidate parent's executable with our own gave.
enum RoleComparison {
    ROLE_SAME_EXECUTABLE,
    ROLE_OTHER_EXECUTABLE,
    // A path could not be had whole: no answer either way.
    ROLE_NOT_COMPARED,
};

enum LauncherRole {
    LAUNCHER_ROLE_PARENT,
    LAUNCHER_ROLE_CHILD,
    // Started by a parent launcher as its child, yet another executable than
    // that parent's: neither role is safe.
    LAUNCHER_ROLE_REFUSED,
};

// A module path that GetModuleFileNameW or K32GetModuleFileNameExW wrote
// into a buffer of capacity units, with the count it returned. Both calls
// cut a long path short without failing (returning the capacity, or one
// less), so a count that reaches capacity - 1 is taken as cut; 0 is a
// failed call.
bool role_path_is_whole(uint32_t returned, size_t capacity);

// Two paths in comparison form, each with whether it was read whole.
RoleComparison role_compare_paths(const wchar_t* candidate, bool candidate_whole, const wchar_t* own,
                                  bool own_whole);

// A file as the file system knows it, whatever path names it: the volume's
// serial number and the file's id on that volume.
struct RoleImageId {
    uint32_t volume_serial;
    uint64_t file_id;
};

// The text form a parent publishes for its child: eight and sixteen
// upper-case hex digits joined by '-'. out holds ROLE_IMAGE_ID_TEXT_CAPACITY.
enum { ROLE_IMAGE_ID_TEXT_CAPACITY = 26 };
void role_image_id_format(wchar_t* out, RoleImageId id);
// False for anything but that exact form.
bool role_image_id_parse(const wchar_t* text, RoleImageId* id);

// The paths' answer weighed against the images': the image that the parent
// published for its run (published, when known) and our own (own, when it
// could be read). Two images that differ are other executables even at one
// path (a new version copied over the old one's name); the path still has to
// match, since a live process of another executable may have taken over a
// stale parent id.
RoleComparison role_compare_images(RoleComparison paths, const RoleImageId* published, const RoleImageId* own);

// started_as_child: the mark that a parent launcher leaves for the child it
// starts names the same process as MOLBER_ONEFILE_PARENT.
LauncherRole role_decide(bool started_as_child, RoleComparison comparison);
