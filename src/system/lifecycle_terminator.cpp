/*
 * Keeps the process-wide state of termination handling. The main thread uses a mutex-guarded list
 * of run ids, and the signal handler reads lock-free atomics: an interrupted flag, the first
 * signal number and a fixed table of process groups. The handler records the first signal; on any
 * later one it signals every watched group and exits. The handler sees signals only after
 * install_terminator has run.
 */
#include "system/lifecycle_terminator.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "shared/fs.hpp"

namespace tarnwell::system {

namespace {

// Only lock-free atomics may be touched from the handler.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Watched process groups; 0 marks a free slot. Read by the handler, so plain lock-free atomics.
constexpr std::size_t k_watched_groups = 64;
std::atomic<uint32_t> g_groups[k_watched_groups];
static_assert(std::atomic<uint32_t>::is_always_lock_free);

std::mutex g_run_ids_mutex;
// Function-local so nothing is built at static initialisation.
std::vector<std::string>& run_ids() {
  static std::vector<std::string> ids;
  return ids;
}

}  // namespace

void terminator_register(const std::string& run_id) {
  std::lock_guard lock(g_run_ids_mutex);
  auto& ids = run_ids();
  if (std::find(ids.begin(), ids.end(), run_id) == ids.end())
    ids.push_back(run_id);
}

void terminator_deregister(const std::string& run_id) {
  std::lock_guard lock(g_run_ids_mutex);
  std::erase(run_ids(), run_id);
}

std::vector<std::string> terminator_run_ids() {
  std::lock_guard lock(g_run_ids_mutex);
  return run_ids();
}

void terminator_watch_group(uint32_t process_group) noexcept {
  if (process_group == 0)
    return;
  // Claims the first free slot by swapping 0 for the group; when all 64 slots are taken the group
  // is dropped without notice. Watching the same group twice stores it in two slots.
  for (auto& slot : g_groups) {
    uint32_t free = 0;
    if (slot.compare_exchange_strong(free, process_group))
      return;
  }
}

void terminator_unwatch_group(uint32_t process_group) noexcept {
  if (process_group == 0)
    return;
  // Clears every slot that holds the group, not only the first, so a group watched twice ends up
  // fully unwatched.
  for (auto& slot : g_groups) {
    uint32_t expected = process_group;
    slot.compare_exchange_strong(expected, 0);
  }
}

void terminator_signal_handler(int signal_number) noexcept {
  // exchange returns the previous flag, so only the second and later signals take this branch; the
  // first falls through and only records its number.
  if (g_interrupted.exchange(true)) {
    // Every nonzero slot's group gets the signal (a negative pid addresses a whole group). The
    // process then exits with 128 plus the signal number, e.g. 143 for signal 15.
    for (const auto& slot : g_groups)
      if (const uint32_t group = slot.load(); group != 0)
        ::kill(-static_cast<pid_t>(group), signal_number);
    ::_exit(128 + signal_number);
  }
  g_first_signal.store(signal_number);
}

int terminator_first_signal() noexcept {
  return g_first_signal.load();
}

std::expected<void, std::string> install_terminator() {
  struct sigaction action {};
  action.sa_handler = terminator_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0)
      return std::unexpected(shared::errno_text(errno));
  }
  return {};
}

}  // namespace tarnwell::system
