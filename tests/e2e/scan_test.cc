// ospick-inspect --scan: the test's own loop devices (the hand-written data
// areas in sector 1 and in sector 2, a broken chain, no data area, a disk
// shorter than 63 sectors) among the machine's disks, each with the outcome
// and the drvmap.inf lines it must get; nothing opened for writing; and on a
// view of /sys/block and /dev that shows only the test's devices, the status
// when none holds the data, the names a scan leaves out, and the lines for a
// kernel name of 8 bytes and for udev's names. The lines are followed, and
// ospick-inspect must then find the same disk through drvmap.inf. Other
// tests' and other people's devices show up in a scan of the machine too:
// only the test's own are asserted on.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "e2e/scan_support.h"

namespace ospick::e2e {
namespace {

using nlohmann::json;
using testing::golden_sector_1;
using testing::golden_sector_2;

std::string name_of(const loop_device& loop) {
    return std::filesystem::path(loop.path()).filename().string();
}

// One of the test's disks, and what the scan must say of it.
struct disk_case {
    std::string what;
    bytes image;
    const char* outcome;
    const char* message;                         // nullptr: none (found)
    int exit_status;                             // -1: null (found)
    const testing::golden_walk* walk = nullptr;  // where the data is, when found
};

std::vector<disk_case> disk_cases() {
    bytes broken = golden_disk(golden_sector_1());
    // "mdt" where the MDT's tag stands: the walk stops there.
    testing::put_golden(broken, {{golden_sector_1().walk.mdt, {'m', 'd', 't'}}});
    bytes short_disk = golden_disk(golden_sector_1());
    short_disk.resize(16384);  // 32 sectors
    return {
        {"data area in sector 1", golden_disk(golden_sector_1()), "found", nullptr, -1,
         &golden_sector_1().walk},
        {"data area in sector 2", golden_disk(golden_sector_2()), "found", nullptr, -1,
         &golden_sector_2().walk},
        {"a broken chain", broken, "not_found_mdt", "MDT not Found!", 4},
        {"no data area", bytes(IMAGE_SIZE, 0), "not_found_embr", "EMBR not found!", 4},
        {"shorter than 63 sectors", short_disk, "read_failed", "HD Read Error", 3},
    };
}

// The test's disks: each case's image on a loop device attached read-only,
// so that nothing could write them even by mistake.
struct own_disks {
    temp_dir dir;
    std::vector<disk_case> cases = disk_cases();
    std::deque<loop_device> loops;
    own_disks() {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            write_file(image(i), cases[i].image);
            loops.emplace_back(image(i), true);
        }
    }
    std::string image(std::size_t i) const {
        return dir / ("disk" + std::to_string(i) + ".img");
    }
};

// What the walk found, as the golden area says it lies.
void expect_walk(const json& disk, const testing::golden_walk& walk, const bytes& image) {
    EXPECT_EQ(disk["header"], json({{"offset", walk.header},
                                    {"sector", walk.header / 512},
                                    {"sector_count", walk.header_sector_count},
                                    {"write_back_sectors", walk.write_back_sectors}}));
    EXPECT_EQ(disk["mdt"], json({{"offset", walk.mdt}, {"record_count", walk.mdt_records}}));
    EXPECT_EQ(disk["entry"], json({{"offset", walk.entry}, {"parm_length", walk.parm_length}}));
    EXPECT_EQ(disk["selection"]["offset"], walk.selector);
    EXPECT_EQ(disk["selection"]["selector"], image[walk.selector]);
}

// The lines of a text from the first that begins with `first` on.
std::string from_line(const std::string& text, const std::string& first) {
    const std::size_t at = text.rfind('\n' + first);
    return at == std::string::npos ? "(no line " + first + ")" : text.substr(at + 1);
}

// The scan's text block of one disk: from its "disk" row to the blank line.
std::string block_of(const std::string& out, const std::string& device) {
    const std::size_t at = out.find("disk              " + device + " (");
    if (at == std::string::npos) {
        return "(no block for " + device + ")";
    }
    return out.substr(at, out.find("\n\n", at) + 1 - at);
}

const std::string UNSTABLE_WARNING =
    " has no name in /dev/disk/by-id or /dev/disk/by-path, and kernel\n"
    "names can move between boots (a disk plugged in can take its name): check the\n"
    "map with ospick-inspect after the disks change.\n";

// The command that links bootdisk to `target` and maps drive 0x80 to it.
std::string link_command(const std::string& target) {
    return "[ -L bootdisk ] || [ ! -e bootdisk ] && ln -sfn " + target +
           " bootdisk && printf '80=bootdisk\\n' > drvmap.inf";
}

// The text's lines for a loop device that holds the data.
std::string lines_for_a_loop_device(const std::string& device) {
    return "For " + device + ", in the directory that ospick runs in:\n    " + link_command(device) +
           "\nWarning: " + device + UNSTABLE_WARNING;
}

TEST(scan, the_tests_disks_with_their_outcomes_and_the_lines_that_map_them) {
    OSPICK_REQUIRE_ROOT();
    const std::set<std::string> free_before = [] {
        std::set<std::string> free;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("loop", 0) == 0 &&
                !std::filesystem::exists(entry.path() / "loop" / "backing_file")) {
                free.insert(name);
            }
        }
        return free;
    }();
    own_disks disks;
    const scan_result run = run_scan(disks.dir, {"--json"});
    EXPECT_EQ(run.err, "");
    const json scan = scan_json(run);
    EXPECT_EQ(run.status, 0) << "two of the test's disks hold the data";
    EXPECT_EQ(scan["exit_status"], 0);
    EXPECT_EQ(scan["deadline_seconds"], 5);
    for (std::size_t i = 0; i < disks.cases.size(); ++i) {
        const disk_case& test = disks.cases[i];
        const std::string name = name_of(disks.loops[i]);
        SCOPED_TRACE(test.what + ", " + name);
        const json disk = disk_named(scan, name);
        ASSERT_TRUE(disk.is_object()) << name << " is not in the scan";
        EXPECT_EQ(disk["device"], "/dev/" + name);
        EXPECT_EQ(disk["size"], test.image.size());
        EXPECT_EQ(disk["read_only_device"], true);
        EXPECT_EQ(disk["loop_backing_file"], disks.image(i));
        EXPECT_EQ(disk["by_id"], json::array()) << "udev names no loop device by id";
        EXPECT_EQ(disk["outcome"], test.outcome);
        EXPECT_EQ(disk["message"], test.message == nullptr ? json(nullptr) : json(test.message));
        EXPECT_EQ(disk["exit_status"], test.exit_status < 0 ? json(nullptr) : json(test.exit_status));
        const auto listed =
            std::find(scan["found"].begin(), scan["found"].end(), name) != scan["found"].end();
        EXPECT_EQ(listed, test.walk != nullptr);
        if (test.walk == nullptr) {
            EXPECT_TRUE(disk["drive_map_line"].is_null());
            EXPECT_TRUE(disk["selection"].is_null());
            continue;
        }
        expect_walk(disk, *test.walk, test.image);
        // "/dev/loopN" is longer than 8 bytes: a link to it, and the warning.
        const json line = {{"line", "80=bootdisk"},
                           {"link", {{"name", "bootdisk"}, {"target", "/dev/" + name}}},
                           {"stable", false},
                           {"commands", {link_command("/dev/" + name)}}};
        EXPECT_EQ(disk["drive_map_line"], line);
        // As ospick-inspect reports the same disk.
        const json alone = json::parse(run_inspect(disks.dir, {"--json", "/dev/" + name}).out);
        for (const char* key : {"outcome", "header", "mpt", "mbft", "mdt", "entry", "selection"}) {
            EXPECT_EQ(disk[key], alone[key]) << key;
        }
    }
    // No free loop device is in the scan: there is nothing to read. (One
    // that another test attached meanwhile is, with its backing file.)
    for (const json& disk : scan["disks"]) {
        const std::string name = disk["name"];
        const bool still_free = !std::filesystem::exists("/sys/block/" + name + "/loop/backing_file");
        EXPECT_FALSE(free_before.contains(name) && still_free && disk["loop_backing_file"].is_null())
            << name << " is free, yet in the scan";
    }

    // The text: each disk's block, the table as ospick-inspect shows it, and
    // the lines for each disk that holds the data.
    const scan_result text = run_scan(disks.dir, {});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(
        text.out.find("More than one disk holds it. BIOS drive 0x80 is the disk that the firmware boots\n"
                      "from, the first hard disk in its boot order: map that one, with its own lines.\n"),
        std::string::npos)
        << text.out;
    for (std::size_t i = 0; i < disks.cases.size(); ++i) {
        const std::string device = disks.loops[i].path();
        SCOPED_TRACE(disks.cases[i].what + ", " + device);
        const std::string block = block_of(text.out, device);
        const std::vector<std::string> rows = lines_of(block);
        ASSERT_GE(rows.size(), 4U) << block;
        // 1,048,576 bytes, or 16,384, and the same in units of 1000.
        const std::string size =
            disks.cases[i].image.size() == IMAGE_SIZE ? "1048576 bytes (1.0 MB)" : "16384 bytes (16.4 kB)";
        EXPECT_EQ(rows[1], "size              " + size + ", read-only");
        EXPECT_EQ(rows[2], "backing file      \"" + disks.image(i) + "\"");
        EXPECT_EQ(rows[3], "stable name       none in /dev/disk/by-id or /dev/disk/by-path");
        const std::string alone = run_inspect(disks.dir, {device}).out;
        const std::string table = disks.cases[i].walk != nullptr ? from_line(alone, "EMBR header")
                                                                 : from_line(alone, disks.cases[i].message);
        EXPECT_NE(block.find(table), std::string::npos) << block << "---\n" << alone;
        EXPECT_EQ(text.out.find(lines_for_a_loop_device(device)) != std::string::npos,
                  disks.cases[i].walk != nullptr)
            << text.out;
    }
    EXPECT_NE(
        text.out.find("reason            it holds 16384 bytes, fewer than the 32,256 of sectors 0 to 62\n"),
        std::string::npos);

    // The lines followed: ospick-inspect then finds the disk through
    // drvmap.inf, and the scan says which disk the map names.
    const std::string name = name_of(disks.loops[1]);
    const json suggested = disk_named(scan, name)["drive_map_line"];
    temp_dir work;
    std::filesystem::create_symlink(suggested["link"]["target"].get<std::string>(), work / "bootdisk");
    write_drive_map(work, suggested["line"].get<std::string>() + "\n");
    const inspect_result mapped = run_inspect(work, {"--json"});
    EXPECT_EQ(mapped.status, 0) << mapped.out;
    const json report = json::parse(mapped.out);
    EXPECT_EQ(report["device"], "bootdisk");
    EXPECT_EQ(report["device_from_drive_map"], true);
    expect_walk(report, golden_sector_2().walk, disks.cases[1].image);
    const json again = scan_json(run_scan(work, {"--json"}));
    EXPECT_EQ(again["drive_map"]["device"], "bootdisk");
    EXPECT_EQ(again["drive_map"]["disk"], name);
    EXPECT_NE(run_scan(work, {}).out.find("drvmap.inf here maps drive 0x80 to \"bootdisk\", which is /dev/" +
                                          name + "; it holds the data.\n"),
              std::string::npos);
}

// Every traced call of a run under strace -ff -o PREFIX: one file a
// process, so that no call is split between lines.
std::vector<std::string> traced_calls(const temp_dir& dir, const std::string& prefix) {
    std::vector<std::string> calls;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(prefix + ".")) {
            const std::vector<std::string> lines = lines_of(text_of_file(entry.path()));
            std::copy_if(lines.begin(), lines.end(), std::back_inserter(calls), [](const std::string& line) {
                return !line.starts_with("---") && !line.starts_with("+++");  // a signal, an exit
            });
        }
    }
    return calls;
}

// The calls that open, write or change a file, and those that make pipes.
const std::string FILE_CALLS =
    "trace=open,openat,openat2,creat,truncate,ftruncate,write,writev,pwrite64,pwritev,"
    "pwritev2,rename,renameat,renameat2,unlink,unlinkat,mknod,mknodat,pipe,pipe2";
const std::vector<std::string> STRACE_FILE_CALLS = {"strace", "-ff", "-qq", "-e", FILE_CALLS};

// strace sees every open and write of the scan and of each process it
// starts: nothing opened for writing, nothing written but standard output
// and the pipes that bring the sectors back, no file changed.
TEST(scan, nothing_is_opened_for_writing) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    own_disks disks;
    std::vector<std::string> wrapper = STRACE_FILE_CALLS;
    wrapper.insert(wrapper.begin() + 1, {"-o", disks.dir / "record.trace"});
    const scan_result run = run_scan(disks.dir, {"--json"}, {.wrapper = wrapper});
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> pipe_ends;  // the descriptor of each pipe's writing end
    std::set<std::string> read_only_opens;
    std::size_t children = 0;
    const std::vector<std::string> calls = traced_calls(disks.dir, "record.trace");
    for (const std::string& call : calls) {
        const std::string name = call.substr(0, call.find('('));
        if (name == "pipe2" || name == "pipe") {
            // pipe2([5, 6], O_CLOEXEC) = 0
            const std::size_t comma = call.find(", ");
            pipe_ends.insert(call.substr(comma + 2, call.find(']') - comma - 2));
            ++children;
        }
    }
    for (const std::string& call : calls) {
        const std::string name = call.substr(0, call.find('('));
        if (name == "pipe2" || name == "pipe") {
            continue;
        }
        if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
            for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
                EXPECT_EQ(call.find(flag), std::string::npos) << call;
            }
            EXPECT_NE(name, "creat") << call;
            for (const loop_device& loop : disks.loops) {
                if (call.find("\"" + loop.path() + "\", O_RDONLY") != std::string::npos) {
                    read_only_opens.insert(loop.path());
                }
            }
        } else if (name == "write" || name == "writev") {
            const std::string fd = call.substr(name.size() + 1, call.find(',') - name.size() - 1);
            EXPECT_TRUE(fd == "1" || pipe_ends.contains(fd))
                << "written elsewhere than to standard output: " << call;
        } else {
            ADD_FAILURE() << "changed a file: " << call;
        }
    }
    EXPECT_EQ(read_only_opens.size(), disks.loops.size()) << "each of the test's disks, opened read-only";
    EXPECT_GE(children, disks.loops.size()) << "one reading process for each disk";
    for (std::size_t i = 0; i < disks.cases.size(); ++i) {
        EXPECT_EQ(read_file(disks.image(i)), disks.cases[i].image);
    }
}

// A view that shows only the test's disks: with no data area among them the
// status is ospick's for a missing one, and RAM disks are left out even
// when they are the test's disks under another name.
TEST(scan, where_no_disk_holds_the_data_the_status_is_4) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    scan_view view{
        .block = {
            {"sdb", loop(2)}, {"sdc", loop(3)}, {"sdd", loop(4)}, {"ram0", loop(0)}, {"zram1", loop(1)}}};
    const scan_result run = run_scan(disks.dir, {"--json"}, {.view = view});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    const json scan = scan_json(run);
    EXPECT_EQ(scan["exit_status"], 4);
    EXPECT_EQ(scan["found"], json::array());
    std::vector<std::string> scanned;
    std::transform(scan["disks"].begin(), scan["disks"].end(), std::back_inserter(scanned),
                   [](const json& disk) { return disk["name"].get<std::string>(); });
    EXPECT_EQ(scanned, (std::vector<std::string>{"sdb", "sdc", "sdd"}));
    EXPECT_EQ(disk_named(scan, "sdb")["outcome"], "not_found_mdt");
    EXPECT_EQ(disk_named(scan, "sdd")["outcome"], "read_failed");
    const scan_result text = run_scan(disks.dir, {}, {.view = view});
    EXPECT_EQ(text.status, 4);
    EXPECT_EQ(from_line(text.out, "3 disks scanned"),
              "3 disks scanned; none holds the boot manager's data.\n");

    // The same view and a disk that holds the data: status 0.
    view.block.emplace_back("sde", loop(0));
    const scan_result one = run_scan(disks.dir, {}, {.view = view});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(from_line(one.out, "4 disks scanned"),
              "4 disks scanned; 1 holds the boot manager's data: /dev/sde.\n"
              "To map drive 0x80 to it, in the directory that ospick runs in:\n"
              "    printf '80=/dev/sde\\n' > drvmap.inf\n"
              "Warning: /dev/sde" +
                  UNSTABLE_WARNING);
}

// The lines for each kind of name, followed in the view by a shell as a
// user would type them: a kernel name of 8 bytes goes into the line as it
// is; udev's names come before it, by-id before by-path, and a name that
// says which disk it is before one that only numbers it.
TEST(scan, the_suggested_lines_for_each_kind_of_name_find_the_disk) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    // A third disk that holds the data, for the third kind of name.
    write_file(disks.dir / "third.img", disks.cases[0].image);
    const loop_device third(disks.dir / "third.img", true);
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    const scan_view view{
        .block = {{"sda", loop(0)}, {"vdb", loop(1)}, {"nvme0n1", name_of(third)}, {"sdc", loop(3)}},
        .by_id = {{"nvme-eui.00a0b1c2", "vdb"},
                  {"virtio-OSPICK_0001", "vdb"},
                  {"wwn-0x5000c500a1b2c3d4", "vdb"}},
        .by_path = {{"pci-0000:00:05.0", "vdb"},
                    {"pci-0000:00:06.0-nvme-1", "nvme0n1"},
                    {"pci-0000:00:07.0", "sdc"}},
    };
    const scan_result run = run_scan(disks.dir, {"--json"}, {.view = view});
    EXPECT_EQ(run.status, 0) << run.err;
    const json scan = scan_json(run);
    EXPECT_EQ(scan["found"], json({"nvme0n1", "sda", "vdb"})) << "in the order of their names";
    EXPECT_EQ(disk_named(scan, "vdb")["by_id"],
              json({"/dev/disk/by-id/nvme-eui.00a0b1c2", "/dev/disk/by-id/virtio-OSPICK_0001",
                    "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4"}));
    EXPECT_EQ(disk_named(scan, "sdc")["by_path"], json({"/dev/disk/by-path/pci-0000:00:07.0"}));
    EXPECT_TRUE(disk_named(scan, "sdc")["drive_map_line"].is_null()) << "it holds no data";

    struct line_case {
        const char* disk;
        json line;
        const testing::golden_walk* walk;
        std::size_t image;
    };
    const line_case cases[] = {
        {"sda",
         {{"line", "80=/dev/sda"},
          {"link", nullptr},
          {"stable", false},
          {"commands", {"printf '80=/dev/sda\\n' > drvmap.inf"}}},
         &golden_sector_1().walk,
         0},
        {"vdb",
         {{"line", "80=bootdisk"},
          {"link", {{"name", "bootdisk"}, {"target", "/dev/disk/by-id/virtio-OSPICK_0001"}}},
          {"stable", true},
          {"commands", {link_command("/dev/disk/by-id/virtio-OSPICK_0001")}}},
         &golden_sector_2().walk,
         1},
        {"nvme0n1",
         {{"line", "80=bootdisk"},
          {"link", {{"name", "bootdisk"}, {"target", "/dev/disk/by-path/pci-0000:00:06.0-nvme-1"}}},
          {"stable", true},
          {"commands", {link_command("/dev/disk/by-path/pci-0000:00:06.0-nvme-1")}}},
         &golden_sector_1().walk,
         0},
    };
    for (const line_case& test : cases) {
        SCOPED_TRACE(test.disk);
        const json suggested = disk_named(scan, test.disk)["drive_map_line"];
        EXPECT_EQ(suggested, test.line);
        // The view holds no node but the test's disks and /dev/null, so the
        // lines, run by a shell in it, cannot reach a disk of this machine.
        temp_dir work;
        std::string script;
        for (const json& command : suggested["commands"]) {
            script += command.get<std::string>() + " && ";
        }
        script += std::string("exec ") + OSPICK_INSPECT_BINARY + " --json";
        const scan_result followed = run_scan(work, {}, {.view = view, .command = {"/bin/sh", "-c", script}});
        EXPECT_EQ(followed.status, 0) << followed.out << followed.err;
        const json report = scan_json(followed);
        EXPECT_EQ(report["device_from_drive_map"], true);
        expect_walk(report, *test.walk, disks.cases[test.image].image);
        const std::string command = std::string(OSPICK_INSPECT_BINARY) + " --scan --json";
        const json mapped =
            scan_json(run_scan(work, {}, {.view = view, .command = {"/bin/sh", "-c", command}}));
        EXPECT_EQ(mapped["drive_map"]["disk"], test.disk);
    }

    const scan_result text = run_scan(disks.dir, {}, {.view = view});
    EXPECT_EQ(from_line(text.out, "4 disks scanned"),
              "4 disks scanned; 3 hold the boot manager's data: /dev/nvme0n1, /dev/sda, /dev/vdb.\n"
              "More than one disk holds it. BIOS drive 0x80 is the disk that the firmware boots\n"
              "from, the first hard disk in its boot order: map that one, with its own lines.\n"
              "For /dev/nvme0n1, in the directory that ospick runs in:\n"
              "    " +
                  link_command("/dev/disk/by-path/pci-0000:00:06.0-nvme-1") +
                  "\n"
                  "For /dev/sda, in the directory that ospick runs in:\n"
                  "    printf '80=/dev/sda\\n' > drvmap.inf\n"
                  "Warning: /dev/sda" +
                  UNSTABLE_WARNING +
                  "For /dev/vdb, in the directory that ospick runs in:\n"
                  "    " +
                  link_command("/dev/disk/by-id/virtio-OSPICK_0001") + "\n");
    const std::string block = block_of(text.out, "/dev/vdb");
    EXPECT_NE(block.find("by-id             /dev/disk/by-id/nvme-eui.00a0b1c2\n"
                         "by-id             /dev/disk/by-id/virtio-OSPICK_0001\n"
                         "by-id             /dev/disk/by-id/wwn-0x5000c500a1b2c3d4\n"
                         "by-path           /dev/disk/by-path/pci-0000:00:05.0\n"
                         "EMBR header       sector 2 (byte offset 1024)\n"),
              std::string::npos)
        << block;
}

// The command run in the view by a shell, in `work`, then ospick-inspect
// --json there; what it printed and its status.
scan_result follow(const temp_dir& work, const scan_view& view, const std::string& command) {
    const std::string script = command + " && exec " + OSPICK_INSPECT_BINARY + " --json";
    return run_scan(work, {}, {.view = view, .command = {"/bin/sh", "-c", script}});
}

// The command replaces a symbolic link that an earlier map left, wherever it
// leads, and nothing else: a file of that name stays as it was, and so does
// drvmap.inf.
TEST(scan, the_command_replaces_an_old_link_and_nothing_else) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    const scan_view view{.block = {{"sda", loop(0)}, {"vdb", loop(1)}},
                         .by_id = {{"virtio-OSPICK_0002", "vdb"}}};
    const json scan = scan_json(run_scan(disks.dir, {"--json"}, {.view = view}));
    const json commands = disk_named(scan, "vdb")["drive_map_line"]["commands"];
    ASSERT_EQ(commands, json({link_command("/dev/disk/by-id/virtio-OSPICK_0002")}));
    const std::string command = commands[0];

    // The earlier map is made in the view, where /dev/sda is the test's.
    const std::string earlier_map = "printf '80=bootdisk\\n' > drvmap.inf && ";
    for (const char* old_target : {"/dev/sda", "/dev/disk", "nowhere"}) {
        SCOPED_TRACE(std::string("bootdisk -> ") + old_target);
        temp_dir work;
        std::string script = earlier_map;
        script += "ln -s ";
        script += old_target;
        script += " bootdisk && " + command;
        const scan_result followed = follow(work, view, script);
        EXPECT_EQ(followed.status, 0) << followed.err;
        const json report = scan_json(followed);
        EXPECT_EQ(report["device_from_drive_map"], true);
        expect_walk(report, golden_sector_2().walk, disks.cases[1].image);
        EXPECT_EQ(std::filesystem::read_symlink(work / "bootdisk"), "/dev/disk/by-id/virtio-OSPICK_0002");
    }
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "bootdisk a directory" : "bootdisk a file");
        temp_dir work;
        if (directory) {
            std::filesystem::create_directory(work / "bootdisk");
        } else {
            write_file(work / "bootdisk", std::string("keep me\n"));
        }
        const scan_result followed =
            run_scan(work, {}, {.view = view, .command = {"/bin/sh", "-c", earlier_map + command}});
        EXPECT_EQ(followed.status, 1) << followed.out << followed.err;
        EXPECT_EQ(text_of_file(work / "drvmap.inf"), "80=bootdisk\n");
        if (directory) {
            EXPECT_TRUE(std::filesystem::is_empty(work / "bootdisk"));
        } else {
            EXPECT_EQ(text_of_file(work / "bootdisk"), "keep me\n");
        }
    }
}

// Names of any bytes: in the text every name is printable ASCII, with any
// other byte as \xNN; the JSON report is ASCII and carries each byte as the
// code point of its value; a name a command line could not carry as it is
// gets no command, and one of printable ASCII gets a command that writes
// exactly it, '%' and '\'' included.
TEST(scan, names_of_any_bytes_are_shown_escaped_and_quoted) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    const std::string line_end = "sd\nFor";
    const std::string not_utf8 = "\xff\xfe\xfd";  // /dev/ and 3 bytes: the line names it itself
    const std::string quotes = "%s'";             // /dev/%s' is 8 bytes: the line names it itself
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    const scan_view view{.block = {{line_end, loop(0)}, {not_utf8, loop(0)}, {quotes, loop(1)}}};
    const scan_result run = run_scan(disks.dir, {"--json"}, {.view = view});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](char c) { return c > 0; })) << "ASCII only";
    const json scan = scan_json(run);
    // "\xff\xfe\xfd" as the code points U+00FF, U+00FE and U+00FD, which a
    // JSON reader gives in UTF-8.
    const std::string code_points = "\xc3\xbf\xc3\xbe\xc3\xbd";
    EXPECT_EQ(scan["found"], json({quotes, line_end, code_points}));
    const json linked = disk_named(scan, line_end)["drive_map_line"];
    EXPECT_EQ(linked["line"], "80=bootdisk");
    EXPECT_EQ(linked["link"]["target"], "/dev/" + line_end);
    EXPECT_EQ(linked["commands"], json::array());
    const json named = disk_named(scan, code_points)["drive_map_line"];
    EXPECT_EQ(named["line"], "80=/dev/" + code_points);
    EXPECT_EQ(named["link"], nullptr);
    EXPECT_EQ(named["commands"], json::array());
    const json quoted = disk_named(scan, quotes)["drive_map_line"];
    EXPECT_EQ(quoted["line"], "80=/dev/%s'");
    EXPECT_EQ(quoted["commands"], json({"printf '80=/dev/%%s'\\''\\n' > drvmap.inf"}));
    temp_dir work;
    const scan_result followed = follow(work, view, quoted["commands"][0]);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(text_of_file(work / "drvmap.inf"), "80=/dev/%s'\n");
    expect_walk(scan_json(followed), golden_sector_2().walk, disks.cases[1].image);

    const scan_result text = run_scan(disks.dir, {}, {.view = view});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.find(line_end), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(not_utf8), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("disk              /dev/sd\\x0aFor (7:"), std::string::npos) << text.out;
    const std::string none =
        ", in the directory that ospick runs in:\n"
        "    (none: its name holds bytes other than printable ASCII, which a command line\n"
        "    pasted from here would not carry as they are; make the link bootdisk to it by hand)\n";
    EXPECT_NE(text.out.find("For /dev/sd\\x0aFor" + none), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("For /dev/\\xff\\xfe\\xfd" + none), std::string::npos) << text.out;
    EXPECT_NE(
        text.out.find("3 hold the boot manager's data: /dev/%s', /dev/sd\\x0aFor, /dev/\\xff\\xfe\\xfd.\n"),
        std::string::npos)
        << text.out;
}

// A node that is no block device is looked at and never opened (the open of
// some character devices acts: a watchdog arms). It counts as a disk not
// opened: where no disk holds the data, whether one would is not known, and
// the status is ospick's for a device not opened, 2.
TEST(scan, a_node_that_is_no_block_device_is_never_opened) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    own_disks disks;
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    const scan_view view{.block = {{"sdb", loop(2)}, {"watchdog", loop(0)}}, .character_nodes = {"watchdog"}};
    std::vector<std::string> wrapper = STRACE_FILE_CALLS;
    wrapper.insert(wrapper.begin() + 1, {"-o", disks.dir / "record.trace"});
    const scan_result run = run_scan(disks.dir, {"--json"}, {.view = view, .wrapper = wrapper});
    EXPECT_EQ(run.status, 2) << run.err;
    const json scan = scan_json(run);
    EXPECT_EQ(scan["exit_status"], 2);
    EXPECT_EQ(scan["found"], json::array());
    const json watchdog = disk_named(scan, "watchdog");
    EXPECT_EQ(watchdog["outcome"], "open_failed");
    EXPECT_EQ(watchdog["reason"], "/dev/watchdog is no longer the device that /sys/block/watchdog describes");
    std::size_t looked_at = 0;
    for (const std::string& call : traced_calls(disks.dir, "record.trace")) {
        if (call.find("\"/dev/watchdog\"") != std::string::npos) {
            EXPECT_NE(call.find("O_PATH"), std::string::npos) << "opened: " << call;
            ++looked_at;
        }
    }
    EXPECT_EQ(looked_at, 1U);

    const scan_result text = run_scan(disks.dir, {}, {.view = view});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(from_line(text.out, "2 disks scanned"),
              "2 disks scanned; none holds the boot manager's data.\nNot opened: /dev/watchdog.\n");
}

// udev's links are read as text, and followed only inside /dev: a link that
// leads out of it, even to a node of the same disk, is not followed, so that
// no file system it may point into (one that never answers) is asked.
TEST(scan, links_are_followed_only_inside_dev) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    const std::string outside = disks.dir / "node-outside-dev";
    struct stat status {};
    ASSERT_EQ(::stat(disks.loops[0].path().c_str(), &status), 0);
    ASSERT_EQ(::mknod(outside.c_str(), S_IFBLK | 0600, status.st_rdev), 0) << std::strerror(errno);
    const scan_view view{.block = {{"sda", name_of(disks.loops[0])}},
                         .by_id = {{"ata-INSIDE", "sda"}, {"ata-OUTSIDE", outside}},
                         .by_path = {{"pci-0000:00:1f.2-ata-1", "/dev/disk/by-id/ata-INSIDE"}}};
    const json scan = scan_json(run_scan(disks.dir, {"--json"}, {.view = view}));
    const json disk = disk_named(scan, "sda");
    EXPECT_EQ(disk["by_id"], json({"/dev/disk/by-id/ata-INSIDE"}));
    EXPECT_EQ(disk["by_path"], json({"/dev/disk/by-path/pci-0000:00:1f.2-ata-1"})) << "a link to a link";
    // drvmap.inf's path is followed the same way from the working
    // directory; the map is made in the view.
    for (const auto& [target, found] :
         {std::pair{"/dev/disk/by-path/pci-0000:00:1f.2-ata-1", true}, std::pair{outside.c_str(), false}}) {
        SCOPED_TRACE(target);
        temp_dir work;
        const std::string command = std::string("ln -s ") + target +
                                    " bootdisk && printf '80=bootdisk\\n' > drvmap.inf && exec " +
                                    OSPICK_INSPECT_BINARY + " --scan --json";
        const json mapped =
            scan_json(run_scan(work, {}, {.view = view, .command = {"/bin/sh", "-c", command}}));
        EXPECT_EQ(mapped["drive_map"]["device"], "bootdisk");
        EXPECT_EQ(mapped["drive_map"]["disk"], found ? json("sda") : json(nullptr));
    }
}

// The serial number where sysfs has one: device/serial (NVMe), else the unit
// serial number page, device/vpd_pg80 (SCSI and SATA disks), else serial
// (virtio); the page's length counts, its blanks do not.
TEST(scan, the_serial_number_from_each_place_sysfs_keeps_it) {
    OSPICK_REQUIRE_ROOT();
    own_disks disks;
    const auto loop = [&](std::size_t i) { return name_of(disks.loops[i]); };
    // Page 0x80: byte 1 the page code, bytes 2 and 3 its length (20), then
    // the number, blank-padded as ATA gives it; what follows is not in it.
    const std::string page = std::string("\0\x80\0\x14", 4) + "      OSPICK-SATA-01" + "IGNORED";
    const std::string wrong_page = std::string("\0\x83\0\x08", 4) + "NOTASERL";
    const scan_view view{
        .block = {{"nvme0n1", loop(0)}, {"sda", loop(0)}, {"sdb", loop(0)}, {"vda", loop(0)}},
        .files = {{"nvme0n1", {{"device/serial", "OSPICK-NVME-1   \n"}, {"device/vpd_pg80", page}}},
                  {"sda", {{"device/vpd_pg80", page}, {"serial", "not this\n"}}},
                  {"sdb", {{"device/vpd_pg80", wrong_page}}},
                  {"vda", {{"serial", "OSPICK-VIRTIO-1\n"}}}}};
    const json scan = scan_json(run_scan(disks.dir, {"--json"}, {.view = view}));
    EXPECT_EQ(disk_named(scan, "nvme0n1")["serial"], "OSPICK-NVME-1");
    EXPECT_EQ(disk_named(scan, "sda")["serial"], "OSPICK-SATA-01");
    EXPECT_EQ(disk_named(scan, "sdb")["serial"], nullptr);
    EXPECT_EQ(disk_named(scan, "vda")["serial"], "OSPICK-VIRTIO-1");
}

// The scan reads every disk: a device or a dry run beside it is refused
// with the usage, before anything is read.
TEST(scan, takes_no_device_and_no_dry_run) {
    temp_dir dir;
    write_file(dir / "disk.img", golden_disk(golden_sector_1()));
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--scan", "disk.img"},
                                               {"disk.img", "--scan"},
                                               {"--scan", "--"},
                                               {"--json", "--scan", "--", "3"}}) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        const inspect_result run = run_inspect(dir, arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("usage: ospick-inspect [--json] [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]\n"
                                "       ospick-inspect --scan [--json]\n",
                                0),
                  0U)
            << run.err;
    }
    const inspect_result help = run_inspect(dir, {"--scan", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\n  --scan         read every disk, and say which hold the data\n"),
              std::string::npos)
        << help.out;
}

}  // namespace
}  // namespace ospick::e2e
