#include "system/system_apply_concurrent.hpp"

#include <signal.h>

namespace tarnwell::system {

namespace {

// A slot's course: not started (prepared_status says why, or it was never reached), running, or
// ended with a status.
struct SlotRun {
  bool started = false;
  std::optional<int32_t> exit_status;
};

bool any_running(const std::vector<SlotRun>& runs) {
  for (const auto& r : runs)
    if (r.started && !r.exit_status)
      return true;
  return false;
}

// Waits until every started slot has ended. The first termination signal (seen through `hooks`)
// or `forced_signal` is sent once to the slots still running. The first polling failure is kept
// and returned after the others have ended.
std::optional<LifecycleError> wait_all(ConcurrentStart& starter,
                                       const std::vector<SideBySideSlot>& slots,
                                       std::vector<SlotRun>& runs, const SideBySideHooks& hooks,
                                       int forced_signal) {
  std::optional<LifecycleError> failure;
  bool forwarded = false;
  while (any_running(runs)) {
    const int signal_number = forced_signal != 0 ? forced_signal : hooks.first_signal();
    if (signal_number != 0 && !forwarded) {
      forwarded = true;
      for (std::size_t i = 0; i < slots.size(); ++i)
        if (runs[i].started && !runs[i].exit_status)
          (void)starter.forward_signal(slots[i].run_id, signal_number);
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!runs[i].started || runs[i].exit_status)
        continue;
      const std::optional<uint32_t> group = starter.process_group(slots[i].run_id);
      auto polled = starter.poll_exit(slots[i].run_id);
      if (!polled) {
        // Nothing more can be learnt about this one; the last resort is to wait for it.
        if (!failure)
          failure = polled.error();
        auto waited = starter.wait_exit(slots[i].run_id);
        runs[i].exit_status = waited ? *waited : 1;
      } else {
        runs[i].exit_status = *polled;
      }
      if (runs[i].exit_status && group && hooks.unwatch_group)
        hooks.unwatch_group(*group);
    }
    if (any_running(runs))
      hooks.sleeper(hooks.poll_ms);
  }
  return failure;
}

}  // namespace

std::expected<int32_t, LifecycleError> run_side_by_side(ConcurrentStart& starter,
                                                        const std::vector<SideBySideSlot>& slots,
                                                        const SideBySideHooks& hooks) {
  std::vector<SlotRun> runs(slots.size());
  std::optional<LifecycleError> start_failure;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].prepared_status != 0)
      continue;
    auto started = starter.start_nowait(slots[i].run_id);
    if (!started) {
      start_failure = started.error();
      break;
    }
    runs[i].started = true;
    if (auto group = starter.process_group(slots[i].run_id); group && hooks.watch_group)
      hooks.watch_group(*group);
  }
  auto wait_failure = wait_all(starter, slots, runs, hooks, start_failure ? SIGTERM : 0);
  if (start_failure)
    return std::unexpected(*start_failure);
  if (wait_failure)
    return std::unexpected(*wait_failure);
  int32_t first = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const int32_t status =
        runs[i].started ? runs[i].exit_status.value_or(0) : slots[i].prepared_status;
    if (hooks.ended)
      hooks.ended(slots[i].run_id, status);
    if (first == 0)
      first = status;
  }
  return first;
}

}  // namespace tarnwell::system
