// The running image's sections: /proc/self/exe mapped read-only and its
// section table read, every offset checked against the file's size.
#include "launcher/linux/linux_launcher.h"

#include "common/fatal.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Maps the running executable once and hands out pointers into that mapping, looked up by section
// name. linux_image_open must run first, as main does, because it fills the statics that the other
// functions read. The mapping is not undone here, so the section data main stores as the payload
// stays readable.
static const unsigned char* image_bytes;
static size_t image_size;
static dev_t image_device;
static ino_t image_inode;

void linux_image_open(void)
{
    // The kernel's own reference to the file it runs: a path swapped for
    // another file since the start still opens this one.
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        linux_fatal_errno("Error, couldn't open the launcher's own image /proc/self/exe", errno);
    struct stat st;
    if (fstat(fd, &st) != 0)
        linux_fatal_errno("Error, couldn't read the launcher's own image", errno);
    image_device = st.st_dev;
    image_inode = st.st_ino;
    image_size = (size_t)st.st_size;
    void* map = mmap(nullptr, image_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        linux_fatal_errno("Error, couldn't map the launcher's own image", errno);
    // The mapping outlives the descriptor, so closing it here leaves image_bytes valid.
    close(fd);
    image_bytes = (const unsigned char*)map;
}

void linux_image_id(dev_t* device, ino_t* inode)
{
    *device = image_device;
    *inode = image_inode;
}

static bool image_range(uint64_t offset, uint64_t size)
{
    // Subtracting instead of adding keeps huge values from wrapping: in a 100-byte image, offset
    // 90 with size 20 fails because 20 > 10.
    return offset <= image_size && size <= image_size - offset;
}

LinuxSection linux_image_section(const char* name)
{
    LinuxSection none = {nullptr, 0, false};
    if (image_size < sizeof(Elf64_Ehdr))
        return none;
    Elf64_Ehdr header;
    memcpy(&header, image_bytes, sizeof header);
    // An e_shstrndx below e_shnum also rules out an image with no section headers.
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
        !image_range(header.e_shoff, (uint64_t)header.e_shnum * sizeof(Elf64_Shdr)))
        return none;
    Elf64_Shdr names;
    memcpy(&names, image_bytes + header.e_shoff + (size_t)header.e_shstrndx * sizeof(Elf64_Shdr), sizeof names);
    if (!image_range(names.sh_offset, names.sh_size))
        return none;
    // Counting the terminating zero makes the match exact: ".molber" compares 8 bytes, so
    // ".molber.entry" differs at the eighth.
    size_t wanted = strlen(name) + 1;
    for (size_t i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr section;
        memcpy(&section, image_bytes + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof section);
        if (section.sh_name >= names.sh_size || names.sh_size - section.sh_name < wanted ||
            memcmp(image_bytes + names.sh_offset + section.sh_name, name, wanted) != 0)
            continue;
        // SHT_NOBITS sections occupy no bytes in the file. The first section of that name decides;
        // later duplicates are not tried.
        if (section.sh_type == SHT_NOBITS || !image_range(section.sh_offset, section.sh_size))
            return none;
        // An empty section still counts as present, with size 0.
        LinuxSection found = {image_bytes + section.sh_offset, (size_t)section.sh_size, true};
        return found;
    }
    return none;
}
