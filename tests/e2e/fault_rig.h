// The fault rig (tests/support/faultfs.py) in the end-to-end tests, and a
// program's mapping of a device or file, which the kernel keeps in the page
// cache however it is asked to drop it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

#include "e2e/harness.h"

namespace ospick::e2e {

// Serves dir/backing.img as dir/mnt/disk with no cache in between, fails on
// command, and journals every request it gets. Lives in the private mount
// namespace; the server dies with this process (PR_SET_PDEATHSIG) should
// the test die first.
class fault_rig {
public:
    fault_rig(const temp_dir& dir, const bytes& image);
    // A sparse backing image of `size` bytes, for a file system to be made on.
    fault_rig(const temp_dir& dir, std::size_t size);
    ~fault_rig();
    fault_rig(const fault_rig&) = delete;
    fault_rig& operator=(const fault_rig&) = delete;

    bool mounted() const;
    std::string disk_path() const {
        return mountpoint_ + "/disk";
    }
    void set_mode(const std::string& mode) const;
    // Ends a stall: while a read stalls, the rig takes no other request, so
    // the control file cannot.
    void end_stall() const;
    bytes backing() const {
        return read_file(backing_);
    }
    const std::string& backing_path() const {
        return backing_;
    }
    // The requests that reached the rig, one per line, oldest first.
    std::vector<std::string> journal() const;
    std::string log_text() const;

private:
    fault_rig(const temp_dir& dir, const bytes* image, std::size_t size);

    std::string mountpoint_;
    std::string backing_;
    std::string journal_;
    std::string log_;
    mount_guard unmount_;
    pid_t server_ = -1;
};

// The first bytes of a device or file mapped shared and read, as another
// program may hold them: the kernel keeps mapped pages when asked to drop
// them, so only a read that gets past the page cache meets what lies below.
class mapped_start {
public:
    static constexpr std::size_t SIZE = std::size_t{32} * 1024;
    explicit mapped_start(const std::string& path);
    ~mapped_start();
    mapped_start(const mapped_start&) = delete;
    mapped_start& operator=(const mapped_start&) = delete;
    bool mapped() const {
        return pages_ != nullptr;
    }
    // What the mapping shows of the first `length` bytes now.
    bytes now(std::size_t length = SIZE) const;

private:
    int fd_ = -1;
    const std::uint8_t* pages_ = nullptr;
};

}  // namespace ospick::e2e
