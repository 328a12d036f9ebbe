#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner_impl/cpu_service.hpp"
#include "runner_impl/perf_tool.hpp"
#include "runner_impl/runner_definition.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// The host facts a run consults. `run_engine` passes the real ones; tests substitute their own.
struct EngineServices {
  PerfProbe& perf;
  const Clock& clock;
  const SystemProbe& system;
  CpuReader all_cpus;
  CpuReader isolated_cpus;
  // True when this process runs inside a container.
  std::function<bool()> in_container;
  // The host's online CPUs, against which LOAD_CPUS / MEASUREMENT_CPUS are checked; empty: no
  // check.
  OnlineCpuReader online_cpus;
};

// True when /proc/1/cgroup names a container runtime, or /.dockerenv or /run/.containerenv exists.
bool detect_container();

// One run of one runner, from configuration to report. `args` is the runner command line's list
// (a first word naming the runner, then the runner's own arguments); `env` is the process
// snapshot. Returns the exit status: the tool's code, a spike code, or 0/1/2 for the engine's own
// outcomes.
int32_t run_engine(const RunnerDefinition& definition, const RunnerHooks& hooks,
                   const std::vector<std::string>& args, const shared::EnvMap& env);

// As run_engine with the host facts injected.
int32_t run_engine_explicit(const RunnerDefinition& definition, const RunnerHooks& hooks,
                            const std::vector<std::string>& args, const shared::EnvMap& env,
                            EngineServices& services);

}  // namespace tarnwell::runner_impl
