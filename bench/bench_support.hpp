#pragma once

// What the benchmarks share: the large profile they render, the process figures they read, and a
// child process per measurement so each side's peak memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwell::bench {

constexpr int k_nodes = 64;
constexpr int k_cpus_per_node = 1024;

// A profile named "bench" of `pods` pods (half stress-ng load, half rteval measurement) on
// `image`, over a snapshot of k_nodes NUMA nodes x k_cpus_per_node CPUs.
inline std::string numa_profile_text(std::size_t pods, std::string_view image) {
  std::string text =
      "apiVersion: tarnwell.io/v1alpha1\n"
      "kind: SimulationProfile\n"
      "metadata:\n"
      "  name: bench\n"
      "spec:\n"
      "  placement:\n"
      "    strategy: numa_percent_v1\n"
      "    scalePct: 50\n"
      "    topologySnapshot:\n"
      "      nodes:\n";
  for (int n = 0; n < k_nodes; ++n)
    text += fmt::format("        node{}: {}-{}\n", n, n * k_cpus_per_node,
                        n * k_cpus_per_node + k_cpus_per_node - 1);
  text += fmt::format(
      "  workloads:\n"
      "  - name: load\n"
      "    runner: stress-ng\n"
      "    role: load\n"
      "    replicas: {}\n"
      "    image: {}\n"
      "  - name: measure\n"
      "    runner: rteval\n"
      "    role: measurement\n"
      "    replicas: {}\n"
      "    image: {}\n",
      pods / 2, image, pods - pods / 2, image);
  return text;
}

// CPU time this process has used.
inline double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This process's peak resident size so far.
inline long peak_kib_now() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Forks; the child runs `work` and sends the figures it returns back through a pipe. Any failure
// ends the bench with an exit code from `first_exit_code` up (pipe, write, read, child status).
template <typename Figures, typename F>
Figures run_in_child(F&& work, int first_exit_code) {
  int fds[2];
  if (::pipe(fds) != 0)
    std::_Exit(first_exit_code);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = work();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
      std::_Exit(first_exit_code + 1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
    std::_Exit(first_exit_code + 2);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::_Exit(first_exit_code + 3);
  return f;
}

}  // namespace tarnwell::bench
