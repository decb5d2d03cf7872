// tools/nsrun, the one way these tests start the tool: it runs its command
// in a mount namespace of its own, where /sbin/shutdown is absent or a
// stand-in, and no argument can talk it out of that.
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace ospick::e2e
