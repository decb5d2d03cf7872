#!/usr/bin/python3
"""faultfs: a FUSE file system for the end-to-end tests that serves one disk
image as the file `disk` and fails on command.

    faultfs.py BACKING_IMAGE MOUNTPOINT JOURNAL

`disk` reads and writes BACKING_IMAGE itself, with no cache in between
(direct_io: every read and write of `disk` reaches this process, so what a
reader sees is what the image holds). Writing one word to the file `control`
sets what happens from then on:

    sound        every operation does what it is asked
    read-eio     reads of `disk` fail with EIO
    write-eio    writes of `disk` fail with EIO; nothing reaches the image
    flush-eio    fsync of `disk` fails with EIO (the writes themselves land)
    short-write  each write stores no more than its first 512 bytes and
                 returns that count, as a device that shortens writes

Every operation on `disk` is appended to JOURNAL as one line ("read OFFSET
LENGTH", "write OFFSET LENGTH STORED", "fsync RESULT"), so that a test can
see which requests reached the device. Runs in the foreground until it is
unmounted or killed. Needs Debian's python3-fusepy, in /usr/bin/python3.
"""

import errno
import os
import stat
import sys

import fusepy

SECTOR = 512
MODES = ("sound", "read-eio", "write-eio", "flush-eio", "short-write")


class FaultFS(fusepy.Operations):
    use_ns = True

    def __init__(self, backing, journal):
        self.backing = os.open(backing, os.O_RDWR)
        self.journal = open(journal, "a", buffering=1, encoding="ascii")
        self.mode = "sound"

    def note(self, line):
        self.journal.write(line + "\n")

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == "/disk":
            size = os.fstat(self.backing).st_size
            return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": size}
        if path == "/control":
            return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": 0}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk", "control"]

    def open(self, path, flags):
        if path not in ("/disk", "/control"):
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        if path != "/control":
            raise fusepy.FuseOSError(errno.EPERM)

    def read(self, path, size, offset, fh):
        if path == "/control":
            return (self.mode + "\n").encode()[offset : offset + size]
        self.note("read %d %d" % (offset, size))
        if self.mode == "read-eio":
            raise fusepy.FuseOSError(errno.EIO)
        return os.pread(self.backing, size, offset)

    def write(self, path, data, offset, fh):
        if path == "/control":
            mode = data.decode("ascii", "replace").strip()
            if mode not in MODES:
                raise fusepy.FuseOSError(errno.EINVAL)
            self.mode = mode
            self.note("mode " + mode)
            return len(data)
        if self.mode == "write-eio":
            self.note("write %d %d -EIO" % (offset, len(data)))
            raise fusepy.FuseOSError(errno.EIO)
        asked = len(data)
        if self.mode == "short-write":
            data = data[:SECTOR]
        stored = os.pwrite(self.backing, data, offset)
        self.note("write %d %d %d" % (offset, asked, stored))
        return stored

    def fsync(self, path, datasync, fh):
        if path != "/disk":
            return 0
        if self.mode == "flush-eio":
            self.note("fsync -EIO")
            raise fusepy.FuseOSError(errno.EIO)
        os.fsync(self.backing)
        self.note("fsync 0")
        return 0

    def flush(self, path, fh):
        return 0


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: faultfs.py BACKING_IMAGE MOUNTPOINT JOURNAL")
    backing, mountpoint, journal = sys.argv[1:]
    fusepy.FUSE(FaultFS(backing, journal), mountpoint, foreground=True, nothreads=True, direct_io=True)


if __name__ == "__main__":
    main()
