// The packer's POSIX host calls.
#include "tools/pack/host/host.h"
#include "tools/pack/host/host_sys.h"

#include "tools/pack/base/error.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// O_NONBLOCK: opening a FIFO for reading would wait for a writer; this
// way it opens at once and the caller's fstat refuses it. Reads from a
// regular file ignore the flag.
FILE* pack_sys_open_read(const fs::path& path)
{
    // O_NOCTTY keeps a terminal device named by the path from becoming the controlling terminal,
    // and O_CLOEXEC keeps the descriptor out of any program executed later.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        // close may change errno, and the caller reports the reason from it, so fdopen's error is
        // kept across the cleanup.
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// Mode 0777 or 0666 less the umask, like any new file. O_EXCL also fails on
// a symbolic link, dangling or not, so nothing is written through one.
FILE* pack_sys_create_new(const fs::path& path, bool executable)
{
    // O_RDWR has to match the "w+b" below, since fdopen wants a descriptor open for both reading
    // and writing.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0777 : 0666);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        // The file was created a moment ago by this call, so a failure takes it away again instead
        // of leaving an empty one behind.
        unlink(path.c_str());
        errno = error;
    }
    return file;
}

namespace {

PackFileId pack_id_of(const struct stat& st)
{
    PackFileId id;
    id.volume = (uint64_t)st.st_dev;
    id.index = (uint64_t)st.st_ino;
    id.known = true;
    return id;
}

PackKind pack_kind_of(const struct stat& st)
{
    return S_ISREG(st.st_mode) ? PackKind::regular : S_ISDIR(st.st_mode) ? PackKind::directory : PackKind::other;
}

[[noreturn]] void pack_posix_fail(const std::string& what, const std::string& shown, int error)
{
    throw PackError(what + " '" + shown + "': " + strerror(error));
}

}  // namespace

// Asks the open descriptor and not a path, so size, kind and identity belong to the very file that
// will be read, even if its name is moved meanwhile.
bool pack_sys_stat(FILE* file, uint64_t& size, bool& regular, PackFileId& id)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = S_ISREG(st.st_mode);
    id = pack_id_of(st);
    return true;
}

fs::path pack_sys_real_path_of(FILE* file)
{
    std::error_code error;
    // The link under /proc names the file the descriptor refers to, with the links on the way
    // already followed. Without /proc the read fails and the path comes back empty.
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fileno(file)), error);
    return error ? fs::path() : real;
}

PackFileInfo pack_file_info(const fs::path& path, const std::string& shown)
{
    PackFileInfo info;
    struct stat st;
    // lstat looks at the last component itself, which is the only way to see that it is a link. An
    // absent path is no error: the info goes back with its defaults, which callers read as
    // missing.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return info;
        pack_posix_fail("cannot read", shown, errno);
    }
    info.link = S_ISLNK(st.st_mode);
    // For a link, stat overwrites st, so kind and id below describe what it leads to. A dangling
    // or circular link returns with link set and no kind.
    if (info.link && stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return info;
        pack_posix_fail("cannot read", shown, errno);
    }
    info.kind = pack_kind_of(st);
    info.id = pack_id_of(st);
    return info;
}

fs::path pack_real_path(const fs::path& path, const std::string& shown)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error)
        throw PackError("cannot resolve '" + shown + "': " + error.message());
    return real;
}

size_t pack_host_level_max_bytes()
{
    return NAME_MAX;
}

bool pack_sys_seek(FILE* file, uint64_t offset)
{
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

// Covers only what has left the stream's buffer, so the caller must call fflush first, as
// pack_output_commit does.
bool pack_sys_sync(FILE* file)
{
    return fsync(fileno(file)) == 0;
}

// On Linux, offset 0 with length 0 means the whole file to its end. Bytes still in the stream's
// buffer are not included.
void pack_sys_start_writeback(FILE* file)
{
#ifdef __linux__
    // Failure only means the final fsync has more to do.
    (void)sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

unsigned long pack_sys_process_id()
{
    return (unsigned long)getpid();
}

void pack_host_init() {}

bool pack_stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

unsigned pack_core_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell, which counts as one core.
    return n > 0 ? (unsigned)n : 1;
}

std::string pack_host_name(const fs::path& name)
{
    return name.native();
}

fs::path pack_self_path()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw PackError("cannot find the packer's own executable: " + error.message());
    return self;
}
