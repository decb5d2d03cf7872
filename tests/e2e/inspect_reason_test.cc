// Why ospick could not open a device, and whether it could write it: the
// inspector says so without opening anything for writing, and its dry run
// ends as the real tool ends on the same disk, run after it.
#include <filesystem>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using nlohmann::json;

// A command prefix that starts a program with user and group 65534. Root passes the permission
// checks on ordinary files, so a refused open needs another user. The supplementary groups are
// dropped too, since one of them could still grant access, and the closing "--" keeps setpriv from
// reading the program's own arguments as options.
const std::vector<std::string> AS_NOBODY = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--"};

// Text that is not JSON gives a discarded value instead of an exception, because the third
// argument turns exceptions off. The failed expectation then prints both output streams. It cannot
// be an ASSERT, which needs a function returning void.
json parsed(const inspect_result& run) {
    json report = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out << run.err;
    return report;
}

// Builds the object expected under "open_error", which is compared as a whole, so a missing or
// additional key fails too. `what` is "reading" when not even the read-only open worked, and
// "reading and writing" when that one worked and the open for both failed.
json error(const char* name, const char* text, const char* what) {
    return {{"errno", name}, {"text", text}, {"for", what}};
}

// An inode flag (chattr +i, +a) on a file, taken off again however the
// test ends.
class inode_flag {
public:
    // A read-only descriptor is enough for the flag calls, and it is kept until the destructor:
    // once the flag is set, an open for writing would fail.
    inode_flag(const std::string& path, int flag)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), flag_(flag) {
        // A failed open never reaches the ioctl. Either failure leaves set_ false, and the test
        // asks set() before it relies on the flag.
        set_ = fd_ >= 0 && change(true);
    }
    // The tests declare the guard after their temp_dir, so it is destroyed first. That order
    // matters: an immutable or append-only file cannot be unlinked, and its directory could not be
    // removed while the flag is on.
    ~inode_flag() {
        if (set_) {
            EXPECT_TRUE(change(false)) << "the flag stays on";
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would take the flag off a second time and close the same descriptor twice.
    inode_flag(const inode_flag&) = delete;
    inode_flag& operator=(const inode_flag&) = delete;
    [[nodiscard]] bool set() const {
        return set_;
    }

private:
    // Reads the inode's flags, alters one bit and writes the whole word back, so that the file's
    // other flags survive. With 0x80000 on the inode and the immutable flag 0x10, on gives 0x80010
    // and off gives 0x80000 again.
    bool change(bool on) const {
        int flags = 0;
        // File systems without inode flags refuse this call. The false result becomes a skipped
        // test, not a failed one.
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            return false;
        }
        flags = on ? (flags | flag_) : (flags & ~flag_);
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int fd_;
    int flag_;
    // True only after the flag went on through this object, so the destructor leaves a file alone
    // that it did not change.
    bool set_ = false;
};

// One way to prepare the directory, with what three runs must say about it: the inspector's JSON
// report, its text report, and the tool itself. The rows are initialised by position, so a field
// added or moved here shifts the values in every row.
struct reason_case {
    const char* name;
    // Runs as the test's own user, even where `wrapper` gives up root for the two programs.
    std::function<void(const temp_dir&)> prepare;  // drvmap.inf and the device
    // If empty, the tool runs bare, while the inspector still gets a time limit of 5 seconds.
    std::vector<std::string> wrapper;              // for both programs
    json drive_map;
    json open_error;
    // Null here and in read_only_device means that the question could not be asked, as when the
    // map names no device. A path that does not exist counts as not writable, but its
    // read_only_device stays null.
    json writable;
    json read_only_device;
    std::string device_row;  // the text report's rows about the device
    std::string reason_row;  // "open" or "writable"; empty where there is none
    std::string reason;
    // Compared only when the tool refuses. A row that ends in STANDIN_STATUS leaves it empty.
    const char* message;  // what ospick prints for "3", and its status
    int status;
    // The dry run's reason and remedy ("{dir}" stands for the directory).
    const char* problem_code;  // nullptr: none
    std::string problem_reason;
    std::string problem_remedy;
};

// The example name bootdisk has the 8 characters that the map demands, and the text is compared to
// the letter.
const std::string LINK_REMEDY =
    "make a symbolic link of exactly 8 characters beside drvmap.inf to the disk's stable name (ln -s "
    "/dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; ospick-inspect --scan prints the lines for the "
    "disk "
    "that holds the data";

// The same disk image, made unusable in each way an operator meets.
TEST(inspect_reason, says_why_and_predicts_the_tool) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("setpriv");
    const bytes image = golden_disk(testing::golden_sector_1());
    // Writes the image without a map, for the rows that test a missing or different map.
    // mapped_image adds the map; "disk.img" is exactly 8 bytes long, so the line end stays outside
    // the path.
    const auto with_image = [&](const temp_dir& dir) { write_file(dir / "disk.img", image); };
    const auto mapped_image = [&](const temp_dir& dir) {
        with_image(dir);
        write_drive_map(dir, "80=disk.img\n");
    };
    const json found_map = {{"found", true}, {"error", nullptr}, {"maps_drive_0x80", true}};
    // The lambdas capture the image and one another by reference, so the table has to stay inside
    // this test.
    const std::vector<reason_case> cases = {
        {"sound",
         mapped_image,
         {},
         found_map,
         nullptr,
         true,
         false,
         "\"disk.img\" (drive 0x80 in drvmap.inf)",
         "",
         "",
         "",
         STANDIN_STATUS,
         nullptr,
         "",
         ""},
        {"no drvmap.inf",
         with_image,
         {},
         {{"found", false},
          {"error", {{"errno", "ENOENT"}, {"text", "No such file or directory"}}},
          {"maps_drive_0x80", false}},
         nullptr,
         nullptr,
         nullptr,
         "none: no drvmap.inf in the working directory: No such file or directory (ENOENT)",
         "",
         "",
         "Unable to open device.",
         2,
         "no_drive_map",
         "no drvmap.inf in {dir}",
         "write one there with the line 80= and the disk's path in exactly 8 bytes; ospick-inspect --scan "
         "prints the lines for the disk that holds the data"},
        {"no key for drive 0x80",
         [&](const temp_dir& dir) {
             // The map exists but has no "80=", so "found" is true while "maps_drive_0x80" is
             // false. The row before it has both false.
             with_image(dir);
             write_file(dir / "drvmap.inf", std::string("81=disk.img\n"));
         },
         {},
         {{"found", true}, {"error", nullptr}, {"maps_drive_0x80", false}},
         nullptr,
         nullptr,
         nullptr,
         "none: drvmap.inf holds no \"80=\" in its first 119 bytes",
         "",
         "",
         "Unable to open device.",
         2,
         "drive_map_maps_no_drive",
         "drvmap.inf in {dir} maps no drive 0x80 (its first 119 bytes hold no \"80=\")",
         "add the line 80= and the disk's path in exactly 8 bytes"},
        {"a path of 7 bytes takes the line end",
         [&](const temp_dir& dir) {
             // The 8 bytes after "80=" are the 7 of "disk.im" and the line end; the x is the ninth
             // and is left out. disk.img does exist, so the ENOENT comes from the name alone.
             with_image(dir);
             write_drive_map(dir, "80=disk.im\nx");
         },
         {},
         found_map,
         error("ENOENT", "No such file or directory", "reading"),
         false,
         nullptr,
         "\"disk.im\\x0a\" (drive 0x80 in drvmap.inf)",
         "open",
         "cannot open it for reading: No such file or directory (ENOENT)",
         "Unable to open device.",
         2,
         "map_path_short",
         "the map names 'disk.im' + line end: the path after 80= must be exactly 8 bytes",
         LINK_REMEDY},
        {"a directory",
         [&](const temp_dir& dir) {
             // A directory opens for reading but not for writing. That is why the error says
             // "reading and writing" and read_only_device is false, not null.
             std::filesystem::create_directory(dir / "disk.img");
             write_drive_map(dir, "80=disk.img\n");
         },
         {},
         found_map,
         error("EISDIR", "Is a directory", "reading and writing"),
         false,
         false,
         "\"disk.img\" (drive 0x80 in drvmap.inf)",
         "writable",
         "no: Is a directory (EISDIR); ospick could not open it for reading and writing",
         "Unable to open device.",
         2,
         "directory",
         "disk.img: Is a directory",
         "drvmap.inf must name the whole disk"},
        // A FIFO without a writer: neither program waits for one.
        {"a FIFO",
         [&](const temp_dir& dir) {
             // A failed ASSERT leaves this lambda only; the loop below looks for the fatal failure
             // and ends the test. A program that waited on the FIFO would be stopped by timeout
             // and end with 124, not the expected 3.
             ASSERT_EQ(::mkfifo((dir / "pipe.ffo").c_str(), 0600), 0);
             write_drive_map(dir, "80=pipe.ffo\n");
         },
         {"timeout", "5"},
         found_map,
         nullptr,
         true,
         false,
         "\"pipe.ffo\" (drive 0x80 in drvmap.inf)",
         "",
         "",
         "HD Read Error",
         3,
         "not_a_disk",
         "pipe.ffo is not a disk or an image file",
         "drvmap.inf must name the whole disk"},
        // The owner may read it; only root could open it for writing.
        {"not writable by the user",
         [&](const temp_dir& dir) {
             mapped_image(dir);
             // User 65534 needs search permission on the directory. Without it the run would
             // already fail at the map, and the row would test another refusal.
             std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
         },
         AS_NOBODY, found_map, error("EACCES", "Permission denied", "reading and writing"), false, false,
         "\"disk.img\" (drive 0x80 in drvmap.inf)", "writable",
         "no: Permission denied (EACCES); ospick could not open it for reading and writing",
         "Unable to open device.", 2, "no_write_permission",
         "disk.img: Permission denied (ospick opens it for writing too)", "run it as root"},
    };
    for (const reason_case& test : cases) {
        SCOPED_TRACE(test.name);
        temp_dir dir;
        test.prepare(dir);
        // An ASSERT inside prepare() does not stop this function, so a half-prepared directory is
        // caught here.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        std::vector<std::string> prefix = test.wrapper;
        if (prefix.empty()) {
            prefix = {"timeout", "5"};  // nothing here may wait
        }

        // No device is named before "--", so the inspector has to find it through drvmap.inf, as
        // the tool does. What follows "--" are the tool's arguments for the dry run.
        const json report = parsed(run_inspect(dir, {"--json", "--", "3"}, prefix));
        EXPECT_EQ(report["drive_map"], test.drive_map);
        EXPECT_EQ(report["open_error"], test.open_error);
        EXPECT_EQ(report["writable"], test.writable);
        EXPECT_EQ(report["read_only_device"], test.read_only_device);
        const json& dry = report["dry_run"];
        if (test.problem_code == nullptr) {
            EXPECT_EQ(dry["problem"], nullptr);
        } else {
            std::string reason = test.problem_reason;
            // "{dir}" is 5 characters long, and a reason holds it once at most. Reasons without it
            // are compared as they stand.
            if (const std::size_t at = reason.find("{dir}"); at != std::string::npos) {
                reason.replace(at, 5, dir.path());
            }
            EXPECT_EQ(
                dry["problem"],
                json({{"code", test.problem_code}, {"reason", reason}, {"remedy", test.problem_remedy}}));
        }

        // A second run, because the text report has an exit status and rows of its own to check.
        const inspect_result text = run_inspect(dir, {"--", "3"}, prefix);
        EXPECT_EQ(row(text.out, "device"), test.device_row) << text.out;
        if (!test.reason_row.empty()) {
            EXPECT_EQ(row(text.out, test.reason_row), test.reason) << text.out;
        }
        // Both rows must be missing exactly when no reason is expected, which catches a stray row
        // in the sound case. For the directory, "writable" is there, so the left side is false,
        // and so is reason_row.empty().
        EXPECT_EQ(row(text.out, "open") == "(no row open)" &&
                      row(text.out, "writable") == "(no row writable)",
                  test.reason_row.empty())
            << text.out;

        // The tool itself, after the inspector, on the same directory.
        run_options options;
        options.wrapper = test.wrapper;
        // The tool runs last because in the sound case it writes to the image. Both inspector runs
        // must see the disk as it was before that.
        const run_result tool = run_ospick(dir, {"3"}, options);
        EXPECT_EQ(tool.status, test.status) << tool.out;
        if (test.status == STANDIN_STATUS) {
            EXPECT_TRUE(tool.restarted);
            EXPECT_EQ(dry["outcome"], "restart");
            // The inspector does not restart anything, so a dry run that would end in a restart
            // ends with 0 and not with the tool's status.
            EXPECT_EQ(text.status, 0);
        } else {
            EXPECT_EQ(tool.out, "\n" + std::string(test.message) + "\n");
            EXPECT_FALSE(tool.restarted);
            EXPECT_EQ(dry["message"], test.message);
            EXPECT_EQ(dry["exit_status"], test.status);
            // A refusal reports an empty list of changes, not null.
            EXPECT_EQ(dry["changes"], json::array());
            EXPECT_EQ(text.status, test.status);
        }
    }
}

// An image that may not change (chattr +i) or may only grow (chattr +a):
// root's open for reading and writing fails too (EPERM), and the inspector
// says so before anything is tried. faccessat sees the immutable flag; the
// append-only one only the inode's flags show.
TEST(inspect_reason, an_immutable_or_append_only_image) {
    OSPICK_REQUIRE_ROOT();
    // std::pair deduces const char* for both names although their lengths differ, so the braced
    // list has one element type.
    for (const auto& [name, flag] :
         {std::pair{"immutable", FS_IMMUTABLE_FL}, std::pair{"append-only", FS_APPEND_FL}}) {
        SCOPED_TRACE(name);
        temp_dir dir;
        const bytes image = golden_disk(testing::golden_sector_1());
        write_file(dir / "disk.img", image);
        write_drive_map(dir, "80=disk.img\n");
        // The flag goes on last: after it, neither the image could be written nor the set-up
        // repeated.
        const inode_flag guard(dir / "disk.img", flag);
        // The skip ends the whole test, including a flag still to come in the loop.
        if (!guard.set()) {
            GTEST_SKIP() << "the file system under " << dir.path() << " has no " << name << " flag";
        }
        const json report = parsed(run_inspect(dir, {"--json", "--", "3"}));
        // EPERM, not the EACCES of missing permission bits: these flags bind root too.
        EXPECT_EQ(report["open_error"], error("EPERM", "Operation not permitted", "reading and writing"));
        EXPECT_EQ(report["writable"], false);
        EXPECT_EQ(report["outcome"], "found");  // the data area is still read and shown
        EXPECT_EQ(report["dry_run"]["outcome"], "open_failed");
        EXPECT_EQ(report["dry_run"]["exit_status"], 2);
        // One expected object serves both flags, so the append-only image is also reported with
        // the code "immutable".
        const json flagged = {
            {"code", "immutable"},
            {"reason",
             "disk.img: Operation not permitted for writing: the file is immutable or append-only "
             "(lsattr shows i or a)"},
            {"remedy", "chattr -i -a takes that off"}};
        EXPECT_EQ(report["dry_run"]["problem"], flagged);
        // The same problem also stands at the top of the report, outside the dry run.
        EXPECT_EQ(report["problem"], flagged) << "the disk itself takes no selection";
        const inspect_result text = run_inspect(dir, {"--", "3"});
        EXPECT_EQ(row(text.out, "writable"),
                  "no: Operation not permitted (EPERM); ospick could not open it for reading and writing");
        EXPECT_EQ(text.status, 2);
        const run_result tool = run_ospick(dir, {"3"});
        EXPECT_EQ(tool.out, "\nUnable to open device.\n");
        EXPECT_EQ(tool.status, 2);
        // Reading stays allowed under both flags, so the image can be compared while the guard is
        // still in place.
        EXPECT_EQ(read_file(dir / "disk.img"), image);
    }
}

// A loop device writes into its backing file through the descriptor it was
// attached with: a flag set on the file after the attach leaves the device
// open for writing, and an immutable file fails the write back (the flush
// says EIO), an append-only one does not. The inspector's dry run ends as
// the tool does on each.
TEST(inspect_reason, a_loop_device_over_a_file_flagged_after_the_attach) {
    OSPICK_REQUIRE_ROOT();
    const struct {
        const char* name;
        int flag;
        bool immutable_backing_file;
        const char* outcome;
        int status;
    } cases[] = {
        {"immutable", FS_IMMUTABLE_FL, true, "write_failed", 5},
        {"append-only", FS_APPEND_FL, false, "restart", STANDIN_STATUS},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        temp_dir dir;
        const bytes image = golden_disk(testing::golden_sector_1());
        write_file(dir / "image.bin", image);
        const loop_device loop(dir / "image.bin", false);
        // The link gives the loop device a name of exactly 8 characters; a path such as /dev/loop0
        // has 10 and would be cut in the map.
        std::filesystem::create_symlink(loop.path(), dir / "loopdev1");
        write_drive_map(dir, "80=loopdev1\n");
        // Set after the attach, which is the point of the test, and taken off before the loop
        // device and the directory go, in reverse order of declaration.
        const inode_flag guard(dir / "image.bin", test.flag);
        if (!guard.set()) {
            GTEST_SKIP() << "the file system under " << dir.path() << " has no " << test.name << " flag";
        }
        const json report = parsed(run_inspect(dir, {"--json", "--", "3"}));
        EXPECT_EQ(report["open_error"], nullptr);
        // The kernel does not hold the device read-only in either case; the flag on the backing
        // file is reported under its own key.
        EXPECT_EQ(report["read_only_device"], false);
        EXPECT_EQ(report["immutable_backing_file"], test.immutable_backing_file);
        EXPECT_EQ(report["writable"], !test.immutable_backing_file);
        EXPECT_EQ(report["dry_run"]["outcome"], test.outcome);
        // The reason names the file by its resolved path, so the expected text must resolve links
        // in the temporary directory's path as well.
        const json immutable_backing_file = {
            {"code", "immutable_backing_file"},
            {"reason", "loopdev1 is a loop device whose backing file " +
                           std::filesystem::canonical(dir / "image.bin").string() +
                           " is immutable, so its writes fail"},
            {"remedy", "take the flag off that file (lsattr shows i; chattr -i takes it off)"}};
        EXPECT_EQ(report["dry_run"]["problem"],
                  test.immutable_backing_file ? immutable_backing_file : json(nullptr));
        const inspect_result text = run_inspect(dir, {"--", "3"});
        EXPECT_EQ(row(text.out, "writable"),
                  test.immutable_backing_file
                      ? "no: the loop device's backing file is immutable; ospick's write would fail"
                      : "(no row writable)");
        EXPECT_EQ(text.status, test.status == STANDIN_STATUS ? 0 : test.status);

        // After the inspector, because on the append-only file this run stores its selection. For
        // that reason the image is compared only in the immutable case.
        const run_result tool = run_ospick(dir, {"3"});
        EXPECT_EQ(tool.status, test.status) << tool.out;
        EXPECT_EQ(tool.restarted, test.status == STANDIN_STATUS);
        if (test.immutable_backing_file) {
            EXPECT_EQ(tool.out, "\nHD Write Error\n");
            EXPECT_EQ(read_file(dir / "image.bin"), image);
        }
    }
}

// A loop device attached read-only opens for writing on this kernel and
// refuses the write: the dry run says "HD Write Error", as the tool does.
TEST(inspect_reason, a_read_only_loop_device) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const bytes image = golden_disk(testing::golden_sector_1());
    write_file(dir / "image.bin", image);
    const loop_device loop(dir / "image.bin", true);
    std::filesystem::create_symlink(loop.path(), dir / "loopdev1");
    write_drive_map(dir, "80=loopdev1\n");

    const json report = parsed(run_inspect(dir, {"--json", "--", "3"}));
    EXPECT_EQ(report["read_only_device"], true);
    EXPECT_EQ(report["writable"], false);
    // The open succeeds and the failure comes with the write. So the error is null while
    // "writable" is false, and the expected status is 5, not the 2 of a failed open.
    EXPECT_EQ(report["open_error"], nullptr);
    EXPECT_EQ(report["dry_run"]["outcome"], "write_failed");
    // Null, not zero: a dry run that ends in a failed write gives no number of sectors written
    // back.
    EXPECT_EQ(report["dry_run"]["write_back_sectors"], nullptr);
    EXPECT_EQ(report["dry_run"]["problem"],
              json({{"code", "read_only_device"},
                    {"reason", "loopdev1 is a block device that the kernel holds read-only"},
                    {"remedy",
                     "make it writable (blockdev --setrw; a loop device attached without --read-only)"}}));
    const inspect_result text = run_inspect(dir, {"--", "3"});
    EXPECT_EQ(row(text.out, "writable"),
              "no: the kernel holds the block device read-only; ospick's write would fail");
    EXPECT_EQ(text.status, 5);

    const run_result tool = run_ospick(dir, {"3"});
    EXPECT_EQ(tool.out, "\nHD Write Error\n");
    EXPECT_EQ(tool.status, 5);
    EXPECT_FALSE(tool.restarted);
    EXPECT_EQ(read_file(dir / "image.bin"), image);
}

}  // namespace
}  // namespace ospick::e2e
