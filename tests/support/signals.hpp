#pragma once

// Test-only handshakes for tests that send signals in an order that matters.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace tarnwell::testing {

// The signals pending for process `pid` as a whole (ShdPnd in /proc/PID/status: bit n-1 is signal
// n); nullopt when the process is gone.
inline std::optional<std::uint64_t> shared_pending_signals(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:"))
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

// Waits until process `pid` has taken signal `sig` sent to it with kill(): it is no longer
// pending, so its handler ran (or is running). Two signals sent before that can merge into one;
// sending the second after this returns makes both count. False when `limit` passes first (the
// signal is blocked, say); true when the process is gone.
inline bool wait_signal_taken(pid_t pid, int sig,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto pending = shared_pending_signals(pid);
    if (!pending || (*pending & (std::uint64_t{1} << (sig - 1))) == 0)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarnwell::testing
