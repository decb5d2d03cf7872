/*
 * Tests the drive map search and the sector reads and writes against temporary files and a pipe,
 * so no real device is needed. The search runs over a table of texts, one row per rule of the key
 * or the path. The transfer tests use temp_file to set up and inspect contents independently of
 * the code under test, so a result of true or false can be held against the bytes in the file. New
 * files read as zeros, and patterns with different seeds tell old contents from new.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/disk.h"

namespace ospick {
namespace {

// The path is compared only when found is true; rows that expect no match leave it empty.
struct map_case {
    const char* name;
    std::string text;
    std::uint8_t drive;
    bool found;
    std::string path;
};

// The key is three characters, matched anywhere in the text and not just at a line start:
// "180=abcdefgh" matches "80=" at its second character. The path is then the next 8 bytes or
// whatever is left, line ends included, so "80=/dev/s\n81=x" gives "/dev/s\n8". Drive 0x05 has the
// key " 5=", which is why "05=" does not match. The last row passes its length, 17, because a
// string built from the literal alone would stop at the zero byte.
const map_case MAP_CASES[] = {
    {"plain entry", "80=/dev/hda\n", 0x80, true, "/dev/hda"},
    {"among others, with carriage returns", "81=/dev/hdb\r\n80=/dev/hda\r\n82=/dev/hdc\r\n", 0x80, true,
     "/dev/hda"},
    {"blank after the key is part of the path", "80= /dev/hda\n", 0x80, true, " /dev/hd"},
    {"short path takes the line end and what follows", "80=/dev/s\n81=x", 0x80, true, "/dev/s\n8"},
    {"short path at the end of the text", "80=/dev/sd", 0x80, true, "/dev/sd"},
    {"long path is cut", "80=/dev/hda1\n", 0x80, true, "/dev/hda"},
    {"key inside a longer token", "180=abcdefgh\n80=/dev/hda\n", 0x80, true, "abcdefgh"},
    {"key with nothing after it", "80=", 0x80, true, ""},
    {"hex digits are lower case", "8A=/dev/hdx\n", 0x8A, false, ""},
    {"lower-case hex key", "8a=/dev/hdx\n", 0x8A, true, "/dev/hdx"},
    {"small drive numbers take a blank", "05=/dev/hda\n", 0x05, false, ""},
    {"small drive number with its blank", "x 5=/dev/hda\n", 0x05, true, "/dev/hda"},
    {"drive 0 is ' 0='", " 0=/dev/fd0\n", 0x00, true, "/dev/fd0"},
    {"drive 0xFF", "ff=/dev/sdz\n", 0xFF, true, "/dev/sdz"},
    {"other drive only", "81=/dev/hdb\n", 0x80, false, ""},
    {"empty text", "", 0x80, false, ""},
    {"a zero byte ends the text",
     std::string("81=x\0"
                 "80=/dev/hda\n",
                 17),
     0x80, false, ""},
};

TEST(find_device_path, table) {
    for (const map_case& test : MAP_CASES) {
        SCOPED_TRACE(test.name);
        // Exactly the text's bytes, with no terminator: the search must stop
        // at the end of the span as well as at a zero byte.
        const std::vector<char> text(test.text.begin(), test.text.end());
        device_path path;
        // Filled with a visible byte so that the terminator checked below must have been written
        // by the search, not left over from before.
        path.fill('#');
        ASSERT_EQ(find_device_path(text, test.drive, path), test.found);
        if (test.found) {
            EXPECT_EQ(std::string(path.data()), test.path);
            EXPECT_EQ(path[8], '\0') << "the path ends after at most 8 bytes";
        }
    }
}

// Owns an open file that is closed and removed on destruction; a copy would do both twice, so
// copying is deleted. The constructor and get() use EXPECT because ASSERT needs a function
// returning void.
class temp_file {
public:
    explicit temp_file(std::size_t size) {
        fd_ = ::mkstemp(name_);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    }
    ~temp_file() {
        ::close(fd_);
        ::unlink(name_);
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    int fd() const {
        return fd_;
    }
    // A failed ASSERT here leaves only put(), and the calling test runs on. pwrite and pread take
    // their own offset, so neither helper moves the file position of the descriptor under test.
    void put(off_t offset, const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::uint8_t> get(off_t offset, std::size_t size) const {
        std::vector<std::uint8_t> bytes(size);
        EXPECT_EQ(::pread(fd_, bytes.data(), size, offset), static_cast<ssize_t>(size));
        return bytes;
    }

private:
    // mkstemp replaces the X's in place, so this must be a writable array, and it then holds the
    // name the destructor removes.
    char name_[32] = "/tmp/ospick-disk-XXXXXX";
    int fd_ = -1;
};

// Byte i is i * 31 + seed modulo 256: seed 7 gives 7, 38, 69 and, at i = 9, 286 - 256 = 30. Two
// different seeds differ at every offset.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31U + seed);
    }
    return bytes;
}

// Written out here, not taken from the code under test: 512-byte sectors,
// and the 63 of them from sector 0 that the tool reads.
constexpr std::uint16_t SECTOR = 512;
constexpr std::uint32_t TRACK = 63;
constexpr std::size_t TRACK_BYTES = std::size_t{TRACK} * SECTOR;

TEST(read_sectors, reads_the_whole_track_in_one_go) {
    temp_file file(TRACK_BYTES);
    file.put(0, pattern(TRACK_BYTES, 7));
    std::vector<std::uint8_t> buffer(TRACK_BYTES);
    ASSERT_TRUE(read_sectors(0, buffer, TRACK, file.fd()));
    EXPECT_EQ(buffer, pattern(TRACK_BYTES, 7));
}

// The file is 32255 bytes, one short of the 32256 asked for, so a partial read has to count as a
// failure.
TEST(read_sectors, fails_short_of_the_track) {
    temp_file file(TRACK_BYTES - 1);
    std::vector<std::uint8_t> buffer(TRACK_BYTES);
    EXPECT_FALSE(read_sectors(0, buffer, TRACK, file.fd()));
}

TEST(read_sectors, reaches_sectors_past_4_gib) {
    constexpr std::uint32_t sector = (std::uint32_t{1} << 23) + 3;  // 4 GiB + 1536 bytes
    temp_file file(std::size_t{sector + 1} * SECTOR);               // sparse
    // The product is widened to 64 bits first: in 32 bits it would wrap to 1536. A read that
    // wrapped the same way would find the zeros of the hole instead of this pattern.
    file.put(static_cast<off_t>(std::uint64_t{sector} * SECTOR), pattern(SECTOR, 9));
    std::vector<std::uint8_t> buffer(SECTOR);
    ASSERT_TRUE(read_sectors(sector, buffer, 1, file.fd()));
    EXPECT_EQ(buffer, pattern(SECTOR, 9));
}

// A pipe cannot seek, so both calls must give up before they take bytes from it or add any.
TEST(sector_transfers, fail_without_moving_data_when_the_seek_fails) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::write(pipe_ends[1], "abc", 3), 3);
    std::vector<std::uint8_t> buffer(SECTOR, 0x55);
    EXPECT_FALSE(read_sectors(0, buffer, 1, pipe_ends[0]));
    EXPECT_FALSE(write_sectors(0, buffer, 1, pipe_ends[1]));
    char left[4] = {};
    // Asks for 4 bytes where 3 were put in, so a byte added by write_sectors would show up in the
    // count.
    EXPECT_EQ(::read(pipe_ends[0], left, sizeof left), 3) << "the pipe must still hold what was in it";
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(SECTOR, 0x55));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_FALSE(read_sectors(0, buffer, 1, -1));
}

// The buffer holds 1023 bytes, one short of two sectors. The write must be refused as a whole:
// even the first sector, which the buffer does cover, stays zero in the file.
TEST(sector_transfers, refuse_a_buffer_smaller_than_the_count) {
    temp_file file(TRACK_BYTES);
    std::vector<std::uint8_t> buffer(std::size_t{SECTOR} * 2 - 1);
    EXPECT_FALSE(read_sectors(0, buffer, 2, file.fd()));
    EXPECT_FALSE(write_sectors(0, buffer, 2, file.fd()));
    EXPECT_EQ(file.get(0, std::size_t{SECTOR} * 2), std::vector<std::uint8_t>(std::size_t{SECTOR} * 2, 0));
}

TEST(write_sectors, writes_exactly_the_count_from_the_first_sector) {
    temp_file file(TRACK_BYTES);
    file.put(0, pattern(TRACK_BYTES, 1));
    const auto source = pattern(TRACK_BYTES, 2);
    // The source holds 63 sectors but the count is 3, so the count and not the buffer's size sets
    // how much is written: 1536 bytes change and the rest keeps seed 1.
    ASSERT_TRUE(write_sectors(0, source, 3, file.fd()));
    const auto after = file.get(0, TRACK_BYTES);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + std::ptrdiff_t{3} * SECTOR, source.begin()));
    EXPECT_TRUE(std::equal(after.begin() + std::ptrdiff_t{3} * SECTOR, after.end(),
                           pattern(TRACK_BYTES, 1).begin() + std::ptrdiff_t{3} * SECTOR));
}

TEST(write_sectors, fails_on_a_descriptor_open_for_reading_only) {
    temp_file file(TRACK_BYTES);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd());
    // Opening the /proc entry makes a new open file with its own access mode; dup() would share
    // the read-write mode of the original.
    const int read_only = ::open(path, O_RDONLY);
    // The result is kept and the descriptor closed before any ASSERT, since a failed one returns
    // from the test at once and would leave it open.
    const bool written = read_only >= 0 && write_sectors(0, pattern(SECTOR, 3), 1, read_only);
    if (read_only >= 0) {
        ::close(read_only);
    }
    ASSERT_GE(read_only, 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(file.get(0, SECTOR), std::vector<std::uint8_t>(SECTOR, 0));
}

// Written and flushed, but not readable through the descriptor: the write
// cannot be shown to have landed, so it has failed.
TEST(write_sectors, fails_when_the_sectors_cannot_be_read_back) {
    temp_file file(TRACK_BYTES);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd());
    const int write_only = ::open(path, O_WRONLY);
    const bool written = write_only >= 0 && write_sectors(0, pattern(SECTOR_SIZE, 4), 1, write_only);
    if (write_only >= 0) {
        ::close(write_only);
    }
    ASSERT_GE(write_only, 0);
    EXPECT_FALSE(written);
    // A false result therefore does not mean the disk is unchanged: the new bytes can already be
    // there.
    EXPECT_EQ(file.get(0, SECTOR_SIZE), pattern(SECTOR_SIZE, 4)) << "the write itself went through";
}

// More sectors than one read-back holds: compared in parts, all of them.
TEST(write_sectors, reads_back_a_write_longer_than_the_track) {
    // 2 x 63 + 5 = 131 sectors, or 67072 bytes, which is more than 64 KiB.
    constexpr std::uint32_t count = 2 * TRACK_SECTORS + 5;
    constexpr std::size_t length = std::size_t{count} * SECTOR_SIZE;
    constexpr off_t second_sector = SECTOR_SIZE;
    temp_file file(length + SECTOR_SIZE);
    const auto source = pattern(length, 5);
    // Starts at sector 1, so that sector 0 can show that nothing was written ahead of the range;
    // the file ends exactly where the write does.
    ASSERT_TRUE(write_sectors(1, source, count, file.fd()));
    EXPECT_EQ(file.get(second_sector, length), source);
    EXPECT_EQ(file.get(0, SECTOR_SIZE), std::vector<std::uint8_t>(SECTOR_SIZE, 0));
}

}  // namespace
}  // namespace ospick
