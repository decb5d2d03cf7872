// tools/nsrun, the one way these tests start the tool: it runs its command
// in a mount namespace of its own, where /sbin/shutdown is absent or a
// stand-in, and no argument can talk it out of that.
#include <algorithm>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

struct command_result {
    int status = -1;
    std::string out;
};

// Runs `command` with its output in a file of `dir`.
command_result run_command(const temp_dir& dir, std::vector<std::string> command) {
    const std::string out_file = dir / "record.command.out";
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](std::string& part) { return part.data(); });
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.path().c_str()) != 0) {
            ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bytes out = read_file(out_file);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            std::string(out.begin(), out.end())};
}

std::string own_mount_namespace() {
    return std::filesystem::read_symlink("/proc/self/ns/mnt").string();
}

TEST(nsrun, runs_the_command_in_a_namespace_of_its_own) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const command_result run =
        run_command(dir, {OSPICK_NSRUN, "--no-restart-command", "--", "sh", "-c",
                          "readlink /proc/self/ns/mnt; if [ -e /sbin/shutdown ]; then echo present; fi"});
    EXPECT_EQ(run.status, 0) << run.out;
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
        EXPECT_EQ(run.status, 125) << run.out;
        EXPECT_NE(run.out.find("nsrun: "), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran";
    }
}

}  // namespace
}  // namespace ospick::e2e
