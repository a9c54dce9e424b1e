// The packer's POSIX host calls.
#include "tools/pack/pack_host.h"
#include "tools/pack/pack_host_sys.h"

#include "tools/pack/pack_error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

FILE* pack_sys_open_read(const fs::path& path)
{
    return fopen(path.c_str(), "rb");
}

// Mode 0777 or 0666 less the umask, like any new file. O_EXCL also fails on
// a symbolic link, dangling or not, so nothing is written through one.
FILE* pack_sys_create_new(const fs::path& path, bool executable)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0777 : 0666);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        unlink(path.c_str());
        errno = error;
    }
    return file;
}

bool pack_sys_stat(FILE* file, uint64_t& size, bool& regular)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = S_ISREG(st.st_mode);
    return true;
}

bool pack_sys_seek(FILE* file, uint64_t offset)
{
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

bool pack_sys_sync(FILE* file)
{
    return fsync(fileno(file)) == 0;
}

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
