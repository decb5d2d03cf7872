/*
 * Runs the fault rig's server as a child process, waits for its mount to appear and takes both
 * down again; it also keeps a shared mapping of a device's first bytes. The namespace, mountpoint
 * and backing image are ready before the fork, as the server needs them at its start. Afterwards
 * tests steer the server through a control file in the mount and a signal, and read its journal
 * and log.
 */
#include "e2e/fault_rig.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ospick::e2e {

fault_rig::fault_rig(const temp_dir& dir, const bytes& image) : fault_rig(dir, &image, 0) {
}

fault_rig::fault_rig(const temp_dir& dir, std::size_t size) : fault_rig(dir, nullptr, size) {
}

// A null `image` selects the sparse form, and only then does `size` count. A server that stops
// early or mounts too late is reported as a test failure, but the constructor still returns, so
// callers must check mounted().
fault_rig::fault_rig(const temp_dir& dir, const bytes* image, std::size_t size)
    : mountpoint_(dir / "mnt"), backing_(dir / "backing.img"), journal_(dir / "journal"),
      log_(dir / "faultfs.log"), unmount_(mountpoint_) {
    // Comes before the fork, so that the child shares the namespace and its mount is visible here.
    enter_private_mount_namespace();
    std::filesystem::create_directory(mountpoint_);
    if (image != nullptr) {
        write_file(backing_, *image);
    } else {
        // resize_file needs an existing file; growing the empty one reads as zeros.
        write_file(backing_, bytes());
        std::filesystem::resize_file(backing_, size);
    }
    // Taken before the fork: if the parent dies before the child's prctl, no death signal comes,
    // and the child notices by comparing getppid() with this.
    const pid_t parent = ::getpid();
    server_ = ::fork();
    if (server_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::getppid() != parent || log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) {
            ::_exit(127);
        }
        ::execl("/usr/bin/python3", "python3", "-I", "-B", OSPICK_FAULTFS, backing_.c_str(),
                mountpoint_.c_str(), journal_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!is_mount_point(mountpoint_)) {
        int status = 0;
        if (::waitpid(server_, &status, WNOHANG) == server_) {
            // The child is already reaped, so the destructor must neither signal nor wait for this
            // process id.
            server_ = -1;
            ADD_FAILURE() << "the fault rig stopped before it mounted:\n" << log_text();
            return;
        }
        // server_ keeps its value here, so the destructor still ends the late server.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the fault rig did not mount in time:\n" << log_text();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

fault_rig::~fault_rig() {
    if (server_ < 0) {
        return;
    }
    if (is_mount_point(mountpoint_)) {
        ::umount2(mountpoint_.c_str(), MNT_DETACH);
    }
    ::kill(server_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the server still runs; after 5 seconds SIGKILL replaces the polite request, and a
    // blocking wait reaps it.
    while (::waitpid(server_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool fault_rig::mounted() const {
    return server_ >= 0 && is_mount_point(mountpoint_);
}

void fault_rig::set_mode(const std::string& mode) const {
    write_file(mountpoint_ + "/control", mode + "\n");
}

void fault_rig::end_stall() const {
    if (server_ >= 0) {
        ::kill(server_, SIGUSR1);
    }
}

std::vector<std::string> fault_rig::journal() const {
    return lines_of(text_of_file(journal_));
}

std::string fault_rig::log_text() const {
    return text_of_file(log_);
}

mapped_start::mapped_start(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open is turned into MAP_FAILED, so one branch reports either failure with its
    // errno.
    void* at = fd_ < 0 ? MAP_FAILED : ::mmap(nullptr, SIZE, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path << ": " << std::strerror(errno);
        return;
    }
    pages_ = static_cast<const std::uint8_t*>(at);
    static_cast<void>(now());  // every page faulted in, so mapped
}

mapped_start::~mapped_start() {
    // Mapping and descriptor are released separately, since the open may succeed and the mapping
    // fail.
    if (pages_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(pages_), SIZE);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Copies the bytes as they are at this call, or returns none without a mapping. `length` must not
// exceed SIZE.
bytes mapped_start::now(std::size_t length) const {
    return pages_ == nullptr ? bytes() : bytes(pages_, pages_ + length);
}

}  // namespace ospick::e2e
