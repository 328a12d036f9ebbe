#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl::standard_runners::cyclictest {

// The cyclictest runner's data: names, tool, break-trace spike text, defaults, the staging of
// the JSON and histogram files into the data directory.
RunnerDefinition definition();

// build_command and validate_env = validate_settings.
RunnerHooks hooks();

// cyclictest measuring on the measurement CPUs (every CPU when there are none), always with
// the histogram (--histfile) and the JSON results, distance 0, and -b THRESHOLD when set.
std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus);

// INTERVAL, PRIORITY, BUCKETS and THRESHOLD must be whole numbers (THRESHOLD may be empty),
// POLICY one of cyclictest's policies.
std::expected<void, shared::RunnerError> validate_settings(const shared::EnvMap& env);

}  // namespace tarnwell::runner_impl::standard_runners::cyclictest
