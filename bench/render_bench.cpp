// Rendering cost by profile size: profiles of 1,000, 8,000 and 64,000 pods (half load, half
// measurement) over a snapshot of 64 NUMA nodes x 1,024 CPUs. Each size runs in its own child
// process so its peak memory is its own. The reference is the Pod YAML writer alone over the same
// pods, which shows how much of the cost is serialization.
//
// The 1,000-pod profile is also rendered for Kubernetes (--target kubernetes), which should cost
// no more than 1.1x the default render's CPU time.
//
// Pass: 8x the pods within 9.6x the CPU time, and peak memory within 3x the YAML size plus a
// constant: the start-up baseline and what a 1,000-pod render costs beyond its YAML (registry,
// profile, topology of 65,536 CPUs).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_render.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sys = tarnwell::system;

using tarnwell::bench::cpu_seconds;
using tarnwell::bench::k_cpus_per_node;
using tarnwell::bench::k_nodes;
using tarnwell::bench::peak_kib_now;

struct Figures {
  double render_s = 0;  // process CPU time: steady on a machine shared with other work
  double render_wall_s = 0;
  long peak_kib = 0;  // peak resident size once the renders are done, before the reference
  double writer_s = 0;
  std::size_t yaml_bytes = 0;
  std::size_t pods = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs in the child: best of `reps` renders, then the writer alone once.
Figures measure(std::size_t pods, int reps, bool cluster) {
  const std::string text =
      tarnwell::bench::numa_profile_text(pods, "quay.io/tarnwell/runner:latest");
  Figures f;
  f.render_s = 1e300;
  f.render_wall_s = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    auto result = sys::render_from_str(
        text,
        cluster ? std::optional<sys::KubernetesSettings>(sys::KubernetesSettings{}) : std::nullopt);
    const double s = cpu_seconds() - cpu_start;
    f.render_wall_s = std::min(f.render_wall_s, seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "render failed: %s\n", result.error().display().c_str());
      std::_Exit(3);
    }
    f.render_s = std::min(f.render_s, s);
    f.yaml_bytes = result->yaml.size();
    f.pods = result->pods.size();
    if (r + 1 == reps && !cluster) {
      f.peak_kib = peak_kib_now();
      std::vector<sys::PodYaml> docs;
      docs.reserve(result->pods.size());
      for (const auto& pod : result->pods)
        docs.push_back(sys::planned_pod_to_pod_yaml(pod));
      const double writer_start = cpu_seconds();
      auto yaml = sys::render_multi_doc_yaml(docs);
      f.writer_s = cpu_seconds() - writer_start;
      if (!yaml || *yaml != result->yaml)
        std::_Exit(4);
    }
  }
  return f;
}

// Forks; the child renders (nothing when pods is 0: the baseline) and sends its figures back
// through a pipe.
Figures run_in_child(std::size_t pods, int reps, bool cluster = false) {
  return tarnwell::bench::run_in_child<Figures>(
      [&] {
        Figures f;
        if (pods > 0)
          f = measure(pods, reps, cluster);
        else
          f.peak_kib = peak_kib_now();
        return f;
      },
      5);
}

}  // namespace

int main() {
  const Figures baseline = run_in_child(0, 0);
  std::printf("render_bench: %d NUMA nodes x %d CPUs, baseline peak %ld KiB\n", k_nodes,
              k_cpus_per_node, baseline.peak_kib);
  std::printf("%8s %10s %10s %10s %9s %9s %10s %10s %10s\n", "pods", "cpu s", "wall s", "pods/s",
              "MB/s", "yaml MB", "vs writer", "peak MiB", "peak/yaml");
  struct Size {
    std::size_t pods;
    int reps;
  };
  std::vector<Figures> runs;
  for (const Size s : {Size{1000, 9}, Size{8000, 3}, Size{64000, 2}}) {
    const Figures f = run_in_child(s.pods, s.reps);
    const double yaml_mb = static_cast<double>(f.yaml_bytes) / 1e6;
    const double extra_bytes = static_cast<double>(f.peak_kib - baseline.peak_kib) * 1024.0;
    std::printf("%8zu %10.4f %10.4f %10.0f %9.1f %9.2f %9.2fx %10.1f %10.2f\n", f.pods, f.render_s,
                f.render_wall_s, static_cast<double>(f.pods) / f.render_s, yaml_mb / f.render_s,
                yaml_mb, f.render_s / f.writer_s, static_cast<double>(f.peak_kib) / 1024.0,
                extra_bytes / static_cast<double>(f.yaml_bytes));
    runs.push_back(f);
  }
  const auto extra_kib = [&](const Figures& f) {
    return static_cast<double>(f.peak_kib - baseline.peak_kib);
  };
  const double constant_kib =
      std::max(0.0, extra_kib(runs[0]) - 3.0 * static_cast<double>(runs[0].yaml_bytes) / 1024.0);
  bool memory_ok = true;
  for (const Figures& f : runs)
    memory_ok &= extra_kib(f) <= 3.0 * static_cast<double>(f.yaml_bytes) / 1024.0 + constant_kib;
  const double r1 = runs[1].render_s / runs[0].render_s;
  const double r2 = runs[2].render_s / runs[1].render_s;
  const bool linear = r1 <= 9.6 && r2 <= 9.6;
  std::printf("cpu time ratio 8k/1k %.2f, 64k/8k %.2f (limit 9.6): %s\n", r1, r2,
              linear ? "linear" : "NOT LINEAR");
  std::printf("peak memory within 3x YAML + %.1f MiB at every size: %s\n", constant_kib / 1024.0,
              memory_ok ? "yes" : "NO");
  const Figures k8s = run_in_child(1000, 9, true);
  const double k8s_ratio = k8s.render_s / runs[0].render_s;
  std::printf("kubernetes target, 1000 pods: %.4f cpu s vs %.4f (%.2fx, limit 1.1): %s\n",
              k8s.render_s, runs[0].render_s, k8s_ratio, k8s_ratio <= 1.1 ? "yes" : "NO");
  return linear && memory_ok && k8s_ratio <= 1.1 ? 0 : 1;
}
