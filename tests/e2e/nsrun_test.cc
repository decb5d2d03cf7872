// tools/nsrun, the one way these tests start the tool: it runs its command
// in a mount namespace of its own, where /sbin/shutdown is absent or a
// stand-in, and no argument can talk it out of that.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

std::string own_mount_namespace() {
    return std::filesystem::read_symlink("/proc/self/ns/mnt").string();
}

TEST(nsrun, runs_the_command_in_a_namespace_of_its_own) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const command_result run =
        run_command(dir, {OSPICK_NSRUN, "--no-restart-command", "--", "sh", "-c",
                          "readlink /proc/self/ns/mnt; if [ -e /sbin/shutdown ]; then echo present; fi"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out, own_mount_namespace() + "\n");
    EXPECT_EQ(run.out.find("present"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.rfind("mnt:[", 0), 0U) << run.out;
}

// Its inner half, called directly from the caller's own namespace, with or
// without a namespace named after "--inside": it must refuse, and run
// nothing. The attempt runs in a throwaway namespace whose parent process
// shares it, so that a runner which failed to refuse would mount its
// /sbin there and nowhere else.
TEST(nsrun, cannot_be_told_it_is_inside_already) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const std::string marker = dir / "ran";
    const std::vector<std::vector<std::string>> claims = {
        {"--inside"}, {"--inside", own_mount_namespace()}, {"--inside", "mnt:[4026531840]"}};
    for (const std::vector<std::string>& claim : claims) {
        SCOPED_TRACE(claim.back());
        // "exit $?" after the command keeps the shell from replacing itself
        // with nsrun, which would make the test process nsrun's parent.
        std::vector<std::string> command = {"unshare", "--mount", "--propagation",   "private", "--",
                                            "/bin/sh", "-c",      "\"$@\"; exit $?", "sh",      OSPICK_NSRUN};
        command.insert(command.end(), claim.begin(), claim.end());
        command.insert(command.end(), {"--no-restart-command", "--", "touch", marker});
        const command_result run = run_command(dir, command);
        EXPECT_EQ(run.status, 125) << run.out << run.err;
        EXPECT_NE(run.err.find("nsrun: "), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran";
    }
}

TEST(nsrun, an_option_without_its_value_ends_with_its_own_message) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const std::vector<std::vector<std::string>> calls = {{"--standin"}, {"--no-restart-command", "--fsize"}};
    for (const std::vector<std::string>& options : calls) {
        SCOPED_TRACE(options.back());
        std::vector<std::string> command = {OSPICK_NSRUN};
        command.insert(command.end(), options.begin(), options.end());
        const command_result run = run_command(dir, command);
        EXPECT_EQ(run.status, 125) << run.err;
        EXPECT_EQ(run.err,
                  "nsrun: " + options.back() +
                      (options.back() == "--standin" ? " needs a directory" : " needs a byte count") +
                      "; not running the command\n");
    }
}

// --- a caller's PATH that lies ----------------------------------------------

// One line of /proc/self/mountinfo: the fields the checks below read.
struct mount_entry {
    std::string id;
    std::string parent;
    std::string root;
    std::string point;
    std::string type;
    std::string source;
};

// The mount on top of `point` in this process's namespace, if any.
std::optional<mount_entry> top_mount_on(const std::string& point) {
    std::ifstream info("/proc/self/mountinfo");
    std::optional<mount_entry> top;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        mount_entry entry;
        std::string device;
        std::string word;
        fields >> entry.id >> entry.parent >> device >> entry.root >> entry.point;
        while (fields >> word && word != "-") {
        }
        fields >> entry.type >> entry.source;
        if (entry.point == point) {
            top = entry;
        }
    }
    return top;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Where /sbin leads on this machine: the directory that nsrun covers.
const std::string SBIN = "/usr/sbin";

// Programs that the checks of a runner which trusted PATH would call, each
// a liar that records its call: mount does nothing, stat and findmnt say
// "tmpfs", readlink names what the runner hopes to see.
void write_fakes(const std::string& bin, const std::string& calls) {
    std::filesystem::create_directory(bin);
    const std::vector<std::pair<std::string, std::string>> fakes = {
        {"mount", "exit 0"},
        {"stat", "echo tmpfs"},
        {"findmnt", "echo tmpfs"},
        {"readlink", "case \"$*\" in *shutdown) echo /usr/sbin/shutdown ;; *) echo /usr/sbin ;; esac"},
    };
    for (const auto& [name, body] : fakes) {
        const std::string path = (std::filesystem::path(bin) / name).string();
        std::string script = "#!/bin/sh\necho \"$0 $*\" >>";
        script.append(calls).append("\n").append(body).append("\n");
        write_file(path, script);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
}

// Starts nsrun from a child in a mount namespace of its own where `scratch`
// (a tmpfs of the test's) covers /usr/sbin and, with `lying_mount`, the
// fake mount covers /usr/bin/mount too; each cover is confirmed in
// mountinfo and by inode before nsrun starts, and the child ends with 126,
// nsrun never started, at the first doubt. PATH begins with `fake_bin`.
int run_nsrun_over_scratch(const temp_dir& dir, const std::string& scratch, const std::string& fake_bin,
                           bool lying_mount, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {OSPICK_NSRUN};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](std::string& part) { return part.data(); });
    const std::string path = "PATH=" + fake_bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string out = dir / "record.nsrun.out";
    const std::string err = dir / "record.nsrun.err";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
            ::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(scratch.c_str(), SBIN.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
        const std::optional<mount_entry> cover = top_mount_on(SBIN);
        if (!cover || cover->type != "tmpfs" || cover->source != "ospick-scratch" ||
            !same_file(SBIN, scratch) || !same_file("/sbin", scratch)) {
            ::_exit(126);
        }
        if (lying_mount) {
            const std::string fake = fake_bin + "/mount";
            if (::mount(fake.c_str(), "/usr/bin/mount", nullptr, MS_BIND, nullptr) != 0) {
                ::_exit(126);
            }
            const std::optional<mount_entry> liar = top_mount_on("/usr/bin/mount");
            if (!liar || !same_file("/usr/bin/mount", fake)) {
                ::_exit(126);
            }
        }
        char* environment[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execve(argv[0], argv.data(), environment);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    std::transform(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator(),
                   std::back_inserter(names), [](const std::filesystem::directory_entry& entry) {
                       return entry.path().filename().string();
                   });
    std::sort(names.begin(), names.end());
    return names;
}

// A caller's PATH whose mount, stat, readlink and findmnt lie: nsrun uses
// none of them, mounts its tmpfs for real and runs the command with the
// caller's PATH. Where the mount command itself only exits 0, nothing is
// mounted, and mountinfo shows it: nsrun refuses before it writes a byte,
// whether /usr/sbin holds a file named shutdown (left as it was) or none
// (and nothing is created). The scratch that covers /usr/sbin is a tmpfs,
// so a runner that asked only the file system type would be fooled.
TEST(nsrun, trusts_neither_the_callers_path_nor_what_mount_says) {
    OSPICK_REQUIRE_ROOT();
    ASSERT_EQ(std::filesystem::canonical("/sbin"), SBIN) << "this test covers /usr/sbin, where /sbin leads";
    enter_private_mount_namespace();
    struct path_case {
        const char* name;
        bool lying_mount;
        bool scratch_holds_shutdown;
        int status;
    };
    const path_case cases[] = {
        {"the caller's PATH lies", false, true, STANDIN_STATUS},
        {"the mount command lies too, a file named shutdown there", true, true, 125},
        {"the mount command lies too, nothing named shutdown there", true, false, 125},
    };
    for (const path_case& test : cases) {
        SCOPED_TRACE(test.name);
        temp_dir dir;
        const std::string scratch = dir / "scratch";
        std::filesystem::create_directory(scratch);
        ASSERT_EQ(::mount("ospick-scratch", scratch.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
            << std::strerror(errno);
        const mount_guard unmount(scratch);
        const std::string scratch_file = scratch + "/shutdown";
        const std::string scratch_text = "#!/bin/sh\n# a file of the test's; it must stay as it is\nexit 7\n";
        if (test.scratch_holds_shutdown) {
            write_file(scratch_file, scratch_text);
        }
        const std::string calls = dir / "fake-calls";
        write_fakes(dir / "fakebin", calls);
        const std::string record = dir / "record";
        std::filesystem::create_directory(record);
        // The command shows the PATH it got, then starts what is at /sbin/shutdown.
        const int status = run_nsrun_over_scratch(
            dir, scratch, dir / "fakebin", test.lying_mount,
            {"--standin", record, "--", "/bin/sh", "-c",
             "printf '%s' \"$PATH\" >" + dir / "path-seen" + "; exec /sbin/shutdown -r now"});
        const bytes err = read_file(dir / "record.nsrun.err");
        ASSERT_NE(status, 126) << "the cover of /usr/sbin could not be made and confirmed";
        EXPECT_EQ(status, test.status) << std::string(err.begin(), err.end());
        if (test.scratch_holds_shutdown) {
            EXPECT_EQ(read_file(scratch_file), bytes(scratch_text.begin(), scratch_text.end()));
            EXPECT_EQ(names_in(scratch), std::vector<std::string>{"shutdown"});
        } else {
            EXPECT_EQ(names_in(scratch), std::vector<std::string>{}) << "nsrun wrote into the scratch";
        }
        const bytes path_seen = read_file(dir / "path-seen");
        if (test.status == STANDIN_STATUS) {
            const std::string call("/sbin/shutdown\0-r\0now\0", 22);
            EXPECT_EQ(read_file(record + "/args"), bytes(call.begin(), call.end()));
            EXPECT_EQ(std::string(path_seen.begin(), path_seen.end()),
                      dir / "fakebin" + ":/usr/sbin:/usr/bin:/sbin:/bin");
            EXPECT_FALSE(std::filesystem::exists(calls)) << "a program from the caller's PATH ran for nsrun";
        } else {
            EXPECT_NE(std::string(err.begin(), err.end()).find("nsrun: mountinfo shows no tmpfs"),
                      std::string::npos)
                << std::string(err.begin(), err.end());
            EXPECT_TRUE(path_seen.empty()) << "the command ran";
            EXPECT_FALSE(std::filesystem::exists(record + "/args")) << "the command ran";
        }
    }
}

}  // namespace
}  // namespace ospick::e2e
