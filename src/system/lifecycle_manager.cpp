/*
 * Walks the run ids of one simulation's slots on one backend and clears what an earlier apply left
 * behind, so the new apply starts on free slots. Each slot is asked exists, then status, then
 * possibly remove, in slot order, and the first adapter error or collision stops the walk.
 */
#include "system/lifecycle_manager.hpp"

#include <fmt/format.h>

#include "system/lifecycle_naming.hpp"

namespace tarnwell::system {

std::expected<void, LifecycleError> pre_run_cleanup(BackendAdapter& adapter,
                                                    std::string_view simulation_name,
                                                    std::string_view backend_id,
                                                    uint32_t slot_count, bool force,
                                                    const TextWriter& err) {
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    const std::string run_id = format_run_id(simulation_name, backend_id, slot);
    // A missing resource is skipped before status is asked, so an adapter never has to report a
    // state for a name it has never seen.
    auto exists = adapter.exists(run_id);
    if (!exists)
      return std::unexpected(exists.error());
    if (!*exists)
      continue;
    auto state = adapter.status(run_id);
    if (!state)
      return std::unexpected(state.error());
    switch (*state) {
      case RunState::EMPTY:
      case RunState::REMOVED:
        continue;
      case RunState::CREATED:
      case RunState::STOPPED: {
        err(fmt::format(
            "INFO: Cleaning up previous simulation artifact\n  run_id: {}\n  state: {}\n  "
            "Removing... \n",
            run_id, run_state_text(*state)));
        if (auto removed = adapter.remove(run_id); !removed)
          return std::unexpected(removed.error());
        err("done.\n");
        continue;
      }
      // RUNNING and UNKNOWN leave the switch and reach the force check below; every other state
      // continues the loop from inside the switch.
      case RunState::RUNNING:
      case RunState::UNKNOWN:
        break;
    }
    if (!force)
      return std::unexpected(LifecycleError::collision(run_id, *state));
    err(fmt::format("WARNING: Forcing removal of {} resource: {}\n", run_state_text(*state),
                    run_id));
    if (auto removed = adapter.remove(run_id); !removed)
      return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace tarnwell::system
