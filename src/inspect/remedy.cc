// Each failure's reason and remedy, from what the inspector found out: the
// texts that the report shows beside ospick's message, and that the fleet's
// modules take from its JSON report.
#include "inspect/remedy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ospick::inspect {
namespace {

// The least length that map_path_problem accepts; a longer path passes. The texts below spell the
// number out, so they must change with it.
constexpr std::size_t MAP_PATH_SIZE = 8;

// A path or name as the inspector shows it inside a sentence: bytes that do
// not print as \xNN, with no quotes around it.
std::string shown(std::string_view text) {
    constexpr std::size_t escaped = 4;  // "\xNN"
    // Room for the worst case, each byte turned into four characters, plus two quotes and one to
    // spare. An empty text still gets three characters.
    std::vector<char> room(escaped * text.size() + 3);
    line_buffer line{room, 0};
    append_quoted(line, bytes_of(text));
    // Cuts off the quotes that append_quoted puts around the text: starts one character in and
    // counts two fewer. An empty text, length 2 with its quotes, gives an empty string.
    return {room.data() + 1, line.length - 2};
}

std::string error_text(int number) {
    // The next call of strerror may overwrite its buffer, so the text is copied into a string at
    // once.
    return std::strerror(number);
}

// A problem holds its remedy as a string_view, so each remedy has to be a literal or a constant
// like these, which live as long as the program; a string built on the spot would leave the view
// dangling.
constexpr const char* LINK_REMEDY =
    "make a symbolic link of exactly 8 characters beside drvmap.inf to the disk's stable name "
    "(ln -s /dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; ospick-inspect --scan prints the lines for "
    "the disk that holds the data";
constexpr const char* WHOLE_DISK = "drvmap.inf must name the whole disk";
constexpr const char* AS_ROOT = "run it as root";

// The path after 80= when it is not the 8 bytes it must be.
std::optional<problem> map_path_problem(const std::string& device) {
    // Comes before the test of the length, which a line end can satisfy: "/dev/sd" and a newline
    // make 8 bytes, though the path has only 7. The message quotes what stands before the first
    // line end.
    const std::size_t line_end = device.find_first_of("\r\n");
    if (line_end != std::string::npos) {
        return problem{"map_path_short",
                       "the map names '" + shown(device.substr(0, line_end)) +
                           "' + line end: the path after 80= must be exactly 8 bytes",
                       LINK_REMEDY};
    }
    if (device.size() < MAP_PATH_SIZE) {
        return problem{"map_path_short",
                       "the map names '" + shown(device) +
                           "' and ends there: the path after 80= must be exactly 8 bytes",
                       LINK_REMEDY};
    }
    return std::nullopt;
}

// Needs facts.drive_map to hold a value, which open_problem checks before the call. A lookup other
// than no_file, whatever it is, gets the last text.
std::optional<problem> drive_map_problem(const problem_facts& facts) {
    const std::string directory = shown(facts.directory);
    if (*facts.drive_map == map_lookup::no_file) {
        if (facts.drive_map_errno == ENOENT) {
            return problem{"no_drive_map", "no drvmap.inf in " + directory,
                           "write one there with the line 80= and the disk's path in exactly 8 bytes; "
                           "ospick-inspect --scan prints the lines for the disk that holds the data"};
        }
        // EACCES alone has a remedy here; another errno gives its text and an empty remedy.
        return problem{"drive_map_unreadable",
                       "drvmap.inf in " + directory + " cannot be read: " + error_text(facts.drive_map_errno),
                       facts.drive_map_errno == EACCES ? std::string_view(AS_ROOT) : std::string_view()};
    }
    return problem{"drive_map_maps_no_drive",
                   "drvmap.inf in " + directory + " maps no drive 0x80 (its first 119 bytes hold no \"80=\")",
                   "add the line 80= and the disk's path in exactly 8 bytes"};
}

// Settles on the earliest step that explains the failure: the map when it gave no path, then the
// length of the path it gave, and last the errno of the open. With neither a device nor a map
// lookup the result is none.
std::optional<problem> open_problem(const problem_facts& facts) {
    if (!facts.device) {
        return facts.drive_map ? drive_map_problem(facts) : std::nullopt;
    }
    const std::string device = shown(*facts.device);
    // A path cut short can fail with ENOENT, which would hide the real reason, so its length is
    // judged before the errno, even when that is 0. A refusal for writing skips this, for facts_of
    // sets that flag only where the path did open for reading.
    if (facts.device_from_drive_map && !facts.open_for_writing) {
        if (std::optional<problem> fault = map_path_problem(*facts.device)) {
            return fault;
        }
    }
    const int number = facts.open_errno;
    // Without an errno, strerror would give success as the reason.
    if (number == 0) {
        return std::nullopt;
    }
    const std::string text = error_text(number);
    if (facts.open_for_writing) {
        // The same errno has another code here than in the switch below: EACCES is
        // no_write_permission here, no_read_permission there. Each case returns, so a refusal for
        // writing does not reach that switch.
        switch (number) {
        case EACCES:
            return problem{"no_write_permission", device + ": " + text + " (ospick opens it for writing too)",
                           AS_ROOT};
        case EPERM:
            return problem{"immutable",
                           device + ": " + text +
                               " for writing: the file is immutable or append-only (lsattr shows i or a)",
                           "chattr -i -a takes that off"};
        case EROFS:
            return problem{"read_only_file_system", device + ": " + text,
                           "remount its file system read-write"};
        case EISDIR:
            return problem{"directory", device + ": " + text, WHOLE_DISK};
        default:
            return problem{"not_writable", device + ": " + text + ", for writing", ""};
        }
    }
    switch (number) {
    case EACCES:
        return problem{"no_read_permission", device + ": " + text, AS_ROOT};
    case ENOENT:
        return problem{
            "no_such_device", device + ": " + text,
            "drvmap.inf must name an existing device or file in exactly 8 bytes, absolute or relative "
            "to the directory of drvmap.inf"};
    default:
        return problem{"not_opened", device + ": " + text, ""};
    }
}

std::optional<problem> read_problem(const problem_facts& facts) {
    const std::string device = facts.device ? shown(*facts.device) : "";
    constexpr std::uint64_t DATA_AREA_BYTES = std::uint64_t{TRACK_SECTORS} * SECTOR_SIZE;
    // The 63 sectors of 512 bytes make 32,256, which the texts here hold as fixed words, so a
    // change of the constants must reach them too. A file of 20000 bytes ends here; one of exactly
    // 32,256 goes on to read_failed, as its size explains nothing.
    if (facts.regular_file && facts.size < DATA_AREA_BYTES) {
        return problem{"too_short",
                       device + " holds " + std::to_string(facts.size) +
                           " bytes, fewer than the 32,256 bytes of sectors 0 to 62",
                       WHOLE_DISK};
    }
    if (!facts.regular_file && !facts.block_device) {
        return problem{"not_a_disk", device + " is not a disk or an image file", WHOLE_DISK};
    }
    return problem{"read_failed", device + ": sectors 0 to 62 (32,256 bytes) could not be read",
                   "the kernel log (dmesg) may say why"};
}

// A write that the device took the open for and refuses; none where the
// device is sound, for then nothing known explains it.
std::optional<problem> write_problem(const problem_facts& facts, const std::string& device) {
    switch (facts.obstacle) {
    case write_obstacle::read_only_device:
        return problem{"read_only_device", device + " is a block device that the kernel holds read-only",
                       "make it writable (blockdev --setrw; a loop device attached without --read-only)"};
    case write_obstacle::immutable_backing_file: {
        std::string reason = device + " is a loop device whose backing file";
        // The space goes in together with the name, so the sentence still reads right where the
        // name is empty.
        if (!facts.backing_file.empty()) {
            reason += ' ';
            reason += shown(facts.backing_file);
        }
        reason += " is immutable, so its writes fail";
        return problem{"immutable_backing_file", reason,
                       "take the flag off that file (lsattr shows i; chattr -i takes it off)"};
    }
    case write_obstacle::none:
    case write_obstacle::open_refused:
        break;
    }
    return std::nullopt;
}

// Called only for the four outcomes of damaged data, so default stands for not_found_embrl. An
// outcome added to that group in problem_of needs its own case here, or its text would blame the
// EMBRL flag.
const char* table_missing(outcome end) {
    switch (end) {
    case outcome::not_found_mpt:
        return "the MPT table does not follow the EMBR header";
    case outcome::not_found_mbft:
        return "the MBFT table does not follow the MPT records";
    case outcome::not_found_mdt:
        return "the MDT table does not follow the MBFT records";
    default:
        return "no MDT record carries the EMBRL flag";
    }
}

}  // namespace

std::optional<problem> problem_of(const problem_facts& facts) {
    const std::string device = facts.device ? shown(*facts.device) : "the disk";
    switch (facts.end) {
    case outcome::open_failed:
        return open_problem(facts);
    case outcome::read_failed:
        return read_problem(facts);
    case outcome::write_failed:
        return write_problem(facts, device);
    case outcome::not_found_embr:
        return problem{
            "no_boot_manager_data",
            device + " holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR)",
            "drvmap.inf must name the disk that the boot manager is installed on; ospick-inspect --scan "
            "finds it"};
    case outcome::not_found_mpt:
    case outcome::not_found_mbft:
    case outcome::not_found_mdt:
    case outcome::not_found_embrl:
        return problem{"damaged_data",
                       "the boot manager's data on " + device + " is damaged: " + table_missing(facts.end),
                       "check with ospick-inspect --scan that drvmap.inf names the disk the boot manager is "
                       "installed on, or install the boot manager again"};
    case outcome::parm_too_small: {
        const std::string length = std::to_string(facts.parm_length);
        // Leaving out the ims name helps only where a bare selection fits. With limits of 41 and
        // 50, a length of 45 with an ims name ends here; 40 goes on to the text below, even with
        // an ims name.
        if (facts.request_has_ims_name && facts.parm_length >= MIN_PARM_LENGTH) {
            return problem{"no_room_for_ims_name",
                           "the entry's parm string is " + length + " bytes; an ims name needs " +
                               std::to_string(MIN_PARM_LENGTH_WITH_IMS) + " or more",
                           "leave the ims name out"};
        }
        return problem{"no_room_for_selection",
                       "the entry's parm string is " + length + " bytes; a selection needs " +
                           std::to_string(MIN_PARM_LENGTH) + " or more",
                       "none: the boot manager's entry has no room for a selection"};
    }
    case outcome::entry_outside_data_area: {
        const std::uint32_t sectors = facts.write_back_sectors;
        return problem{"entry_outside_written_sectors",
                       "the entry lies past the " + std::to_string(sectors) +
                           (sectors == 1 ? " sector" : " sectors") +
                           " that the boot manager's header (at offset " +
                           std::to_string(facts.header_offset) + ") lets ospick write back",
                       "the header names too few sectors: install the boot manager again, or check that "
                       "drvmap.inf names the right disk"};
    }
    // Listed rather than left to a default, so that a compiler which checks switches over enums
    // can point out a new outcome that nobody has decided on.
    case outcome::usage:
    case outcome::help:
    case outcome::version:
    case outcome::unknown_option:
    case outcome::restart:
    case outcome::stored:
    case outcome::reboot_failed:
        break;
    }
    return std::nullopt;
}

}  // namespace ospick::inspect
