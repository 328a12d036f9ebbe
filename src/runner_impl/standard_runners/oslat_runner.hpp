#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl::standard_runners::oslat {

// The oslat runner's data: names, tool, trace-threshold spike text, defaults, the staging of the
// JSON results into the data directory.
RunnerDefinition definition();

// build_command and validate_env = validate_settings.
RunnerHooks hooks();

// oslat busy-looping on the measurement CPUs (every online CPU when there are none), always quiet
// (-q) with the JSON results, -b BUCKETS, -f PRIORITY and -T THRESHOLD when set.
std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus);

// BUCKETS must be a whole number in oslat's range 4..1024, PRIORITY empty or 1..99, THRESHOLD
// empty or a whole number.
std::expected<void, shared::RunnerError> validate_settings(const shared::EnvMap& env);

}  // namespace tarnwell::runner_impl::standard_runners::oslat
