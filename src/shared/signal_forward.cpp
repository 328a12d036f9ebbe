#include "shared/signal_forward.hpp"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarnwell::shared {

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int k_signal_count = sizeof k_signals / sizeof k_signals[0];

// Process-wide because a signal handler can reach nothing else. Lock-free atomics only.
std::atomic<pid_t> g_group{0};
std::atomic<int> g_first{0};
std::atomic<int> g_count{0};
// The group the first signal was last passed on to: each new group gets it once.
std::atomic<pid_t> g_sent_to{0};
struct sigaction g_previous[k_signal_count];
bool g_installed[k_signal_count];

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Passes on what has arrived so far to `group`: the first signal once per group, SIGKILL after a
// second.
void pass_on(pid_t group) {
  const int count = g_count.load();
  if (group <= 0 || count == 0)
    return;
  if (g_sent_to.exchange(group) != group)
    ::kill(-group, g_first.load());
  if (count > 1)
    ::kill(-group, SIGKILL);
}

extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  int expected = 0;
  g_first.compare_exchange_strong(expected, sig);
  g_count.fetch_add(1);
  pass_on(g_group.load());
  errno = saved_errno;
}

}  // namespace

SignalForwarder::SignalForwarder() {
  g_group.store(0);
  g_first.store(0);
  g_count.store(0);
  g_sent_to.store(0);
  for (int i = 0; i < k_signal_count; ++i) {
    g_installed[i] = false;
    struct sigaction current {};
    if (::sigaction(k_signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : k_signals)
      sigaddset(&action.sa_mask, s);  // one handler at a time keeps the count exact
    action.sa_flags = SA_RESTART;
    if (::sigaction(k_signals[i], &action, &g_previous[i]) == 0)
      g_installed[i] = true;
  }
}

SignalForwarder::~SignalForwarder() {
  g_group.store(0);
  for (int i = 0; i < k_signal_count; ++i) {
    if (g_installed[i])
      ::sigaction(k_signals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

void SignalForwarder::forward_to(pid_t pgid) {
  g_group.store(pgid);
  pass_on(pgid);
}

void SignalForwarder::stop_forwarding() {
  g_group.store(0);
}

void SignalForwarder::signal_group(int sig) const {
  signal_active_group(sig);
}

void SignalForwarder::signal_active_group(int sig) {
  const pid_t group = g_group.load();
  if (group > 0)
    ::kill(-group, sig);
}

int SignalForwarder::first_signal() const {
  return g_first.load();
}

bool SignalForwarder::escalated() const {
  return g_count.load() > 1;
}

sigset_t SignalForwarder::handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_signals)
    sigaddset(&set, s);
  return set;
}

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig))
    return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

}  // namespace tarnwell::shared
