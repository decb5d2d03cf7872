/*
 * Runs problem_of over a table of failures and compares the code, reason and remedy it gives with
 * the expected ones, word for word. Each row starts from the same facts about a disk with nothing
 * wrong and changes only what makes its failure, so the row shows which facts decide the answer.
 * Nothing is opened or read: the errno values and sizes are made up, so no device is needed. The
 * words for an errno come from the C library, so another library or locale can fail rows that
 * quote them.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/remedy.h"

namespace ospick::inspect {
namespace {

// Written out again because the constant in remedy.cc is local to that file; a change of the
// wording there has to be made here too. Three rows share it, those whose path is shorter than 8
// bytes.
const std::string LINK =
    "make a symbolic link of exactly 8 characters beside drvmap.inf to the disk's stable name "
    "(ln -s /dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; ospick-inspect --scan prints the lines for "
    "the disk that holds the data";

// The common starting point. Its values are picked so that no check fires by itself, and a row
// that forgets to set its fault gets another answer than it expects.
problem_facts facts(outcome end) {
    problem_facts made;
    made.end = end;
    made.directory = "/root/bootpick";
    made.drive_map = map_lookup::found;
    // Exactly 8 bytes without a line end, so it passes the check of the map's path, and rows that
    // keep this name get as far as the errno.
    made.device = "disk.img";
    made.device_from_drive_map = true;
    made.regular_file = true;
    // Well above the 32,256 bytes that read_problem asks of a regular file, so a row about a
    // failed read has to change the size or the kind of file to get a reason other than
    // read_failed.
    made.size = 1048576;
    return made;
}

// Takes a callable that edits the facts in place. It works on a fresh copy, so the changes of one
// row do not leak into the next.
template <typename Change>
problem_facts facts(outcome end, Change change) {
    problem_facts made = facts(end);
    change(made);
    return made;
}

struct remedy_case {
    const char* name;
    problem_facts given;
    // With nullptr the reason and remedy of the row are not looked at.
    const char* code;  // nullptr: no problem is named
    std::string reason;
    std::string remedy;
};

std::vector<remedy_case> cases() {
    using enum outcome;
    return {
        {"no drvmap.inf",
         facts(open_failed,
               [](problem_facts& f) {
                   f.drive_map = map_lookup::no_file;
                   f.drive_map_errno = ENOENT;
                   // The device has to go as well: while one is set, open_problem does not look at
                   // the map. The errno then tells this row from the next, ENOENT for a missing
                   // file and EACCES for one that cannot be read.
                   f.device.reset();
               }),
         "no_drive_map", "no drvmap.inf in /root/bootpick",
         "write one there with the line 80= and the disk's path in exactly 8 bytes; ospick-inspect --scan "
         "prints "
         "the lines for the disk that holds the data"},
        {"drvmap.inf not readable",
         facts(open_failed,
               [](problem_facts& f) {
                   f.drive_map = map_lookup::no_file;
                   f.drive_map_errno = EACCES;
                   f.device.reset();
               }),
         "drive_map_unreadable", "drvmap.inf in /root/bootpick cannot be read: Permission denied",
         "run it as root"},
        {"no key for drive 0x80",
         facts(open_failed,
               [](problem_facts& f) {
                   // The errno stays 0, since it is read only after no_file.
                   f.drive_map = map_lookup::no_entry;
                   f.device.reset();
               }),
         "drive_map_maps_no_drive",
         "drvmap.inf in /root/bootpick maps no drive 0x80 (its first 119 bytes hold no \"80=\")",
         "add the line 80= and the disk's path in exactly 8 bytes"},
        {"a path of 7 bytes and a line end",
         facts(open_failed,
               [](problem_facts& f) {
                   // Seven bytes of path and the newline make 8, so only the search for a line end
                   // catches this. The ENOENT set below must not win: the answer expected is
                   // map_path_short, not no_such_device.
                   f.device = "/dev/sd\n";
                   f.open_errno = ENOENT;
               }),
         "map_path_short", "the map names '/dev/sd' + line end: the path after 80= must be exactly 8 bytes",
         LINK},
        {"a carriage return",
         facts(open_failed,
               [](problem_facts& f) {
                   // A carriage return counts as a line end too, and gives the same text as a
                   // newline.
                   f.device = "/dev/sd\r";
                   f.open_errno = ENOENT;
               }),
         "map_path_short", "the map names '/dev/sd' + line end: the path after 80= must be exactly 8 bytes",
         LINK},
        {"a map that ends after 7 bytes",
         facts(open_failed,
               [](problem_facts& f) {
                   // Here the length decides, 7 being less than 8, and the text says that the map
                   // ends there instead of naming a line end.
                   f.device = "/dev/sd";
                   f.open_errno = ENOENT;
               }),
         "map_path_short",
         "the map names '/dev/sd' and ends there: the path after 80= must be exactly 8 bytes", LINK},
        {"no such device",
         facts(open_failed,
               [](problem_facts& f) {
                   // A full 8 bytes, so the path passes the map's check and the errno gives the
                   // reason.
                   f.device = "/dev/sdx";
                   f.open_errno = ENOENT;
               }),
         "no_such_device", "/dev/sdx: No such file or directory",
         "drvmap.inf must name an existing device or file in exactly 8 bytes, absolute or relative to the "
         "directory of drvmap.inf"},
        {"not readable",
         facts(open_failed,
               [](problem_facts& f) {
                   f.device = "/dev/sdx";
                   f.open_errno = EACCES;
               }),
         "no_read_permission", "/dev/sdx: Permission denied", "run it as root"},
        {"not writable",
         facts(open_failed,
               [](problem_facts& f) {
                   f.device = "/dev/sdx";
                   f.open_errno = EACCES;
                   // The one difference from the row before: the same path and errno, but refused
                   // for writing, which changes the code and adds the note about ospick's open.
                   f.open_for_writing = true;
               }),
         "no_write_permission", "/dev/sdx: Permission denied (ospick opens it for writing too)",
         "run it as root"},
        {"immutable",
         facts(open_failed,
               [](problem_facts& f) {
                   f.open_errno = EPERM;
                   f.open_for_writing = true;
               }),
         "immutable",
         "disk.img: Operation not permitted for writing: the file is immutable or append-only (lsattr shows "
         "i or a)",
         "chattr -i -a takes that off"},
        {"a read-only file system",
         facts(open_failed,
               [](problem_facts& f) {
                   f.open_errno = EROFS;
                   f.open_for_writing = true;
               }),
         "read_only_file_system", "disk.img: Read-only file system", "remount its file system read-write"},
        {"a directory",
         facts(open_failed,
               [](problem_facts& f) {
                   f.open_errno = EISDIR;
                   f.open_for_writing = true;
               }),
         "directory", "disk.img: Is a directory", "drvmap.inf must name the whole disk"},
        {"some other error",
         facts(open_failed,
               [](problem_facts& f) {
                   f.device = "/dev/sdx";
                   // An errno that the switch for reading does not name, so it falls to the
                   // default, with an empty remedy.
                   f.open_errno = EIO;
               }),
         "not_opened", "/dev/sdx: Input/output error", ""},
        {"a path that does not print",
         facts(open_failed,
               [](problem_facts& f) {
                   // The hex escape ends at the x, which is no hex digit, so the path holds the
                   // byte 1 and then an x. The expected reason shows that byte as the four
                   // characters \x01, without quotes around the path.
                   f.device = std::string("/dev/s\x01x");
                   f.open_errno = ENOENT;
                   f.device_from_drive_map = false;
               }),
         "no_such_device", "/dev/s\\x01x: No such file or directory",
         "drvmap.inf must name an existing device or file in exactly 8 bytes, absolute or relative to the "
         "directory of drvmap.inf"},
        {"a short image", facts(read_failed, [](problem_facts& f) { f.size = 20000; }), "too_short",
         "disk.img holds 20000 bytes, fewer than the 32,256 bytes of sectors 0 to 62",
         "drvmap.inf must name the whole disk"},
        {"a FIFO",
         facts(read_failed,
               [](problem_facts& f) {
                   f.device = "fifo0000";
                   // The block_device flag is false from the start, so clearing this one leaves
                   // neither kind. The size no longer matters, as it is compared for a regular
                   // file only.
                   f.regular_file = false;
               }),
         "not_a_disk", "fifo0000 is not a disk or an image file", "drvmap.inf must name the whole disk"},
        {"a read error",
         facts(read_failed,
               [](problem_facts& f) {
                   f.regular_file = false;
                   // Neither the size nor the kind of device explains this failure, so the last
                   // text of read_problem is left.
                   f.block_device = true;
               }),
         "read_failed", "disk.img: sectors 0 to 62 (32,256 bytes) could not be read",
         "the kernel log (dmesg) may say why"},
        {"a read-only block device",
         facts(write_failed,
               [](problem_facts& f) {
                   f.device = "loopdev0";
                   f.obstacle = write_obstacle::read_only_device;
               }),
         "read_only_device", "loopdev0 is a block device that the kernel holds read-only",
         "make it writable (blockdev --setrw; a loop device attached without --read-only)"},
        {"a loop device over an immutable file",
         facts(write_failed,
               [](problem_facts& f) {
                   f.device = "loopdev0";
                   f.obstacle = write_obstacle::immutable_backing_file;
                   // The name stands inside the sentence, after one space; the next row leaves it
                   // empty and expects the sentence without it.
                   f.backing_file = "/srv/image.bin";
               }),
         "immutable_backing_file",
         "loopdev0 is a loop device whose backing file /srv/image.bin is immutable, so its writes fail",
         "take the flag off that file (lsattr shows i; chattr -i takes it off)"},
        {"a loop device over an immutable file the kernel does not name",
         facts(write_failed,
               [](problem_facts& f) {
                   f.device = "loopdev0";
                   f.obstacle = write_obstacle::immutable_backing_file;
               }),
         "immutable_backing_file",
         "loopdev0 is a loop device whose backing file is immutable, so its writes fail",
         "take the flag off that file (lsattr shows i; chattr -i takes it off)"},
        {"no boot manager data", facts(not_found_embr), "no_boot_manager_data",
         "disk.img holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR)",
         "drvmap.inf must name the disk that the boot manager is installed on; ospick-inspect --scan finds "
         "it"},
        {"damaged: MBFT", facts(not_found_mbft), "damaged_data",
         "the boot manager's data on disk.img is damaged: the MBFT table does not follow the MPT records",
         "check with ospick-inspect --scan that drvmap.inf names the disk the boot manager is installed on, "
         "or "
         "install the boot manager again"},
        {"damaged: EMBRL", facts(not_found_embrl), "damaged_data",
         "the boot manager's data on disk.img is damaged: no MDT record carries the EMBRL flag",
         "check with ospick-inspect --scan that drvmap.inf names the disk the boot manager is installed on, "
         "or "
         "install the boot manager again"},
        {"no room for an ims name",
         facts(parm_too_small,
               [](problem_facts& f) {
                   // Between the two limits: 45 is enough for a selection, which needs 41, but not
                   // for an ims name, which needs 50.
                   f.parm_length = 45;
                   f.request_has_ims_name = true;
               }),
         "no_room_for_ims_name", "the entry's parm string is 45 bytes; an ims name needs 50 or more",
         "leave the ims name out"},
        {"no room for a selection",
         facts(parm_too_small,
               [](problem_facts& f) {
                   f.parm_length = 40;
                   // Set on purpose: 40 is below 41, so the selection itself does not fit, and the
                   // answer must not be to leave out the ims name.
                   f.request_has_ims_name = true;
               }),
         "no_room_for_selection", "the entry's parm string is 40 bytes; a selection needs 41 or more",
         "none: the boot manager's entry has no room for a selection"},
        {"the entry past the written sectors",
         facts(entry_outside_data_area,
               [](problem_facts& f) {
                   // One sector checks the singular in the text; another count reads "sectors".
                   f.write_back_sectors = 1;
                   f.header_offset = 512;
               }),
         "entry_outside_written_sectors",
         "the entry lies past the 1 sector that the boot manager's header (at offset 512) lets ospick write "
         "back",
         "the header names too few sectors: install the boot manager again, or check that drvmap.inf names "
         "the "
         "right disk"},
        // A device named on the inspector's command line: no map to blame.
        {"a named device that opens",
         facts(open_failed,
               [](problem_facts& f) {
                   // With neither a lookup nor a device, open_problem has nothing to go by and
                   // returns none.
                   f.drive_map.reset();
                   f.device.reset();
               }),
         nullptr, "", ""},
        {"a write error the inspector cannot foresee", facts(write_failed), nullptr, "", ""},
        {"no failure", facts(stored), nullptr, "", ""},
        {"ospick's usage", facts(usage), nullptr, "", ""},
    };
}

TEST(problem_of, names_the_reason_and_the_remedy) {
    for (const remedy_case& test : cases()) {
        // Adds the row's name to the message of a failed check, which would otherwise show only
        // the line in the loop.
        SCOPED_TRACE(test.name);
        const std::optional<problem> got = problem_of(test.given);
        if (test.code == nullptr) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        // Has to be an ASSERT: the lines below read through the optional, which is undefined when
        // it is empty. It leaves the whole test, so the rows after a missing problem are not run,
        // while a wrong text lets the loop go on.
        ASSERT_TRUE(got.has_value());
        // Both sides are plain char pointers, so this compares the characters; EXPECT_EQ would
        // compare the addresses.
        EXPECT_STREQ(got->code, test.code);
        EXPECT_EQ(got->reason, test.reason);
        EXPECT_EQ(got->remedy, test.remedy);
    }
}

}  // namespace
}  // namespace ospick::inspect
