#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl::standard_runners::stress_ng {

// The stress-ng runner's data: names, tool, sequence, defaults, install guidance.
RunnerDefinition definition();

// build_command, validate_env = validate_test_type, validate_cpus = validate_load_cpus.
RunnerHooks hooks();

// The stress-ng argument list on the load CPUs; TEST_TYPE=cyclic instead runs one cyclic stressor
// (SCHED_FIFO, 1 ms period, 1 us buckets) on the first measurement CPU.
std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus);

// Accepts TEST_TYPE ("cpu" when unset) when it is one of the valid test types or "cyclic"
// (case-sensitive).
std::expected<void, shared::RunnerError> validate_test_type(const shared::EnvMap& env);

// Refuses an empty load set while measurement CPUs are set (MEASUREMENT_CPUS or the partition):
// without --taskset, a worker count of 0 makes stress-ng start one unpinned worker per CPU, which
// would load the measurement CPUs too. TEST_TYPE=cyclic needs no load CPUs.
std::expected<void, shared::RunnerError> validate_load_cpus(
    const shared::EnvMap& env, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus);

}  // namespace tarnwell::runner_impl::standard_runners::stress_ng
