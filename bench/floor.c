/* The floor of the benchmark: the system calls a successful run of ospick 3
 * has to make, and nothing more. No stdio, no checks beyond what keeps the
 * walk inside the buffer: what is left is process start and the loader.
 * The tool also probes descriptors 0 to 2 before anything else, ignores
 * SIGPIPE while it writes (and hands the restart command the disposition it
 * was given), asks whether standard output is a terminal (to pick line
 * buffering), and reads the written sectors back past the page cache after
 * the flush (the written range dropped from a file's cache, then a direct
 * read of whole blocks, the descriptor's flags put back after it); those
 * calls are part of its work, so the floor makes them too. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static unsigned char track[32256];
static unsigned char read_back[65536] __attribute__((aligned(4096)));
static char map[128];

static int tag(unsigned pos, const char *t, unsigned n) {
    if (pos + 32 > sizeof track)
        return 0;
    for (unsigned i = 0; i < n; ++i)
        if (track[pos + i] != (unsigned char)t[i])
            return 0;
    return 1;
}

int main(void) {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            return 2;
    struct sigaction ignore = {0}, inherited;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &inherited);
    (void)isatty(1);
    write(1, "\n", 1);

    int fd = open("drvmap.inf", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 2;
    read(fd, map, 119);
    close(fd);
    unsigned at = 0;
    while (map[at] && !(map[at] == '8' && map[at + 1] == '0' && map[at + 2] == '='))
        ++at;
    if (!map[at])
        return 2;
    char path[9] = {0};
    for (unsigned i = 0; i < 8 && map[at + 3 + i]; ++i)
        path[i] = map[at + 3 + i];

    int dev = open(path, O_RDWR | O_LARGEFILE);
    if (dev < 0)
        return 2;
    lseek(dev, 0, SEEK_SET);
    if (read(dev, track, sizeof track) != (ssize_t)sizeof track)
        return 3;

    unsigned pos = tag(512, "EMBR", 4) ? 512 : tag(1024, "EMBR", 4) ? 1024 : 0;
    if (!pos)
        return 4;
    unsigned sectors = track[pos + 5];
    if (sectors == 0 || sectors > 63)
        sectors = 63;
    pos += 18;
    if (!tag(pos, "MPT", 3))
        return 4;
    pos += 10 + 28u * track[pos + 4];
    if (!tag(pos, "MBFT", 4))
        return 4;
    unsigned count = track[pos + 5];
    for (pos += 6; count && pos + 28 <= sizeof track; --count)
        pos += 28u + track[pos + 26];
    if (!tag(pos, "MDT", 3))
        return 4;
    count = track[pos + 4];
    for (pos += 16; count && pos + 72 <= sizeof track && !(track[pos] & 0x20); --count)
        pos += 32u + track[pos + 30];
    if (!count || pos + 72 > sectors * 512u)
        return 4;
    track[pos + 71] = 3;
    if (track[pos + 30] >= 50)
        track[pos + 72] = 0; /* the empty ims name, as the tool stores it */

    lseek(dev, 0, SEEK_SET);
    unsigned length = sectors * 512u;
    if (write(dev, track, length) != (ssize_t)length || fsync(dev) != 0)
        return 5;
    /* The read-back is direct, in whole logical blocks (64 KiB for a file),
     * after the written range is dropped from a file's page cache. */
    int block = 0;
    int block_device = ioctl(dev, BLKSSZGET, &block) == 0;
    long unit = block_device ? block : 65536;
    if (!block_device) /* in whole folios of 2 MiB, the largest the cache makes */
        posix_fadvise(dev, 0, 2097152, POSIX_FADV_DONTNEED);
    int flags = fcntl(dev, F_GETFL);
    if (flags == -1 || fcntl(dev, F_SETFL, flags | O_DIRECT) != 0)
        return 5;
    unsigned span = unit > 0 ? (length + unit - 1) / unit * unit : 0;
    if (unit > 65536 || span == 0 || span > sizeof read_back)
        return 5;
    if (pread(dev, read_back, span, 0) < (ssize_t)length || memcmp(read_back, track, length) != 0)
        return 5;
    fcntl(dev, F_SETFL, flags);
    close(dev);

    sigaction(SIGPIPE, &inherited, 0);
    execlp("/sbin/shutdown", "/sbin/shutdown", "-r", "now", (char *)0);
    sigaction(SIGPIPE, &ignore, 0); /* as the tool does when the exec fails */
    write(1, "Reboot failed!\n", 15);
    return 0;
}
