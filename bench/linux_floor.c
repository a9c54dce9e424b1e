/* The floor of a Linux run: the payload's entries decoded with libzstd and
   written into a fresh directory, then removed again, natively and with
   nothing else: what any unpacking of the same tree must at least do.
   usage: linux_floor PAYLOAD DIR */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

/* The decoded bytes not yet handed out lie in out from out_pos up to out_size. Both start at 0, so
   the first call of need decodes. */
static unsigned char* out;
static size_t out_size, out_pos;
static ZSTD_DCtx* dctx;
static ZSTD_inBuffer in;

/* Hands out the next count decoded bytes, across refills if necessary; a null dest skips them. A
   decoder call without output counts as a failure, because main asks only for bytes that must
   still come: the empty name ends its loop, not the end of the frame. */
static void need(size_t count, unsigned char* dest)
{
    while (count > 0) {
        if (out_pos == out_size) {
            ZSTD_outBuffer o = {out, 1 << 20, 0};
            size_t r = ZSTD_decompressStream(dctx, &o, &in);
            if (ZSTD_isError(r) || o.pos == 0) {
                fprintf(stderr, "decode failed\n");
                exit(2);
            }
            out_size = o.pos;
            out_pos = 0;
        }
        size_t n = out_size - out_pos < count ? out_size - out_pos : count;
        if (dest != NULL) {
            memcpy(dest, out + out_pos, n);
            dest += n;
        }
        out_pos += n;
        count -= n;
    }
}

static char names[8192][512];
static int name_count;

int main(int argc, char** argv)
{
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    unsigned char* payload = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    dctx = ZSTD_createDCtx();
    out = malloc(1 << 20);
    in.src = payload + 3;
    in.size = (size_t)st.st_size - 3;
    mkdir(argv[2], 0700);
    int root = open(argv[2], O_RDONLY | O_DIRECTORY);
    unsigned char piece[1 << 16];
    for (;;) {
        char name[1024];
        size_t length = 0;
        for (;;) {
            unsigned char unit[2];
            need(2, unit);
            if (unit[0] == 0 && unit[1] == 0)
                break;
            name[length++] = unit[0] == '\\' ? '/' : (char)unit[0]; /* the workloads' names are ASCII */
        }
        if (length == 0)
            break;
        name[length] = 0;
        unsigned char size_bytes[8];
        need(8, size_bytes);
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = (size << 8) | size_bytes[i];
        /* Cuts the name at each slash in turn, so a/b/c makes a and then a/b. A failing mkdirat is
           ignored, since earlier entries may have made the same folder. */
        for (char* p = name; (p = strchr(p, '/')) != NULL; p++) {
            *p = 0;
            mkdirat(root, name, 0700);
            *p = '/';
        }
        int file = openat(root, name, O_WRONLY | O_CREAT | O_EXCL, 0700);
        while (size > 0) {
            size_t n = size < sizeof piece ? (size_t)size : sizeof piece;
            need(n, piece);
            if (write(file, piece, n) != (ssize_t)n)
                return 2;
            size -= n;
        }
        close(file);
        if (name_count < 8192)
            strcpy(names[name_count++], name);
    }
    /* The removal: files, then their folders, deepest first. */
    for (int i = 0; i < name_count; i++)
        unlinkat(root, names[i], 0);
    /* Strips one component at a time and stops at a folder that is not empty or already gone. With
       a/b/1 and a/c/2, the second name removes a/c but fails on a, which still holds a/b; the
       first name then removes a/b and a. */
    for (int i = name_count - 1; i >= 0; i--) {
        char* p;
        while ((p = strrchr(names[i], '/')) != NULL) {
            *p = 0;
            if (unlinkat(root, names[i], AT_REMOVEDIR) != 0)
                break;
        }
    }
    close(root);
    /* rmdir succeeds only on an empty directory, so exit code 0 also shows that the whole tree was
       removed. */
    return rmdir(argv[2]) == 0 ? 0 : 2;
}
