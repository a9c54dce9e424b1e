// The packer's Windows host calls: wide-character paths throughout; names
// and messages are UTF-8 inside the packer.
#include "tools/pack/host/host.h"
#include "tools/pack/host/host_sys.h"

#include "common/molber_windows.h"
#include "tools/pack/base/error.h"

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

namespace {

PackFileId pack_id_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    PackFileId id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    id.known = true;
    return id;
}

// The final path of an open handle, "\\?\C:\..." (or a UNC form); empty
// when the system cannot tell.
fs::path pack_final_path(HANDLE handle)
{
    std::wstring buffer(1024, L'\0');
    for (int attempt = 0; attempt < 2; attempt++) {
        // The first answer may be the size needed; the second call then fits.
        DWORD n = GetFinalPathNameByHandleW(handle, &buffer[0], (DWORD)buffer.size(), FILE_NAME_NORMALIZED);
        if (n == 0)
            return fs::path();
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.assign(n + 1, L'\0');
    }
    return fs::path();
}

[[noreturn]] void pack_win_fail(const std::string& what, const std::string& shown, DWORD error)
{
    throw PackError(what + " '" + shown + "': Windows error " + std::to_string(error));
}

bool pack_win_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

}  // namespace

bool pack_sys_stat(FILE* file, uint64_t& size, bool& regular, PackFileId& id)
{
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    BY_HANDLE_FILE_INFORMATION info;
    if (regular && GetFileInformationByHandle((HANDLE)_get_osfhandle(_fileno(file)), &info))
        id = pack_id_of(info);
    return true;
}

fs::path pack_sys_real_path_of(FILE* file)
{
    return pack_final_path((HANDLE)_get_osfhandle(_fileno(file)));
}

// The C++ library reports no reparse point as a link, so the answers come
// from the system: the attribute says whether the path is a link (a
// symbolic link, a junction or another reparse point), and a handle opened
// through it says what it leads to and where that really is.
PackFileInfo pack_file_info(const fs::path& path, const std::string& shown)
{
    PackFileInfo info;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (pack_win_absent(error))
            return info;
        pack_win_fail("cannot read", shown, error);
    }
    info.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // FILE_FLAG_BACKUP_SEMANTICS opens directories too; no access right is
    // asked, so a file that others have open still answers.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (info.link && pack_win_absent(error))
            return info;
        pack_win_fail("cannot read", shown, error);
    }
    BY_HANDLE_FILE_INFORMATION details;
    bool known = GetFileInformationByHandle(handle, &details) != 0;
    DWORD type = GetFileType(handle);
    info.real = pack_final_path(handle);
    CloseHandle(handle);
    if (!known)
        pack_win_fail("cannot read", shown, GetLastError());
    info.id = pack_id_of(details);
    info.kind = type != FILE_TYPE_DISK                                          ? PackKind::other
                : (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PackKind::directory
                : (details.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0    ? PackKind::other
                                                                               : PackKind::regular;
    if (info.real.empty())
        throw PackError("cannot resolve '" + shown + "'");
    return info;
}

fs::path pack_real_path(const fs::path& path, const std::string& shown)
{
    PackFileInfo info = pack_file_info(path, shown);
    if (info.kind == PackKind::missing)
        throw PackError("cannot resolve '" + shown + "': no such file or directory");
    return info.real;
}

// Windows' own limit of 255 units a level is among the name rules.
size_t pack_host_level_max_bytes()
{
    return 0;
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
