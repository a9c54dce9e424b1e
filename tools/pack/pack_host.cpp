// Host system calls of the packer; the only file with POSIX-only calls.
#include "tools/pack/pack_host.h"

#include "tools/pack/pack_error.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include "common/molber_windows.h"

#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void pack_io_fail(const std::string& what, const std::string& shown, int error)
{
    throw PackError(what + " '" + shown + "': " + strerror(error));
}

#ifdef _WIN32
bool pack_file_stat(FILE* file, uint64_t& size, bool& regular)
{
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    return true;
}

FILE* pack_temp_open(const fs::path& temp_path)
{
    return _wfopen(temp_path.c_str(), L"w+bx");
}

FILE* pack_open_read(const fs::path& path)
{
    return _wfopen(path.c_str(), L"rb");
}
#else
bool pack_file_stat(FILE* file, uint64_t& size, bool& regular)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return false;
    size = (uint64_t)st.st_size;
    regular = S_ISREG(st.st_mode);
    return true;
}

FILE* pack_open_read(const fs::path& path)
{
    return fopen(path.c_str(), "rb");
}

// Mode 0777 less the umask, like any new executable.
FILE* pack_temp_open(const fs::path& temp_path)
{
    int fd = open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        unlink(temp_path.c_str());
        errno = error;
    }
    return file;
}
#endif

bool pack_output_sync(FILE* file)
{
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

unsigned long pack_process_id()
{
#ifdef _WIN32
    return (unsigned long)_getpid();
#else
    return (unsigned long)getpid();
#endif
}

}  // namespace

std::string pack_shown(const fs::path& path)
{
    return path.u8string();
}

std::string pack_host_name(const fs::path& name)
{
#ifdef _WIN32
    return name.u8string();
#else
    return name.native();
#endif
}

PackInput pack_input_open(const fs::path& path)
{
    PackInput input;
    input.shown = pack_shown(path);
    input.file = pack_open_read(path);
    if (input.file == nullptr)
        pack_io_fail("cannot open", input.shown, errno);
    bool regular = false;
    if (!pack_file_stat(input.file, input.size, regular)) {
        int error = errno;
        pack_input_close(input);
        pack_io_fail("cannot stat", input.shown, error);
    }
    if (!regular) {
        pack_input_close(input);
        throw PackError("'" + input.shown + "' is not a regular file");
    }
    return input;
}

void pack_input_close(PackInput& input)
{
    if (input.file != nullptr)
        fclose(input.file);
    input.file = nullptr;
}

size_t pack_input_read(PackInput& input, void* buffer, size_t count)
{
    size_t n = fread(buffer, 1, count, input.file);
    if (n < count && ferror(input.file))
        pack_io_fail("cannot read", input.shown, errno);
    return n;
}

PackOutput pack_output_create(const fs::path& target)
{
    PackOutput output;
    output.target = target;
    output.shown = pack_shown(target);
    fs::path folder = target.parent_path();
    std::string base = "." + pack_host_name(target.filename()) + ".tmp" + std::to_string(pack_process_id());
    for (int attempt = 0; attempt < 100; attempt++) {
        output.temp_path = folder / (base + "-" + std::to_string(attempt));
        output.file = pack_temp_open(output.temp_path);
        if (output.file != nullptr)
            return output;
        if (errno != EEXIST)
            pack_io_fail("cannot create a temporary file for", output.shown, errno);
    }
    throw PackError("cannot create a temporary file for '" + output.shown + "': all names taken");
}

void pack_output_write(PackOutput& output, const void* data, size_t count)
{
    if (count > 0 && fwrite(data, 1, count, output.file) != count)
        pack_io_fail("cannot write", pack_shown(output.temp_path), errno);
}

static bool pack_seek(FILE* file, uint64_t offset)
{
#ifdef _WIN32
    return _fseeki64(file, (__int64)offset, SEEK_SET) == 0;
#else
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
#endif
}

void pack_input_seek(PackInput& input, uint64_t offset)
{
    if (!pack_seek(input.file, offset))
        pack_io_fail("cannot seek in", input.shown, errno);
}

void pack_output_seek(PackOutput& output, uint64_t offset)
{
    if (!pack_seek(output.file, offset))
        pack_io_fail("cannot seek in", pack_shown(output.temp_path), errno);
}

size_t pack_output_read(PackOutput& output, void* buffer, size_t count)
{
    size_t n = fread(buffer, 1, count, output.file);
    if (n < count && ferror(output.file))
        pack_io_fail("cannot read back", pack_shown(output.temp_path), errno);
    return n;
}

void pack_output_commit(PackOutput& output)
{
    std::string temp_shown = pack_shown(output.temp_path);
    if (fflush(output.file) != 0 || !pack_output_sync(output.file))
        pack_io_fail("cannot write", temp_shown, errno);
    FILE* file = output.file;
    output.file = nullptr;
    if (fclose(file) != 0)
        pack_io_fail("cannot write", temp_shown, errno);
    std::error_code error;
    fs::rename(output.temp_path, output.target, error);
    if (error)
        throw PackError("cannot rename '" + temp_shown + "' to '" + output.shown + "': " + error.message());
    output.temp_path.clear();
}

void pack_output_discard(PackOutput& output)
{
    if (output.file != nullptr)
        fclose(output.file);
    output.file = nullptr;
    if (!output.temp_path.empty()) {
        std::error_code ignored;
        fs::remove(output.temp_path, ignored);
        output.temp_path.clear();
    }
}

fs::path pack_self_path()
{
#ifdef _WIN32
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    if (n == 0 || n >= 32768)
        throw PackError("cannot find the packer's own executable");
    return fs::path(buffer);
#else
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw PackError("cannot find the packer's own executable: " + error.message());
    return self;
#endif
}
