#pragma once

// Pods that run side by side (`apply --concurrent`): every prepared pod starts at once, the apply
// waits for all of them, and a first termination signal is passed on to every one still running.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/lifecycle_adapters.hpp"
#include "system/lifecycle_types.hpp"

namespace tarnwell::system {

// One slot of a side-by-side run: its run id and what preparing it gave (0 = ready to start, any
// other status = the slot failed before it started and is not started).
struct SideBySideSlot {
  std::string run_id;
  int32_t prepared_status = 0;
};

struct SideBySideHooks {
  std::function<int()> first_signal;  // 0 while no termination signal has arrived
  Sleeper sleeper;
  uint64_t poll_ms = 200;
  // Told of each started workload's process group, and again once it has ended (may be empty).
  std::function<void(uint32_t)> watch_group;
  std::function<void(uint32_t)> unwatch_group;
  // Told of every slot's status once all have ended (a slot not started: its prepared status;
  // may be empty).
  std::function<void(const std::string&, int32_t)> ended;
};

// Starts every ready slot with `start_nowait`, in slot order, then polls them all until each has
// ended, forwarding the first termination signal once to those still running. The result is the
// first non-zero status in slot order (failed preparations included), or 0. A slot that cannot be
// started stops the starting: the ones already running get SIGTERM and are waited for, then the
// error is returned. Every started workload is reaped before this returns.
std::expected<int32_t, LifecycleError> run_side_by_side(ConcurrentStart& starter,
                                                        const std::vector<SideBySideSlot>& slots,
                                                        const SideBySideHooks& hooks);

}  // namespace tarnwell::system
