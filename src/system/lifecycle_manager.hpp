#pragma once

// The cleanup that runs before every apply, so leftovers of an earlier run of the same stage do
// not collide with the new one and a running simulation is not trampled.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "system/lifecycle_types.hpp"

namespace tarnwell::system {

// Receives text as it is produced (not split into lines).
using TextWriter = std::function<void(std::string_view)>;

// For every slot of the simulation in order: leftovers (CREATED, STOPPED) are removed with an INFO
// block on `err`; free slots (EMPTY, REMOVED) are skipped; an active one (RUNNING, UNKNOWN) is a
// collision error that ends the cleanup, unless `force`, which removes it with a WARNING. Slots
// before a collision stay cleaned. Any adapter error ends the cleanup and is returned.
std::expected<void, LifecycleError> pre_run_cleanup(BackendAdapter& adapter,
                                                    std::string_view simulation_name,
                                                    std::string_view backend_id,
                                                    uint32_t slot_count, bool force,
                                                    const TextWriter& err);

}  // namespace tarnwell::system
