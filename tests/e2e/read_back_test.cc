// The read-back against a write that the device takes and loses, on the
// stacks where a cache can stand in its way: ext4 (data=ordered and
// data=journal) on a loop device over the fault rig, a disk image on it, and
// a loop device over that image, with direct I/O and without. Each case
// shows what the tool says, whether the selection really reached the rig,
// and what the inspector says of the read-back beforehand: the set-ups that
// are caught, and those that are not, as Linux 6.18 gives them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/fault_rig.h"
#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using nlohmann::json;
using testing::operator+;
using testing::selector;
using testing::text_at;

// What "ospick 3" stores in the entry: the selector and an empty ims name.
const testing::entry_bytes ENTRY_3 = selector(3) + text_at(72, "", 1);

// The first `length` bytes of `path` as the device below its file system
// holds them, read from `below`, that device's own backing image, by the
// file's extents; empty where they do not cover it.
bytes as_below(const std::string& path, const bytes& below, std::size_t length) {
    constexpr std::size_t MOST = 16;
    alignas(fiemap) std::array<std::uint8_t, sizeof(fiemap) + MOST * sizeof(fiemap_extent)> room{};
    auto* request = reinterpret_cast<fiemap*>(room.data());
    request->fm_length = length;
    request->fm_flags = FIEMAP_FLAG_SYNC;
    request->fm_extent_count = MOST;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool mapped = fd >= 0 && ::ioctl(fd, FS_IOC_FIEMAP, request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    bytes data(length);
    std::size_t covered = 0;
    for (std::uint32_t i = 0; mapped && i < request->fm_mapped_extents; ++i) {
        const fiemap_extent& piece = request->fm_extents[i];
        for (std::uint64_t at = piece.fe_logical; at < piece.fe_logical + piece.fe_length && at < length;
             ++at) {
            const std::uint64_t from = piece.fe_physical + (at - piece.fe_logical);
            if (from >= below.size()) {
                return {};
            }
            data[at] = below[from];
            ++covered;
        }
    }
    return covered == length ? data : bytes();
}

// The first offset at which two byte strings differ, or "none".
std::string first_difference(const bytes& actual, const bytes& expected) {
    const auto [at, _] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return at == actual.end() && actual.size() == expected.size() ? "none"
                                                                  : std::to_string(at - actual.begin());
}

// ext4 on a loop device over the rig, mounted with `options` at dir/fs,
// holding `image` as dir/fs/disk.img, written out to the rig. Taken down
// with the rig sound again.
class ext4_on_the_rig {
public:
    ext4_on_the_rig(const temp_dir& dir, const char* options, const bytes& image)
        : rig_(dir, std::size_t{64} * 1024 * 1024), fs_(dir / "fs"), unmount_(fs_) {
        if (!rig_.mounted()) {
            ADD_FAILURE() << rig_.log_text();
            return;
        }
        below_.emplace(rig_.disk_path(), false);
        const command_result made =
            run_command(dir, {"mkfs.ext4", "-q", "-F", "-E", "nodiscard", below_->path()});
        if (made.status != 0) {
            ADD_FAILURE() << "mkfs.ext4: " << made.out << made.err;
            return;
        }
        std::filesystem::create_directory(fs_);
        if (::mount(below_->path().c_str(), fs_.c_str(), "ext4", 0, options) != 0) {
            ADD_FAILURE() << "mount -o " << options << ": " << std::strerror(errno);
            return;
        }
        write_file(disk(), image);
        const int fd = ::open(disk().c_str(), O_RDONLY | O_CLOEXEC);
        ready_ = fd >= 0 && ::fsync(fd) == 0 && ::syncfs(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~ext4_on_the_rig() {
        rig_.set_mode("sound");
    }
    ext4_on_the_rig(const ext4_on_the_rig&) = delete;
    ext4_on_the_rig& operator=(const ext4_on_the_rig&) = delete;

    // The image is on the rig.
    bool ready() const {
        return ready_;
    }
    std::string disk() const {
        return fs_ + "/disk.img";
    }
    const fault_rig& rig() const {
        return rig_;
    }

private:
    fault_rig rig_;
    std::string fs_;
    std::optional<loop_device> below_;
    mount_guard unmount_;
    bool ready_ = false;
};

enum class device { file, loop, loop_direct_io };
enum class in_the_way {
    nothing,
    mapped,           // a program maps the first 32 KiB of the disk image
    backing_deleted,  // the loop device's backing file removed after the attach
    backing_covered,  // ... or hidden under a tmpfs, where its name leads to another file
};

struct lost_write_case {
    const char* name;
    const char* options;  // of the ext4 mount
    device over;
    in_the_way way;
    bool caught;  // "HD Write Error", 5; else the restart
    // What the inspector says of the read-back first.
    const char* dropped_first;  // "file", "backing_file" or nullptr
    const char* cache_reason;   // nullptr: nothing cached can answer it
};

const lost_write_case LOST_WRITE_CASES[] = {
    {"a file, data=ordered", "data=ordered", device::file, in_the_way::nothing, true, "file", nullptr},
    // The direct read goes past the pages a program maps.
    {"a file, data=ordered, mapped", "data=ordered", device::file, in_the_way::mapped, true, "file", nullptr},
    // ext4 answers the direct read from the cache; the flush has written
    // the data in place, so the dropped range is read from the device.
    {"a file, data=journal", "data=journal", device::file, in_the_way::nothing, true, "file",
     "journalled_data"},
    {"a file, data=journal, mapped", "data=journal", device::file, in_the_way::mapped, false, "file",
     "journalled_data"},
    {"a loop device without direct I/O", "data=ordered", device::loop, in_the_way::nothing, true,
     "backing_file", "loop_without_direct_io"},
    {"a loop device without direct I/O, its backing file mapped", "data=ordered", device::loop,
     in_the_way::mapped, false, "backing_file", "loop_without_direct_io"},
    {"a loop device without direct I/O, its backing file removed", "data=ordered", device::loop,
     in_the_way::backing_deleted, false, nullptr, "backing_file_not_reached"},
    {"a loop device without direct I/O, its backing file's name leading to another file", "data=ordered",
     device::loop, in_the_way::backing_covered, false, nullptr, "backing_file_not_reached"},
    {"a loop device with direct I/O", "data=ordered", device::loop_direct_io, in_the_way::nothing, true,
     "backing_file", nullptr},
    {"a loop device with direct I/O over data=journal", "data=journal", device::loop_direct_io,
     in_the_way::nothing, true, "backing_file", "backing_file_journalled_data"},
    {"a loop device with direct I/O over data=journal, its backing file mapped", "data=journal",
     device::loop_direct_io, in_the_way::mapped, false, "backing_file", "backing_file_journalled_data"},
};

// The text report's rows of the read-back, written out.
std::string read_back_row(const lost_write_case& test, const std::string& backing_file) {
    if (test.over == device::file) {
        return "direct (O_DIRECT), in whole blocks of 65536 bytes, after the written range is dropped from "
               "the "
               "page cache";
    }
    if (test.way == in_the_way::backing_deleted || test.way == in_the_way::backing_covered) {
        return "direct (O_DIRECT), in whole blocks of 512 bytes; the backing file \"" + backing_file +
               (test.way == in_the_way::backing_deleted ? " (deleted)" : "") +
               "\" cannot be opened here, so its page cache is not dropped";
    }
    return "direct (O_DIRECT), in whole blocks of 512 bytes, after the written range is dropped from the "
           "page "
           "cache of the backing file \"" +
           backing_file + "\"";
}

std::string cache_row(const char* reason) {
    const std::map<std::string, std::string> texts = {
        {"journalled_data",
         "its file system journals the file's data (ext4 data=journal, or the file's j attribute) and "
         "answers "
         "direct reads from the page cache; ospick drops the written range there first, but a page that a "
         "program maps stays and answers"},
        {"loop_without_direct_io",
         "the loop device reads its backing file through that file's page cache (loop/dio is 0); ospick "
         "drops "
         "the written range there first, but a page that a program maps stays and answers"},
        {"backing_file_not_reached",
         "the loop device reads its backing file through that file's page cache (loop/dio is 0), and the "
         "file "
         "cannot be opened here as the one it reads (moved, deleted, or outside this mount namespace): "
         "nothing "
         "is dropped from that cache, and it may answer"},
        {"backing_file_journalled_data",
         "the loop device's backing file lies on a file system that journals its data (ext4 data=journal, or "
         "the file's j attribute) and answers from the page cache; ospick drops the written range there "
         "first, "
         "but a page that a program maps stays and answers"},
    };
    return reason == nullptr ? "none can answer it" : "may answer it: " + texts.at(reason);
}

TEST(read_back, a_write_lost_below_ext4_and_loop_devices) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("mkfs.ext4");
    for (const lost_write_case& test : LOST_WRITE_CASES) {
        SCOPED_TRACE(test.name);
        const sample disk_sample;
        temp_dir dir;
        const ext4_on_the_rig stack(dir, test.options, disk_sample.image);
        ASSERT_TRUE(stack.ready());
        std::optional<loop_device> loop;
        if (test.over != device::file) {
            loop.emplace(stack.disk(), false, 0, test.over == device::loop_direct_io);
            const std::string name = std::filesystem::path(loop->path()).filename();
            EXPECT_EQ(text_of_file("/sys/block/" + name + "/loop/dio"),
                      test.over == device::loop_direct_io ? "1\n" : "0\n");
            std::filesystem::create_symlink(loop->path(), dir / "loop.lnk");
            write_drive_map(dir, "80=loop.lnk\n");
        } else {
            std::filesystem::create_symlink(stack.disk(), dir / "disk.lnk");
            write_drive_map(dir, "80=disk.lnk\n");
        }
        const std::string image = stack.disk();  // its extents are asked for after a removal too
        const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string image_path = "/proc/self/fd/" + std::to_string(held);
        if (test.way == in_the_way::backing_deleted) {
            std::filesystem::remove(stack.disk());
        }
        std::optional<mount_guard> uncover;  // before the stack's own unmount
        if (test.way == in_the_way::backing_covered) {
            ASSERT_EQ(::mount("ospick-cover", (dir / "fs").c_str(), "tmpfs", 0, "mode=0700"), 0)
                << std::strerror(errno);
            uncover.emplace(dir / "fs");
            write_file(stack.disk(), disk_sample.image);
        }

        const json report = json::parse(run_inspect(dir, {"--json", "--", "3"}).out, nullptr, false);
        ASSERT_FALSE(report.is_discarded());
        const json& read_back = report["read_back"];
        EXPECT_EQ(read_back["path"], "direct");
        EXPECT_EQ(read_back["block_size"], test.over == device::file ? 65536 : 512);
        EXPECT_EQ(read_back["dropped_first"],
                  test.dropped_first == nullptr ? json() : json(test.dropped_first));
        EXPECT_EQ(read_back["cache_may_answer"], test.cache_reason != nullptr);
        EXPECT_EQ(read_back["cache_reason"], test.cache_reason == nullptr ? json() : json(test.cache_reason));
        EXPECT_EQ(read_back["journalled_data"], std::string(test.options) == "data=journal");
        if (loop) {
            const std::string backing =
                test.way == in_the_way::backing_deleted ? stack.disk() + " (deleted)" : stack.disk();
            const bool reached =
                test.way != in_the_way::backing_deleted && test.way != in_the_way::backing_covered;
            EXPECT_EQ(read_back["loop"], json({{"backing_file", backing},
                                               {"reached", reached},
                                               {"direct_io", test.over == device::loop_direct_io}}));
        } else {
            EXPECT_EQ(read_back["loop"], json());
        }
        EXPECT_EQ(report["dry_run"]["outcome"], "restart");
        const json& warnings = report["dry_run"]["warnings"];
        const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const json& warning) {
            return warning["code"] == "read_back_cache";
        });
        EXPECT_EQ(warned, test.cache_reason != nullptr) << warnings;
        const inspect_result text = run_inspect(dir, {"--", "3"});
        EXPECT_EQ(row(text.out, "read-back"), read_back_row(test, stack.disk()));
        EXPECT_EQ(row(text.out, "read-back cache"), cache_row(test.cache_reason));

        std::optional<mapped_start> mapping;
        if (test.way == in_the_way::mapped) {
            mapping.emplace(stack.disk());
            ASSERT_TRUE(mapping->mapped());
        }
        stack.rig().set_mode("short-write");
        const run_result run = run_ospick(dir, {"3"});
        stack.rig().set_mode("sound");
        EXPECT_EQ(run.out, test.caught ? "\nHD Write Error\n" : "\n");
        EXPECT_EQ(run.status, test.caught ? 5 : STANDIN_STATUS);
        EXPECT_EQ(run.restarted, !test.caught);
        // Caught or not, the selection never reached the rig: its writes
        // kept their first 512 bytes, sector 0 alike before and after, and
        // the entry lies past them.
        constexpr std::size_t TRACK = std::size_t{63} * 512;
        const bytes below = as_below(image_path, stack.rig().backing(), TRACK);
        ::close(held);
        EXPECT_EQ(
            first_difference(below, bytes(disk_sample.image.begin(),
                                          disk_sample.image.begin() + static_cast<std::ptrdiff_t>(TRACK))),
            "none")
            << "the selection is on the rig: nothing was lost";
        if (mapping) {
            const bytes selected = disk_sample.with(ENTRY_3);
            EXPECT_EQ(first_difference(mapping->now(),
                                       bytes(selected.begin(), selected.begin() + mapped_start::SIZE)),
                      "none")
                << "the mapped pages must hold the selection";
        }
    }
}

// Files that refuse direct reads: ramfs refuses the flag, an overlay over
// ramfs refuses the read once ospick's open for writing has copied the file
// up; until then the inspector, which opens it for reading only, reads the
// lower layer's file, which takes direct reads. Each is read back through
// the page cache, where a page that a program maps answers.
TEST(read_back, files_that_refuse_direct_reads_as_the_inspector_sees_them) {
    OSPICK_REQUIRE_ROOT();
    const json through_the_cache = {
        {"path", "through_the_page_cache"},
        {"block_size", nullptr},
        {"dropped_first", "file"},
        {"loop", nullptr},
        {"journalled_data", false},
        {"cache_may_answer", true},
        {"cache_reason", "refused_direct_read"},
        {"cache_reason_text",
         "the file refuses direct reads, so ospick reads it back through the page "
         "cache once it has dropped the written range there; a page that a program "
         "maps stays and answers"}};
    json direct = through_the_cache;
    direct.update({{"path", "direct"},
                   {"block_size", 65536},
                   {"cache_may_answer", false},
                   {"cache_reason", nullptr},
                   {"cache_reason_text", nullptr}});
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "an overlay over ramfs" : "ramfs");
        enter_private_mount_namespace();
        const sample disk_sample;
        temp_dir dir;
        const std::string ramfs = dir / (overlay ? "layers" : "mnt");
        const std::string mountpoint = dir / "mnt";
        const mount_guard unmount(mountpoint);
        const mount_guard unmount_layers(dir / "layers");
        std::filesystem::create_directory(ramfs);
        ASSERT_EQ(::mount("ospick-ramfs", ramfs.c_str(), "ramfs", 0, "mode=0700"), 0) << std::strerror(errno);
        if (overlay) {
            std::filesystem::create_directory(dir / "lower");
            std::filesystem::create_directory(ramfs + "/upper");
            std::filesystem::create_directory(ramfs + "/work");
            std::filesystem::create_directory(mountpoint);
            write_file(dir / "lower/disk", disk_sample.image);
            std::string options = "lowerdir=" + (dir / "lower");
            options += ",upperdir=" + ramfs + "/upper";
            options += ",workdir=" + ramfs + "/work";
            ASSERT_EQ(::mount("ospick-overlay", mountpoint.c_str(), "overlay", 0, options.c_str()), 0)
                << std::strerror(errno);
        } else {
            write_file(mountpoint + "/disk", disk_sample.image);
        }
        write_drive_map(dir, "80=mnt/disk\n");
        const json before = json::parse(run_inspect(dir, {"--json", "--", "3"}).out, nullptr, false);
        EXPECT_EQ(before["read_back"], overlay ? direct : through_the_cache);
        const run_result run = run_ospick(dir, {"3"});
        EXPECT_EQ(run.status, STANDIN_STATUS) << run.out;
        expect_same_bytes(read_file(mountpoint + "/disk"), disk_sample.with(ENTRY_3), disk_sample.entry);
        const json after = json::parse(run_inspect(dir, {"--json", "--", "3"}).out, nullptr, false);
        EXPECT_EQ(after["read_back"], through_the_cache);
    }
}

}  // namespace
}  // namespace ospick::e2e
