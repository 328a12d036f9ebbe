/*
 * Moves this process's threads off the measurement CPUs. ThreadAffinityOs bundles three
 * operations: reading the allowed CPUs, listing thread ids and setting one thread's affinity.
 * real_thread_affinity_os fills them with system calls. keep_runner_off_measurement_cpus decides
 * what to move and returns the lines to log, and runner_self_affinity_hook wraps that in a
 * closure, or returns none when switched off.
 */
#include "runner_impl/self_affinity.hpp"

#include <dirent.h>
#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "shared/fs.hpp"

namespace tarnwell::runner_impl {

namespace {

// std::set_difference needs both sets sorted ascending; the result is sorted too.
shared::CpuSet difference(const shared::CpuSet& a, const shared::CpuSet& b) {
  shared::CpuSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

ThreadAffinityOs real_thread_affinity_os() {
  ThreadAffinityOs os;
  os.allowed = shared::allowed_cpus_of_this_thread;
  os.threads = [] {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
      return out;
    // Entries such as "." and ".." fail the all-digits parse and are skipped; a directory that
    // cannot be opened yields no ids.
    while (const dirent* entry = ::readdir(dir)) {
      pid_t tid = 0;
      const char* name = entry->d_name;
      const char* end = name + std::strlen(name);
      if (auto [ptr, ec] = std::from_chars(name, end, tid); ec == std::errc() && ptr == end)
        out.push_back(tid);
    }
    ::closedir(dir);
    return out;
  };
  os.set = [](pid_t tid, const shared::CpuSet& cpus) -> std::expected<void, std::string> {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int32_t cpu : cpus)
      if (cpu >= 0 && cpu < CPU_SETSIZE)
        CPU_SET(cpu, &set);
    // ESRCH means the thread ended between listing and setting, so it is not reported.
    if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH)
      return std::unexpected(shared::errno_text(errno));
    return {};
  };
  return os;
}

std::vector<std::string> keep_runner_off_measurement_cpus(const shared::CpuSet& measurement,
                                                          const ThreadAffinityOs& os) {
  auto allowed = os.allowed();
  if (!allowed)
    return {
        fmt::format("WARNING: runner threads stay where they are: cannot read this "
                    "process's CPU affinity: {}",
                    allowed.error())};
  // Example: allowed {0,1,2,3} with measurement {2,3} gives target {0,1}. Measurement {4,5} leaves
  // target equal to allowed, and measurement {0,1,2,3} leaves it empty; both cases move nothing.
  const shared::CpuSet target = difference(*allowed, measurement);
  if (target.empty() || target == *allowed)
    return {};
  std::vector<std::string> lines;
  for (pid_t tid : os.threads()) {
    if (auto moved = os.set(tid, target); !moved)
      lines.push_back(fmt::format("WARNING: runner thread {} stays on CPUs {}: {}", tid,
                                  shared::format_cpu_range(*allowed), moved.error()));
  }
  // Inserted first so the INFO line precedes the per-thread warnings. Its second range, allowed
  // minus target, is the measurement CPUs that were actually allowed.
  lines.insert(lines.begin(),
               fmt::format("INFO: runner threads moved to CPUs {}, off the measurement CPUs {} "
                           "(the tool keeps {}; RUNNER_SELF_AFFINITY=n leaves them there)",
                           shared::format_cpu_range(target),
                           shared::format_cpu_range(difference(*allowed, target)),
                           shared::format_cpu_range(*allowed)));
  return lines;
}

std::function<void()> runner_self_affinity_hook(const shared::EnvMap& env,
                                                const shared::CpuSet& measurement,
                                                const shared::MessageSink& log) {
  // Only the exact value "n" disables this; the empty function returned then must be checked
  // before it is called.
  if (shared::env_or(env, "RUNNER_SELF_AFFINITY", "y") == "n")
    return {};
  // Copies measurement and log, and lists the threads when called, not when created.
  return [measurement, log] {
    for (const auto& line :
         keep_runner_off_measurement_cpus(measurement, real_thread_affinity_os()))
      log(line);
  };
}

}  // namespace tarnwell::runner_impl
