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
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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

// A mount namespace of the test's own, held by a child process until this
// goes away: private towards the test's, with a tmpfs at `probe` that is
// shared, so that a runner which made it private would show in mountinfo.
class other_mount_namespace {
public:
    explicit other_mount_namespace(const std::string& probe) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                 ::mount("ospick-probe", probe.c_str(), "tmpfs", 0, "size=64k") == 0 &&
                                 ::mount("none", probe.c_str(), nullptr, MS_SHARED, nullptr) == 0;
            if (entered && ::write(ready[1], "r", 1) == 1) {
                char ignored = 0;
                while (::read(hold_[0], &ignored, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char answer = 0;
        made_ = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
    }
    ~other_mount_namespace() {
        ::close(hold_[1]);
        if (holder_ > 0) {
            ::waitpid(holder_, nullptr, 0);
        }
    }
    other_mount_namespace(const other_mount_namespace&) = delete;
    other_mount_namespace& operator=(const other_mount_namespace&) = delete;
    bool made() const {
        return made_;
    }
    std::string namespace_path() const {
        return "/proc/" + std::to_string(holder_) + "/ns/mnt";
    }
    std::string mountinfo_path() const {
        return "/proc/" + std::to_string(holder_) + "/mountinfo";
    }

private:
    int hold_[2] = {-1, -1};
    pid_t holder_ = -1;
    bool made_ = false;
};

// Its inner half, started by anything but nsrun itself: it must refuse
// before it mounts anything, and run nothing. Called from a namespace whose
// parent shares it, it is not the first process of a new PID namespace;
// through nsenter, in a mount namespace other than its parent's, neither;
// as that first process, it still shares its parent's mount namespace.
// Each attempt runs in a namespace of the test's own, so that a runner which
// failed to refuse would mount there and nowhere else; nsenter's target
// must be left exactly as it was, its shared tmpfs shared.
TEST(nsrun, cannot_be_told_it_is_inside_already) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("nsenter");
    temp_dir dir;
    const std::string marker = dir / "ran";
    std::filesystem::create_directory(dir / "probe");
    const other_mount_namespace other(dir / "probe");
    ASSERT_TRUE(other.made()) << "no mount namespace for nsenter to enter";
    const std::string not_first =
        "nsrun: not the first process of a PID namespace of its own; not running the command\n";
    const std::string same_mounts =
        "nsrun: still in the mount namespace of the process that started nsrun; not running the command\n";
    // "exit $?" after the command keeps the shell from replacing itself
    // with nsrun, which would make the test process nsrun's parent.
    const std::vector<std::string> in_throwaway = {"unshare", "--mount", "--propagation", "private", "--"};
    const std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
    struct way {
        const char* name;
        std::vector<std::string> before;
        std::string message;
    };
    std::vector<way> ways = {
        {"from a namespace whose parent shares it", in_throwaway, not_first},
        {"through nsenter into another mount namespace",
         {"nsenter", "--mount=" + other.namespace_path(), "--"},
         not_first},
        {"as PID 1 of a new PID namespace, in its parent's mount namespace", in_throwaway, same_mounts},
    };
    ways[0].before.insert(ways[0].before.end(), shell.begin(), shell.end());
    ways[2].before.insert(ways[2].before.end(), {"unshare", "--pid", "--fork", "--"});
    const std::string other_before = text_of_file(other.mountinfo_path());
    for (const way& attempt : ways) {
        for (const std::vector<std::string>& claim :
             {std::vector<std::string>{"--inside", "1"},
              std::vector<std::string>{"--inside", "mnt:[4026531840]"}}) {
            SCOPED_TRACE(std::string(attempt.name) + ", " + claim.back());
            std::vector<std::string> command = attempt.before;
            command.emplace_back(OSPICK_NSRUN);
            command.insert(command.end(), claim.begin(), claim.end());
            command.insert(command.end(), {"--no-restart-command", "--", "touch", marker});
            const command_result run = run_command(dir, command);
            EXPECT_EQ(run.status, 125) << run.out << run.err;
            EXPECT_EQ(run.err, attempt.message);
            EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran";
        }
    }
    EXPECT_EQ(text_of_file(other.mountinfo_path()), other_before)
        << "nsrun changed the mounts of the namespace nsenter put it in";
    EXPECT_NE(other_before.find(" shared:"), std::string::npos) << other_before;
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

// --- the PID namespace ----------------------------------------------------

// nsrun started from this process with `arguments` and the PATH of the
// tests, its standard output a pipe that this reads, or closes at once (a
// pipe nobody reads), its standard error a file in `dir`.
class nsrun_process {
public:
    nsrun_process(const temp_dir& dir, const std::vector<std::string>& arguments, bool output_read = true)
        : err_file_(dir / "record.nsrun.err") {
        std::vector<std::string> command = {OSPICK_NSRUN};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv(command.size() + 1, nullptr);
        std::transform(command.begin(), command.end(), argv.begin(),
                       [](std::string& part) { return part.data(); });
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_fd < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(err_fd, 2) < 0) {
                ::_exit(126);
            }
            ::close(ends[0]);
            ::signal(SIGPIPE, SIG_DFL);
            std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
            char* environment[] = {path.data(), nullptr};
            ::execve(argv[0], argv.data(), environment);
            ::_exit(127);
        }
        ::close(ends[1]);
        output_ = ends[0];
        if (!output_read) {
            ::close(output_);
            output_ = -1;
        }
    }
    ~nsrun_process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    nsrun_process(const nsrun_process&) = delete;
    nsrun_process& operator=(const nsrun_process&) = delete;

    pid_t pid() const {
        return pid_;
    }
    // What the command wrote up to the first line end, waiting at most
    // `limit`; less at the end of the output.
    std::string read_line(std::chrono::seconds limit) {
        std::string line;
        char byte = 0;
        while (line.find('\n') == std::string::npos && readable_within(limit) &&
               ::read(output_, &byte, 1) == 1) {
            line.push_back(byte);
        }
        return line;
    }
    // True when the output ends within `limit`: every process that held the
    // pipe, the command's children too, has ended.
    bool output_ends_within(std::chrono::seconds limit) {
        char buffer[256];
        while (readable_within(limit)) {
            if (::read(output_, buffer, sizeof buffer) <= 0) {
                return true;
            }
        }
        return false;
    }
    // The raw wait status; nsrun gets SIGKILL should it outlive `limit`.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "nsrun did not end within " << limit.count() << " s";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
        return status;
    }
    std::string err() const {
        return text_of_file(err_file_);
    }

private:
    bool readable_within(std::chrono::seconds limit) const {
        pollfd watched{output_, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(limit.count() * 1000)) == 1;
    }

    std::string err_file_;
    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
};

// How a process ended, as a shell would say it, for the messages.
std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string exited(int value) {
    return "exit status " + std::to_string(value);
}

std::string killed_by(int signal) {
    return std::string("killed by ") + ::strsignal(signal);
}

// The command runs as the child of PID 1 in a PID namespace below the
// test's, with a /proc of that namespace.
TEST(nsrun, runs_the_command_as_the_child_of_the_init_of_a_pid_namespace) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    nsrun_process run(dir, {"--no-restart-command", "--", "/bin/sh", "-c",
                            "echo \"$$ $PPID $(readlink /proc/self/ns/pid) $(cat /proc/1/comm)\""});
    const std::string line = run.read_line(std::chrono::seconds(30));
    EXPECT_EQ(ending(run.wait()), exited(0)) << run.err();
    std::istringstream fields(line);
    std::string pid;
    std::string parent;
    std::string pid_namespace;
    std::string init;
    fields >> pid >> parent >> pid_namespace >> init;
    EXPECT_NE(pid, "1") << "the command is the namespace's init, which the kernel spares most signals";
    EXPECT_EQ(parent, "1") << line;
    EXPECT_EQ(pid_namespace.rfind("pid:[", 0), 0U) << line;
    EXPECT_NE(pid_namespace, std::filesystem::read_symlink("/proc/self/ns/pid").string()) << line;
    EXPECT_EQ(init, "nsrun-init") << line;
}

// nsrun ends as its command ended, exit status or signal, and the kernel's
// SIGPIPE ends a command that writes to a pipe nobody reads, as it ends any
// process but an init (which would get EPIPE and say "Broken pipe").
TEST(nsrun, ends_as_its_command_ended) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    struct end_case {
        const char* name;
        std::vector<std::string> command;
        bool output_read;
        std::string ending;
    };
    const end_case cases[] = {
        {"an exit status", {"/bin/sh", "-c", "exit 7"}, true, exited(7)},
        {"a signal it sends itself", {"/bin/sh", "-c", "kill -USR1 $$"}, true, killed_by(SIGUSR1)},
        {"SIGPIPE, writing to a pipe nobody reads", {"/usr/bin/yes"}, false, killed_by(SIGPIPE)},
    };
    for (const end_case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> arguments = {"--no-restart-command", "--"};
        arguments.insert(arguments.end(), test.command.begin(), test.command.end());
        nsrun_process run(dir, arguments, test.output_read);
        EXPECT_EQ(ending(run.wait()), test.ending) << run.err();
        EXPECT_EQ(run.err(), "");
    }
}

// A signal sent to nsrun reaches the command; SIGKILL, which nsrun cannot
// pass on, ends the command and everything it started; and when the command
// ends, whatever it left running ends with it. The output pipe closes only
// when every process that holds it has ended.
TEST(nsrun, passes_signals_on_and_ends_its_namespace_with_it) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    struct signal_case {
        const char* name;
        std::string script;
        int signal;  // 0: none sent
        std::string ending;
    };
    // Each command ends by itself within 30 s, whatever a broken nsrun does.
    const std::string wait_a_while = "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done";
    const signal_case cases[] = {
        {"SIGTERM, which the command handles", "trap 'exit 3' TERM; echo ready; " + wait_a_while, SIGTERM,
         exited(3)},
        {"SIGUSR1, which ends the command", "echo ready; " + wait_a_while, SIGUSR1, killed_by(SIGUSR1)},
        {"SIGKILL, to nsrun alone", "sleep 30 & echo ready; wait", SIGKILL, killed_by(SIGKILL)},
        {"none, the command exits and leaves a child", "sleep 30 & echo ready", 0, exited(0)},
    };
    for (const signal_case& test : cases) {
        SCOPED_TRACE(test.name);
        nsrun_process run(dir, {"--no-restart-command", "--", "/bin/sh", "-c", test.script});
        ASSERT_EQ(run.read_line(std::chrono::seconds(30)), "ready\n") << run.err();
        if (test.signal != 0) {
            ASSERT_EQ(::kill(run.pid(), test.signal), 0);
        }
        EXPECT_TRUE(run.output_ends_within(std::chrono::seconds(10)))
            << "a process of the command's namespace outlived it";
        EXPECT_EQ(ending(run.wait(std::chrono::seconds(10))), test.ending) << run.err();
    }
}

// reboot(2) from inside nsrun ends its PID namespace, and nsrun says so;
// what the kernel refuses there stays refused. The test runs nsrun inside a
// PID namespace of its own besides, so that a namespace that nsrun failed
// to make would restart only the test's; and the caller of reboot(2) first
// checks that it is not in that one.
TEST(nsrun, turns_reboot_into_the_end_of_its_pid_namespace) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("python3");
    temp_dir dir;
    const std::string caller =
        "import ctypes, os, sys\n"
        "if os.readlink('/proc/self/ns/pid') == sys.argv[1]:\n"
        "    sys.exit(99)\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "libc.reboot(int(sys.argv[2], 0))\n"
        "print(os.strerror(ctypes.get_errno()))\n"
        "sys.exit(1)\n";
    write_file(dir / "call-reboot.py", caller);
    struct reboot_case {
        const char* name;
        const char* command;  // reboot(2)'s, from its manual page
        std::string ending;
        std::string out;
        std::string err;
    };
    const std::string ended = "nsrun: a process called reboot(2) to ";
    const std::string tail = "; the kernel ended its PID namespace\n";
    const reboot_case cases[] = {
        {"restart", "0x01234567", exited(129), "", ended + "restart" + tail},
        {"power off", "0x4321fedc", exited(130), "", ended + "halt or power off" + tail},
        {"halt", "0xcdef0123", exited(130), "", ended + "halt or power off" + tail},
        {"Ctrl-Alt-Del on, which a PID namespace refuses", "0x89abcdef", exited(1), "Invalid argument\n", ""},
    };
    for (const reboot_case& test : cases) {
        SCOPED_TRACE(test.name);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            // PID 1 of the test's own namespace: starts nsrun, writes its
            // wait status to the pipe.
            if (::unshare(CLONE_NEWPID) != 0) {
                ::_exit(126);
            }
            const pid_t init = ::fork();
            if (init == 0) {
                const std::string own = std::filesystem::read_symlink("/proc/self/ns/pid").string();
                nsrun_process run(dir, {"--no-restart-command", "--", "/usr/bin/python3",
                                        dir / "call-reboot.py", own, test.command});
                std::string out = run.read_line(std::chrono::seconds(30));
                const std::string line = std::to_string(run.wait()) + " " + out;
                ::_exit(::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())
                            ? 0
                            : 126);
            }
            int status = 0;
            ::waitpid(init, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        }
        ::close(report[1]);
        int status = 0;
        ::waitpid(holder, &status, 0);
        ASSERT_EQ(ending(status), exited(0)) << "the test's own PID namespace ended: reboot(2) reached it";
        char buffer[256] = {};
        const ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
        ::close(report[0]);
        ASSERT_GT(got, 0);
        const std::string reported(buffer, static_cast<std::size_t>(got));
        const std::size_t blank = reported.find(' ');
        ASSERT_NE(blank, std::string::npos) << reported;
        const std::string out = reported.substr(blank + 1);
        EXPECT_EQ(ending(std::stoi(reported.substr(0, blank))), test.ending);
        EXPECT_EQ(out, test.out);
        EXPECT_EQ(text_of_file(dir / "record.nsrun.err"), test.err);
    }
}

// --- the record directory ---------------------------------------------------

std::string path_in(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

// Links in the record directory, to files of the test's: nsrun's copy of
// the stand-in, and each record the stand-in writes (links the command
// plants after nsrun has cleared the directory), replace the link with a
// file of their own and leave its target as it was.
TEST(nsrun, writes_its_records_as_new_files_never_through_a_link) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const std::string record = dir / "record";
    std::filesystem::create_directory(record);
    const std::vector<std::string> names = {"standin", "args", "env", "fds", "sigign", "image"};
    const std::string kept = "a file of the test's; it must stay as it is\n";
    for (const std::string& name : names) {
        write_file(dir / ("victim-" + name), kept);
    }
    std::filesystem::create_symlink(dir / "victim-standin", record + "/standin");
    write_file(dir / "snapshot", std::string("the image at the restart\n"));
    std::string plant;
    for (const std::string& name : names) {
        if (name != "standin") {
            plant.append("ln -s ").append(dir / ("victim-" + name)).append(" ").append(path_in(record, name));
            plant.append("; ");
        }
    }
    const command_result run =
        run_command(dir, {"/usr/bin/env", "OSPICK_TEST_IMAGE=" + dir / "snapshot", OSPICK_NSRUN, "--standin",
                          record, "--", "/bin/sh", "-c", plant + "exec /sbin/shutdown -r now"});
    EXPECT_EQ(run.status, STANDIN_STATUS) << run.err;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text_of_file(dir / ("victim-" + name)), kept) << "written through the link";
        EXPECT_FALSE(std::filesystem::is_symlink(path_in(record, name)));
        EXPECT_TRUE(std::filesystem::is_regular_file(path_in(record, name)));
    }
    const std::string call("/sbin/shutdown\0-r\0now\0", 22);
    EXPECT_EQ(text_of_file(record + "/args"), call);
    EXPECT_EQ(text_of_file(record + "/image"), "the image at the restart\n");
    EXPECT_EQ(text_of_file(record + "/standin").rfind("#!/bin/sh\n", 0), 0U);
}

// --- every way to restart ---------------------------------------------------

// The restart programs, each with the arguments that would restart.
const std::vector<std::pair<std::string, std::vector<std::string>>> RESTART_PROGRAMS = {
    {"systemctl", {"reboot"}}, {"busybox", {"reboot"}}, {"reboot", {}},  {"halt", {}},
    {"poweroff", {}},          {"telinit", {"6"}},      {"init", {"6"}}, {"shutdown", {"-r", "now"}},
};
// Where PATH or an absolute path finds programs on the system.
const std::vector<std::string> SYSTEM_DIRS = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                              "/usr/bin",        "/sbin",          "/bin"};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Inside nsrun, every restart program that PATH or an absolute path reaches
// is the stand-in, or is not there: by name, in each directory of the
// system's and of the caller's PATH, and where links lead (a program that
// only a link reaches, a link in the caller's PATH); an ordinary program
// stays as it is. /run/systemd is empty, /run/initctl and the kernel's
// sysrq-trigger are /dev/full (character device 1:7), which takes no write.
//
// The test makes it safe first, in a mount namespace of its own: a
// recorder stands over every real restart program, confirmed by reading
// each way there, before nsrun starts; the test's own /run holds a systemd
// directory and an initctl pipe. Nothing may reach a recorder but the
// ordinary program. The expected rows follow from where the programs are:
// the directory /sbin leads to holds only the stand-in shutdown, every
// other program found is the stand-in, called by the path it was found at.
TEST(nsrun, covers_every_restart_program_that_a_path_reaches) {
    OSPICK_REQUIRE_ROOT();
    enter_private_mount_namespace();
    temp_dir dir;
    const std::string reached = dir / "reached";
    const std::string recorder = "#!/bin/sh\necho \"$0 $*\" >>" + reached + "\nexit 0\n";
    const auto plant = [&](const std::string& path) {
        write_file(path, recorder);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    };
    plant(dir / "recorder");
    std::set<std::string> real;
    for (const std::string& place : SYSTEM_DIRS) {
        for (const auto& [name, arguments] : RESTART_PROGRAMS) {
            if (std::filesystem::exists(path_in(place, name))) {
                real.insert(std::filesystem::canonical(path_in(place, name)).string());
            }
        }
    }
    std::vector<std::unique_ptr<mount_guard>> covers;
    for (const std::string& program : real) {
        ASSERT_EQ(::mount((dir / "recorder").c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0)
            << program << ": " << std::strerror(errno);
        covers.push_back(std::make_unique<mount_guard>(program));
    }
    // Programs of the test's: one in a system directory that the caller's
    // PATH leaves out, and in the caller's PATH a restart program, a link to
    // one outside PATH, and an ordinary program.
    if (std::filesystem::is_directory("/usr/local/sbin")) {
        std::filesystem::create_directory(dir / "local-sbin");
        ASSERT_EQ(::mount("ospick-local", "/usr/local/sbin", "tmpfs", 0, "size=64k,mode=0755"), 0);
        covers.push_back(std::make_unique<mount_guard>("/usr/local/sbin"));
        plant("/usr/local/sbin/halt");
    }
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory(bin);
    plant(bin + "/reboot");
    plant(dir / "elsewhere/real-busybox");
    std::filesystem::create_symlink(dir / "elsewhere/real-busybox", bin + "/busybox");
    plant(bin + "/ordinary");
    ASSERT_EQ(::mount("ospick-run", "/run", "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    covers.push_back(std::make_unique<mount_guard>("/run"));
    std::filesystem::create_directory("/run/systemd");
    write_file("/run/systemd/private", std::string("the test's\n"));
    ASSERT_EQ(::mkfifo("/run/initctl", 0600), 0);

    const std::vector<std::string> path = {bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    const std::string sbin = std::filesystem::canonical("/sbin").string();
    const auto blanked = [&](const std::string& place) {
        return std::filesystem::canonical(place).string() == sbin;
    };
    // Every way there, and what it must end at inside nsrun: "WAY | STATUS |
    // CALLED", CALLED being the stand-in's record or "-".
    std::vector<std::pair<std::vector<std::string>, std::string>> ways;
    const auto standin = [](const std::vector<std::string>& words) {
        return joined(words) + " | 42 | " + joined(words);
    };
    const auto nothing = [](const std::vector<std::string>& words) { return joined(words) + " | 127 | -"; };
    std::set<std::string> tried;
    for (const auto& [program, arguments] : RESTART_PROGRAMS) {
        // A name of its own: a lambda may not take a structured binding.
        const std::string& name = program;
        std::vector<std::string> words = {name};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const auto found = std::find_if(path.begin(), path.end(), [&](const std::string& place) {
            return std::filesystem::exists(path_in(place, name)) && (!blanked(place) || name == "shutdown");
        });
        std::vector<std::string> called = words;
        called.front() = found == path.end() ? "" : *found + "/" + name;
        ways.emplace_back(words,
                          found == path.end() ? nothing(words) : joined(words) + " | 42 | " + joined(called));
        std::vector<std::string> places = SYSTEM_DIRS;
        places.insert(places.end(), bin);
        for (const std::string& place : places) {
            if (!std::filesystem::exists(path_in(place, name))) {
                continue;
            }
            words.front() = path_in(place, name);
            tried.insert(words.front());
            ways.emplace_back(words, blanked(place) && name != "shutdown" ? nothing(words) : standin(words));
        }
    }
    for (const std::string& program : real) {
        if (!tried.contains(program) && std::filesystem::canonical(program).parent_path() != sbin) {
            ways.emplace_back(std::vector<std::string>{program}, standin({program}));
        }
    }
    ways.emplace_back(std::vector<std::string>{dir / "elsewhere/real-busybox"},
                      standin({dir / "elsewhere/real-busybox"}));
    ways.emplace_back(std::vector<std::string>{bin + "/ordinary"}, bin + "/ordinary | 0 | -");
    // Safe to start: each way leads to a recorder.
    for (const auto& [words, expected] : ways) {
        if (std::filesystem::exists(words.front())) {
            ASSERT_EQ(text_of_file(words.front()), recorder) << words.front() << " is not a recorder";
        }
    }
    for (const std::string& place : path) {
        for (const auto& [name, arguments] : RESTART_PROGRAMS) {
            if (std::filesystem::exists(path_in(place, name))) {
                ASSERT_EQ(text_of_file(path_in(place, name)), recorder) << place << "/" << name;
            }
        }
    }

    const std::string record = dir / "record";
    std::filesystem::create_directory(record);
    std::string script =
        "try() {\n"
        "    \"$@\" </dev/null >/dev/null 2>&1\n"
        "    status=$?\n"
        "    called=-\n"
        "    if [ -e " +
        record +
        "/args ]; then\n"
        "        called=$(tr '\\0' ' ' <" +
        record +
        "/args)\n"
        "        called=${called% }\n"
        "        rm " +
        record +
        "/args\n"
        "    fi\n"
        "    echo \"$* | $status | $called\"\n"
        "}\n";
    std::string expected;
    for (const auto& [words, line] : ways) {
        script += "try";
        for (const std::string& word : words) {
            script += " '" + word + "'";
        }
        script += "\n";
        expected += line + "\n";
    }
    script +=
        "echo \"/run/systemd: $(ls -A /run/systemd)\"\n"
        "echo \"/run/initctl: $(stat -L -c '%F %t:%T' /run/initctl)\"\n"
        "if [ -e /proc/sysrq-trigger ]; then\n"
        "    echo \"/proc/sysrq-trigger: $(stat -L -c '%F %t:%T' /proc/sysrq-trigger)\"\n"
        "fi\n";
    expected += "/run/systemd: \n/run/initctl: character special file 1:7\n";
    if (std::filesystem::exists("/proc/sysrq-trigger")) {
        expected += "/proc/sysrq-trigger: character special file 1:7\n";
    }
    write_file(dir / "try-them", script);
    std::string path_variable = "PATH=" + joined(path);
    std::replace(path_variable.begin(), path_variable.end(), ' ', ':');
    const command_result run = run_command(dir, {"/usr/bin/env", path_variable, OSPICK_NSRUN, "--standin",
                                                 record, "--", "/bin/sh", dir / "try-them"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(text_of_file(reached), bin + "/ordinary \n") << "a program of the test's was reached";
}

}  // namespace
}  // namespace ospick::e2e
