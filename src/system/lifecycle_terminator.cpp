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

void terminator_signal_handler(int signal_number) noexcept {
  if (g_interrupted.exchange(true)) {
    ::_exit(128 + signal_number);
  }
  g_first_signal.store(signal_number);
}

bool terminator_interrupted() noexcept {
  return g_interrupted.load();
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
