#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// True when the host's /proc/1/cgroup names a container runtime, or /.dockerenv or
// /run/.containerenv exists there.
bool detect_container(shared::Host& host);

// One run of one runner, from configuration to report. `args` is the runner command line's list
// (a first word naming the runner, then the runner's own arguments); `env` is the process
// snapshot. Returns the exit status: the tool's code, a spike code, or 0/1/2 for the engine's own
// outcomes.
// Everything it starts, reads of the machine, prints and waits for goes through `host`.
int32_t run_engine(const RunnerDefinition& definition, const RunnerHooks& hooks,
                   const std::vector<std::string>& args, const shared::EnvMap& env,
                   shared::Host& host = shared::real_host());

}  // namespace tarnwell::runner_impl
