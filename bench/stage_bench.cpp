// Stage + materialize of an 8,000-pod profile over a snapshot of 64 NUMA nodes x 1,024 CPUs,
// against `render --out-dir` of the same profile measured in the same run. Materialize reads one
// file and writes two per pod where render writes one, so the goal is within 3x of render's time.
// Each side runs in its own child process so its peak memory is its own.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "shared/fs.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_render.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = tarnwell::system;
using Clock = std::chrono::steady_clock;

using tarnwell::bench::k_cpus_per_node;
using tarnwell::bench::k_nodes;
constexpr std::size_t k_pods = 8000;

struct Figures {
  double wall_s = 0;
  double cpu_s = 0;
  long peak_kib = 0;
  std::size_t pods = 0;
};

// What `tarnwell system render PROFILE --out-dir DIR` does.
std::size_t render_out_dir(const fs::path& profile, const fs::path& dir) {
  auto rendered = sys::render_from_path(profile);
  if (!rendered)
    std::_Exit(3);
  std::vector<sys::PodYaml> pods;
  pods.reserve(rendered->pods.size());
  for (const auto& pod : rendered->pods)
    pods.push_back(sys::planned_pod_to_pod_yaml(pod));
  auto names = sys::write_pod_files(pods, dir);
  if (!names)
    std::_Exit(4);
  return names->size();
}

// `tarnwell system stage PROFILE --stage-root DIR` then `materialize DIR/bench`.
std::size_t stage_and_materialize(const fs::path& profile, const fs::path& dir) {
  auto staged = sys::stage_from_path(profile, sys::StageOptions{dir.string(), "/var/log/tarnwell"});
  if (!staged) {
    std::fprintf(stderr, "stage: %s\n", staged.error().display().c_str());
    std::_Exit(5);
  }
  auto result = sys::materialize_stage(dir / "bench");
  if (!result) {
    std::fprintf(stderr, "materialize: %s\n", result.error().display().c_str());
    std::_Exit(6);
  }
  return result->assignments.size();
}

// The work's wall and CPU time and its peak memory, measured in a child process.
template <typename F>
Figures run_in_child(F&& work) {
  return tarnwell::bench::run_in_child<Figures>(
      [&] {
        Figures f;
        const auto start = Clock::now();
        const double cpu_start = tarnwell::bench::cpu_seconds();
        f.pods = work();
        f.cpu_s = tarnwell::bench::cpu_seconds() - cpu_start;
        f.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        f.peak_kib = tarnwell::bench::peak_kib_now();
        return f;
      },
      7);
}

}  // namespace

int main() {
  auto tmp = tarnwell::shared::TempDir::create("tarnwell-stage-bench-");
  if (!tmp)
    return 2;
  const fs::path profile = tmp->path() / "profile.yaml";
  if (!tarnwell::shared::write_file_atomic(
          profile, tarnwell::bench::numa_profile_text(k_pods, "localhost/tarnwell:0.5.1")))
    return 2;

  constexpr int k_reps = 3;
  Figures render, stage;
  render.wall_s = stage.wall_s = 1e300;
  for (int r = 0; r < k_reps; ++r) {
    const fs::path out = tmp->path() / fmt::format("render-{}", r);
    const fs::path stages = tmp->path() / fmt::format("stages-{}", r);
    const Figures a = run_in_child([&] { return render_out_dir(profile, out); });
    const Figures b = run_in_child([&] { return stage_and_materialize(profile, stages); });
    if (a.wall_s < render.wall_s)
      render = a;
    if (b.wall_s < stage.wall_s)
      stage = b;
    fs::remove_all(out);
    fs::remove_all(stages);
  }
  const double ratio = stage.wall_s / render.wall_s;
  std::printf("stage_bench: %zu pods, %d NUMA nodes x %d CPUs, best of %d (temp dir %s)\n",
              render.pods, k_nodes, k_cpus_per_node, k_reps, tmp->path().parent_path().c_str());
  std::printf("%-22s %9s %9s %10s %10s\n", "", "wall s", "cpu s", "pods/s", "peak MiB");
  const auto row = [](const char* name, const Figures& f) {
    std::printf("%-22s %9.3f %9.3f %10.0f %10.1f\n", name, f.wall_s, f.cpu_s,
                static_cast<double>(f.pods) / f.wall_s, static_cast<double>(f.peak_kib) / 1024.0);
  };
  row("render --out-dir", render);
  row("stage + materialize", stage);
  std::printf("time ratio stage+materialize / render: %.2fx (goal <= 3x): %s\n", ratio,
              ratio <= 3.0 ? "ok" : "OVER");
  return ratio <= 3.0 ? 0 : 1;
}
