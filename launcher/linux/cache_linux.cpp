// The cached mode on Linux: the payload is unpacked once into
// <place>/<key> and every later run checks that directory through
// descriptors before it runs from it.
//
// - Population: a sibling <place>/partial_<pid>_<digits>_<random>, made
//   exclusively with mode 0700, is unpacked and given its record; one
//   rename that never replaces puts it in place. A kill leaves only the
//   sibling, which the sweep of ended runs takes. A run that finds another's
//   cache in place uses that one and removes its own.
// - The check opens the directory without following a link (the
//   descriptor becomes the run lock), wants a directory of this user with
//   mode 0700, a record of this key, and one listing of the tree, through
//   descriptors, whose names, kinds and sizes are the record's: regular
//   files of this user with one link and no access for others, directories
//   of mode 0700, nothing else.
// - Everything after the check goes through the checked descriptor: the
//   program and the library are started and loaded, and the library search
//   begins, at /proc/self/fd/<fd>, so a directory swapped in under the name
//   later is never used.
// - A damaged cache is renamed away to a sibling name (removed when no run
//   holds it, else left for the sweep) and a new population takes its
//   place. Whatever cannot be made or used sends the run to a per-run
//   directory, removed at its end as without the mode.
#include "launcher/linux/linux_launcher.h"

#include "launcher/cache_key.h"

#include "common/fatal.h"
#include "image_config/template_record.h"
#include "launcher/cache_record.h"
#include "payload/payload_format.h"
#include "payload/payload_key.h"
#include "payload/payload_reader.h"
#include "templates/random_string.h"
#include "templates/template_platform.h"
#include "templates/template_expand.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum CacheState { CACHE_READY, CACHE_MISSING, CACHE_DAMAGED, CACHE_UNUSABLE };

enum {
    // A record is a few dozen bytes per entry; anything much larger is not one.
    CACHE_RECORD_MAX_SIZE = 256 * 1024 * 1024,
    CACHE_WALK_DEPTH = PAYLOAD_NAME_CAPACITY / 2,
    CACHE_OLD_REMOVAL_LIMIT = 4,
};

#define CACHE_SIBLING_TEMPLATE L"partial_{PID}_{TIME_US}_{RANDOM}"
#define CACHE_RECORD_FILE ".molber-cache"

int linux_cache_fd = -1;

static wchar_t cache_place[WIDE_PATH_CAPACITY];
static char cache_key[PAYLOAD_KEY_LENGTH + 1];
// The product the records name: the place as the packer stored it, in
// UTF-16 units as the record keeps names.
static uint16_t cache_product[CACHE_RECORD_PRODUCT_MAX_UNITS];
static size_t cache_product_units;
static int cache_place_fd = -1;
static bool cache_populated;

static uid_t cache_user;

static bool cache_is_ours(int fd, struct stat* st)
{
    return fstat(fd, st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == cache_user && (st->st_mode & 07777) == 0700;
}

static CacheTree* cache_read_record(int directory)
{
    int fd = openat(directory, CACHE_RECORD_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    CacheTree* tree = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        st.st_size <= CACHE_RECORD_MAX_SIZE) {
        unsigned char* data = (unsigned char*)malloc((size_t)st.st_size + 1);
        ssize_t got = data == nullptr ? -1 : pread(fd, data, (size_t)st.st_size, 0);
        if (got == st.st_size)
            tree = cache_tree_parse(data, (size_t)got, cache_key);
        free(data);
    }
    close(fd);
    return tree;
}

// The path below the cache directory, as the record has it: UTF-16 units,
// backslashes between levels.
struct CacheWalk {
    CacheTree* tree;
    uint16_t path[PAYLOAD_NAME_CAPACITY];
    size_t length;
};

static bool cache_walk_level(CacheWalk* walk, int directory, dev_t device, size_t depth)
{
    if (depth > CACHE_WALK_DEPTH)
        return false;
    DIR* listing = linux_list_directory(directory);
    if (listing == nullptr)
        return false;
    bool fine = true;
    struct dirent* entry;
    while (fine && (entry = readdir(listing)) != nullptr) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || (depth == 0 && strcmp(name, CACHE_RECORD_FILE) == 0))
            continue;
        wchar_t wide[PAYLOAD_NAME_CAPACITY];
        size_t start = walk->length + (depth > 0 ? 1 : 0);
        if (!linux_wide_from_utf8(wide, PAYLOAD_NAME_CAPACITY, name) ||
            start + wide_length(wide) >= PAYLOAD_NAME_CAPACITY) {
            fine = false;
            break;
        }
        size_t saved = walk->length;
        if (depth > 0)
            walk->path[walk->length++] = '\\';
        for (size_t i = 0; wide[i] != 0; i++)
            walk->path[walk->length++] = (uint16_t)wide[i];
        struct stat st;
        if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != cache_user || st.st_dev != device) {
            fine = false;
        } else if (S_ISREG(st.st_mode)) {
            fine = st.st_nlink == 1 && (st.st_mode & 077) == 0 &&
                   cache_tree_visit(walk->tree, walk->path, walk->length, false, (uint64_t)st.st_size);
        } else if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
                   cache_tree_visit(walk->tree, walk->path, walk->length, true, 0)) {
            int sub = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            fine = sub >= 0 && fstat(sub, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
                   cache_walk_level(walk, sub, device, depth + 1);
            if (sub >= 0)
                close(sub);
        } else {
            fine = false;
        }
        walk->length = saved;
    }
    closedir(listing);
    return fine;
}

// On CACHE_READY *out holds the directory open, shared-locked.
static CacheState cache_check(int* out)
{
    int fd = openat(cache_place_fd, cache_key, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? CACHE_MISSING : CACHE_DAMAGED;
    struct stat st;
    if (!cache_is_ours(fd, &st)) {
        close(fd);
        return CACHE_DAMAGED;
    }
    // A run repairing or collecting it holds it exclusively for a moment.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return CACHE_UNUSABLE;
    }
    CacheWalk walk;
    walk.tree = cache_read_record(fd);
    walk.length = 0;
    bool ready = walk.tree != nullptr && cache_walk_level(&walk, fd, st.st_dev, 0) && cache_tree_complete(walk.tree);
    cache_tree_free(walk.tree);
    if (!ready) {
        close(fd);
        return CACHE_DAMAGED;
    }
    *out = fd;
    return CACHE_READY;
}

// A name of the sweep's shape: this process's id, the microseconds and a
// random string, new for every call.
static void cache_sibling_name(char* out, size_t capacity)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t counter = 0;
    template_platform_performance_counter(&counter);
    wchar_t random[RANDOM_STRING_LENGTH + 1];
    random_string_from_seed(random_seed((uint32_t)getpid(), (uint64_t)counter, (uint64_t)(uintptr_t)out), random);
    char text[RANDOM_STRING_LENGTH + 1];
    wide_to_utf8(text, sizeof text, random);
    snprintf(out, capacity, "partial_%ld_%06ld_%s", (long)getpid(), (long)(now.tv_nsec / 1000), text);
}

static void cache_set_directory(const char* name)
{
    wchar_t wide[WIDE_NAME_CAPACITY];
    wide_copy(linux_run_directory, WIDE_PATH_CAPACITY, cache_place);
    wide_append_unit(linux_run_directory, WIDE_PATH_CAPACITY, L'\\');
    if (!linux_wide_from_utf8(wide, WIDE_NAME_CAPACITY, name))
        abort();
    wide_append(linux_run_directory, WIDE_PATH_CAPACITY, wide);
}

// Renames a damaged cache away and removes it unless a run holds it (the
// sweep takes it then, once none does).
static bool cache_take_away(void)
{
    char away[128];
    cache_sibling_name(away, sizeof away);
    if (renameat(cache_place_fd, cache_key, cache_place_fd, away) != 0)
        return errno == ENOENT;
    int fd = openat(cache_place_fd, away, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Its mode may be the damage: this user's directory is enough.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
        linux_remove_tree(cache_place_fd, away, fd);
    else if (fd < 0)
        unlinkat(cache_place_fd, away, 0);  // a file or a link in its place
    if (fd >= 0)
        close(fd);
    return true;
}

static void cache_drop_sibling(void)
{
    linux_remove_run_directory();
    fatal_exit_hook = nullptr;
}

// One population: a sibling filled and renamed into place. False when it
// could not be made or filled (the payload is then open again).
static bool cache_populate(CacheState found)
{
    char sibling[128];
    cache_sibling_name(sibling, sizeof sibling);
    if (mkdirat(cache_place_fd, sibling, 0700) != 0)
        return false;
    int fd = openat(cache_place_fd, sibling, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, 0700) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    flock(fd, LOCK_SH);
    // Until it is in place the sibling is removed as a run directory is.
    cache_set_directory(sibling);
    linux_run_fd = fd;
    linux_run_parent_fd = dup(cache_place_fd);
    fatal_exit_hook = linux_remove_run_directory;

    CacheRecordWriter record;
    cache_record_start(&record, cache_key, cache_product, cache_product_units);
    linux_unpack_record = &record;
    bool filled = linux_unpack_payload();
    linux_unpack_record = nullptr;
    bool written = false;
    if (filled && cache_record_finish(&record)) {
        int out = openat(fd, CACHE_RECORD_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        written = out >= 0 && write(out, record.data, record.size) == (ssize_t)record.size;
        if (out >= 0 && close(out) != 0)
            written = false;
    }
    cache_record_free(&record);
    if (!written) {
        cache_drop_sibling();
        if (!filled) {
            close_payload();
            open_payload();
        }
        return false;
    }
    if (found == CACHE_DAMAGED && !cache_take_away()) {
        cache_drop_sibling();
        return true;  // the check looks again at what is there
    }
    // Never over another run's cache that was put in place meanwhile.
    if (syscall(SYS_renameat2, cache_place_fd, sibling, cache_place_fd, cache_key, 1 /* RENAME_NOREPLACE */) != 0) {
        cache_drop_sibling();
        return true;
    }
    // The directory is the cache now: nothing removes it at the end.
    close(linux_run_fd);
    close(linux_run_parent_fd);
    linux_run_fd = -1;
    linux_run_parent_fd = -1;
    fatal_exit_hook = nullptr;
    cache_populated = true;
    return true;
}

// The stored place as UTF-16 units; false when it is longer than a record
// keeps.
static bool cache_product_from(const wchar_t* spec)
{
    cache_product_units = 0;
    for (const wchar_t* p = spec; *p != 0; p++) {
        uint32_t c = (uint32_t)*p;
        size_t need = c > 0xFFFF ? 2 : 1;
        if (cache_product_units + need > CACHE_RECORD_PRODUCT_MAX_UNITS)
            return false;
        if (c > 0xFFFF) {
            cache_product[cache_product_units++] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
            cache_product[cache_product_units++] = (uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            cache_product[cache_product_units++] = (uint16_t)c;
        }
    }
    return true;
}

// The place: expanded, its levels made where missing, this user's and
// closed to others' writes.
static bool cache_locate(void)
{
    cache_user = geteuid();
    LinuxSection section = linux_image_section(LINUX_SECTION_CACHE);
    static wchar_t spec[WIDE_PATH_CAPACITY];
    if (template_record_read(section.data, section.size, spec, WIDE_PATH_CAPACITY) != nullptr)
        fatal_exit("Error, the cached mode's place in the image is damaged.");
    if (!cache_product_from(spec))
        return false;
    for (wchar_t* p = spec; *p != 0; p++)
        if (*p == L'/')
            *p = L'\\';
    if (!expand_runtime_spec(cache_place, spec, WIDE_PATH_CAPACITY) || cache_place[0] != L'\\')
        return false;
    char path[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(path, sizeof path, cache_place);
    cache_place_fd = linux_open_folder(path);
    struct stat st;
    if (cache_place_fd < 0 || fstat(cache_place_fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return false;
    cache_key_text(PAYLOAD_DATA, PAYLOAD_SIZE, cache_key);
    linux_sweep(cache_place_fd, CACHE_SIBLING_TEMPLATE);
    return true;
}

bool linux_cache_prepare(void)
{
    if (!cache_locate())
        return false;
    bool found = false;
    for (int round = 0; round < 2 && !found; round++) {
        int fd = -1;
        CacheState state = cache_check(&fd);
        if (state == CACHE_READY) {
            linux_hold();
            cache_set_directory(cache_key);
            // The program's path in the directory as it stands now: the
            // entries may have gone into a sibling renamed since, or none
            // were read (the cache was ready).
            close_payload();
            open_payload();
            linux_find_main_module();
            linux_cache_fd = fd;
            // The lock the child inherits; the directory stays.
            linux_run_fd = fd;
            linux_run_parent_fd = -1;
            found = true;
            break;
        }
        // A population is tried once: the second round only looks at what
        // it (or a run that raced it) put in place.
        if (state == CACHE_UNUSABLE || round > 0 || !cache_populate(state))
            break;
    }
    // The payload is read afresh by a per-run directory; a cache needs it
    // no more (closing a closed reader does nothing).
    close_payload();
    if (!found)
        open_payload();
    return found;
}

// An old version's directory is this product's: its record, of this
// launcher, names the key that is its name and this product. A key of
// another product sharing the folder, or one whose record named no
// product, stays.
static bool cache_is_products_key(int directory, const char* name)
{
    int fd = openat(directory, CACHE_RECORD_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    static unsigned char data[CACHE_RECORD_HEADER_MAX];
    struct stat st;
    ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, data, sizeof data, 0) : -1;
    close(fd);
    CacheRecordHeader header;
    return got > 0 && cache_record_read_header(data, (size_t)got, &header) &&
           cache_record_names_product(&header, cache_product, cache_product_units) &&
           strcmp(header.key, name) == 0;
}

static bool cache_is_other_key(const char* name)
{
    if (strlen(name) != PAYLOAD_KEY_LENGTH || strcmp(name, cache_key) == 0)
        return false;
    for (const char* p = name; *p != 0; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

void linux_cache_remove_old_versions(void)
{
    if (!cache_populated || cache_place_fd < 0)
        return;
    DIR* listing = linux_list_directory(cache_place_fd);
    if (listing == nullptr)
        return;
    int removed = 0;
    struct dirent* entry;
    while (removed < CACHE_OLD_REMOVAL_LIMIT && (entry = readdir(listing)) != nullptr) {
        if (!cache_is_other_key(entry->d_name))
            continue;
        int fd = openat(cache_place_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && cache_is_ours(fd, &st) && cache_is_products_key(fd, entry->d_name) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && linux_remove_tree(cache_place_fd, entry->d_name, fd))
            removed++;
        if (fd >= 0)
            close(fd);
    }
    closedir(listing);
}
