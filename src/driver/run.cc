#include <algorithm>
#include <array>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "disk/disk.h"
#include "driver/driver.h"

namespace ospick {
namespace {

// Static storage, so it is zero when the process starts, and run() is the
// process's one run: it is as zero-filled as the request text needs without
// a clear. Clearing 32 KiB again would cost more than the rest of the run.
std::array<std::uint8_t, TRACK_BUFFER_SIZE> track_buffer;
// Static, so that standard output never asks for heap memory.
std::array<char, BUFSIZ> output_buffer;
// Under --no-restart only: the sectors as read, and room to plan the way
// back to them, after the run's own update.
std::array<std::uint8_t, std::size_t{TRACK_SECTORS} * SECTOR_SIZE> sectors_read;
std::array<std::uint8_t, std::size_t{TRACK_SECTORS} * SECTOR_SIZE> way_back_scratch;
// The lines after a message that has them: the unknown option, the way back.
std::array<char, REPLACED_TEXT_SIZE> following_text;

static_assert(std::size_t{TRACK_SECTORS} * SECTOR_SIZE <= TRACK_BUFFER_SIZE);

// A descriptor that is not open would be handed out by the next open, and
// the device must never become standard output.
bool fill_standard_descriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD fails for a descriptor that is not open, and for nothing else.
        if (::fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        // Each open with flags of its own: flags known only at run time
        // would take the checked open (__open_2), one more function for the
        // loader to bind at every start.
        const int opened = fd == STDIN_FILENO ? ::open("/dev/null", O_RDONLY) : ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            return false;
        }
    }
    return true;
}

// Prints the outcome's message and text; yields its exit status.
// `unknown_option`: the option that ended the run, named after the message.
int report(outcome what, const char* unknown_option = nullptr) noexcept {
    const outcome_report row = report_of(what);
    // Standard output is the only channel: a failed write has nowhere to go,
    // and changes neither the status nor the next step.
    if (row.message != nullptr) {
        static_cast<void>(std::fputs(row.message, stdout));
    }
    if (unknown_option != nullptr) {
        line_buffer line{following_text, 0};
        append_unknown_option(line, unknown_option);
        static_cast<void>(std::fputs(following_text.data(), stdout));
    }
    if (row.text != nullptr) {
        static_cast<void>(std::fputs(row.text, stdout));
    }
    return row.exit_status;
}

// A run that ends with the device open: the message, then the close.
int report_then_close(outcome what, int fd) noexcept {
    const int status = report(what);
    close_drive(fd);
    return status;
}

// The disposition of SIGPIPE that the caller gave us, for the restart
// command. Ours is to ignore it: a reader that went away must not kill the
// run between the write and the restart, nor turn a status into 141.
struct sigaction inherited_sigpipe {};

bool ignore_sigpipe() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return ::sigaction(SIGPIPE, &ignore, &inherited_sigpipe) == 0;
}

// Returns only when the restart command could not be started.
void restart_system() noexcept {
    // What is still buffered would be lost with this process image.
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(::sigaction(SIGPIPE, &inherited_sigpipe, nullptr));
    ::execlp(RESTART_COMMAND, RESTART_COMMAND, RESTART_ARGUMENTS[0], RESTART_ARGUMENTS[1],
             static_cast<char*>(nullptr));
    static_cast<void>(ignore_sigpipe());
}

}  // namespace

int run(int argc, char** argv) noexcept {
    // Nothing is written or buffered yet, so there is nothing to lose.
    if (!fill_standard_descriptors()) {
        return 2;
    }
    // Cannot fail for SIGPIPE and a disposition.
    static_cast<void>(ignore_sigpipe());
    // Cannot fail for a valid mode and a buffer of its own.
    static_cast<void>(std::setvbuf(stdout, output_buffer.data(),
                                   ::isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, output_buffer.size()));
    static_cast<void>(std::fputs("\n", stdout));
    const command_plan command = plan_command(
        std::span<char*>(argv + 1, argc > 1 ? static_cast<std::size_t>(argc - 1) : 0), track_buffer);
    if (command.line.verdict != command_verdict::request) {
        return report(outcome_of(command.line.verdict), command.line.unknown_option);
    }

    const int fd = open_bios_drive(FIRST_HARD_DISK);
    if (fd < 0) {
        return report(outcome::open_failed);
    }
    const std::span<std::uint8_t> data =
        std::span(track_buffer).first(std::size_t{TRACK_SECTORS} * SECTOR_SIZE);
    if (!read_sectors(0, data, TRACK_SECTORS, fd)) {
        return report_then_close(outcome::read_failed, fd);
    }
    if (command.line.no_restart) {
        copy_sectors(data, sectors_read);
    }
    embrl_location where;
    const walk_outcome walk = find_embrl_entry(data, where);
    const update_plan update = plan_update(data, walk, where, command);
    if (!may_write(update.next)) {
        return report_then_close(update.next, fd);
    }
    if (!write_sectors(0, data, update.write_back_sectors, fd)) {
        return report_then_close(outcome::write_failed, fd);
    }
    close_drive(fd);
    if (update.next == outcome::stored) {
        const int status = report(outcome::stored);
        line_buffer text{following_text, 0};
        append_replaced(text, sectors_read, data, way_back_scratch);
        static_cast<void>(std::fputs(following_text.data(), stdout));
        return status;
    }
    restart_system();
    return report(outcome::reboot_failed);
}

}  // namespace ospick
