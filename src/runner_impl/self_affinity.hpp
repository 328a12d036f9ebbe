#pragma once

// The runner keeps its own threads (the echo threads, the residency sampler, the thread that
// waits for the tool) off the measurement CPUs. The tool is spawned first, so it and everything it
// starts keep the whole allowed set; then every thread of the runner moves to the allowed CPUs
// that are not measurement CPUs, and threads made afterwards inherit that. Nothing moves when no
// allowed CPU is left outside the measurement CPUs. RUNNER_SELF_AFFINITY=n turns it off.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shared/cpu.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// The process's threads and their CPU affinity, so the decision runs on fakes in tests.
struct ThreadAffinityOs {
  // The CPUs this process may run on (its calling thread's affinity).
  std::function<std::expected<shared::CpuSet, std::string>()> allowed;
  // The thread ids of this process.
  std::function<std::vector<pid_t>()> threads;
  // Sets one thread's affinity; the error is the system's text. A thread that has ended is not
  // an error.
  std::function<std::expected<void, std::string>(pid_t, const shared::CpuSet&)> set;
};

// sched_getaffinity, /proc/self/task, sched_setaffinity.
ThreadAffinityOs real_thread_affinity_os();

// Moves every thread of the process to its allowed CPUs minus `measurement` and returns the lines
// to log: an INFO naming where the runner went, or a WARNING for a thread that could not move.
// Nothing (no lines) when the allowed CPUs and the measurement CPUs do not meet, or when every
// allowed CPU is a measurement CPU (nowhere else to go).
std::vector<std::string> keep_runner_off_measurement_cpus(const shared::CpuSet& measurement,
                                                          const ThreadAffinityOs& os);

// What the engine runs right after the tool is spawned: keep_runner_off_measurement_cpus with the
// real OS, each line logged, unless RUNNER_SELF_AFFINITY is "n".
std::function<void()> runner_self_affinity_hook(const shared::EnvMap& env,
                                                const shared::CpuSet& measurement,
                                                const shared::MessageSink& log);

}  // namespace tarnwell::runner_impl
