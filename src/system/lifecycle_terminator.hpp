#pragma once

// Termination handling during an apply. The first SIGINT, SIGTERM or SIGHUP only sets a flag that
// the apply reads once its commands have returned; any later one ends the process at once with
// 128 + the signal number, running no cleanup. The run ids of the apply in progress are kept in a
// process-wide list.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarnwell::system {

// Adds a run id unless it is already listed. Main thread only; takes the list's mutex.
void terminator_register(const std::string& run_id);
// Removes every entry equal to `run_id`.
void terminator_deregister(const std::string& run_id);
// A copy of the list, in registration order.
std::vector<std::string> terminator_run_ids();

// Process groups the apply started (runners, attached podman clients). A later signal, which ends
// the process at once, is first passed on to each of them, so no runner outlives the apply
// unsignalled. Up to 64 groups are kept; further ones are not watched.
void terminator_watch_group(uint32_t process_group) noexcept;
void terminator_unwatch_group(uint32_t process_group) noexcept;

// The handler itself: async-signal-safe (one lock-free flag, `_exit`), allocates and locks
// nothing.
void terminator_signal_handler(int signal_number) noexcept;

// The number of the first signal, 0 before any.
int terminator_first_signal() noexcept;

// Installs the handler for SIGINT, SIGTERM and SIGHUP (interrupted system calls are restarted).
// The error is the system's text.
std::expected<void, std::string> install_terminator();

}  // namespace tarnwell::system
