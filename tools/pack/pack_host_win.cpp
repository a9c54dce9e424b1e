// The packer's Windows host calls: wide-character paths throughout; names
// and messages are UTF-8 inside the packer.
#include "tools/pack/pack_host.h"
#include "tools/pack/pack_host_sys.h"

#include "common/molber_windows.h"
#include "tools/pack/pack_error.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

FILE* pack_sys_open_read(const fs::path& path)
{
    return _wfopen(path.c_str(), L"rb");
}

// CREATE_NEW is the exclusive create; the C runtime's "x" mode is missing
// from older msvcrt builds.
FILE* pack_sys_create_new(const fs::path& path, bool)
{
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST
                : error == ERROR_ACCESS_DENIED                             ? EACCES
                : error == ERROR_PATH_NOT_FOUND                            ? ENOENT
                                                                           : EIO;
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)handle, _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        errno = EIO;
        return nullptr;
    }
    FILE* file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        _close(fd);
        DeleteFileW(path.c_str());
        errno = EIO;
    }
    return file;
}

bool pack_sys_stat(FILE* file, uint64_t& size, bool& regular)
{
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    return true;
}

bool pack_sys_seek(FILE* file, uint64_t offset)
{
    return _fseeki64(file, (__int64)offset, SEEK_SET) == 0;
}

bool pack_sys_sync(FILE* file)
{
    return _commit(_fileno(file)) == 0;
}

// FlushFileBuffers always waits, so there is nothing to begin early.
void pack_sys_start_writeback(FILE*) {}

unsigned long pack_sys_process_id()
{
    return (unsigned long)_getpid();
}

// Names are printed as UTF-8; the console shows them as such only with its
// output code page set so.
void pack_host_init()
{
    SetConsoleOutputCP(CP_UTF8);
}

bool pack_stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

unsigned pack_core_count()
{
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? (unsigned)n : 1;
}

std::string pack_host_name(const fs::path& name)
{
    return name.u8string();
}

fs::path pack_self_path()
{
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, &buffer[0], (DWORD)buffer.size());
    if (n == 0 || n >= buffer.size())
        throw PackError("cannot find the packer's own executable");
    buffer.resize(n);
    return fs::path(buffer);
}
