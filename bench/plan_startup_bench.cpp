// The framework's own cost before a tool would start: `tarnwell runner stress-ng --plan` (every
// step of a run up to the command plan, nothing executed) timed over 20 runs, with the cost of
// starting /bin/true measured in the same run as the reference for bare process start-up.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/fs.hpp"
#include "shared/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double children_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Figures {
  double wall_ms = -1;  // median wall-clock time
  double cpu_ms = -1;   // median user + system CPU time, unaffected by other load on the machine
};

Figures measure(const std::vector<std::string>& argv, const std::string& cwd, int runs) {
  std::vector<double> samples;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    tarnwell::shared::SpawnRequest request;
    request.argv = argv;
    request.cwd = cwd;
    request.stdout_mode = tarnwell::shared::StreamMode::Null;
    request.stderr_mode = tarnwell::shared::StreamMode::Null;
    const double cpu_before = children_cpu_ms();
    const auto start = Clock::now();
    auto child = tarnwell::shared::spawn_process(request);
    if (!child) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), child.error().c_str());
      return {};
    }
    auto status = child->wait();
    const auto end = Clock::now();
    if (!status || status->reported() != 0) {
      std::fprintf(stderr, "%s failed\n", argv[0].c_str());
      return {};
    }
    samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    cpu.push_back(children_cpu_ms() - cpu_before);
  }
  std::sort(samples.begin(), samples.end());
  std::sort(cpu.begin(), cpu.end());
  return {samples[samples.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  auto dir = tarnwell::shared::TempDir::create("tarnwell-bench-");
  if (!dir)
    return 1;
  const auto cfg = dir->path() / "plan.yaml";
  std::ofstream(cfg) << "env:\n- name: GEN_REPORT\n  value: 'n'\n- name: PARTITION_TYPE\n"
                        "  value: CUSTOM\n- name: LOAD_CPUS\n  value: '0'\n";
  constexpr int k_runs = 20;
  const Figures reference = measure({"/bin/true"}, dir->path(), k_runs);
  const Figures plan = measure({TARNWELL_BINARY, "runner", "stress-ng", "--config", cfg.string(),
                                "--output-dir", (dir->path() / "out").string(), "--plan"},
                               dir->path(), k_runs);
  if (reference.wall_ms < 0 || plan.wall_ms < 0)
    return 1;
  std::printf("plan-only run, median of %d: %.2f ms wall, %.2f ms CPU (goal < 20 ms)\n", k_runs,
              plan.wall_ms, plan.cpu_ms);
  std::printf("/bin/true start-up, median of %d: %.2f ms wall, %.2f ms CPU\n", k_runs,
              reference.wall_ms, reference.cpu_ms);
  std::printf("framework's own time (difference): %.2f ms wall, %.2f ms CPU\n",
              plan.wall_ms - reference.wall_ms, plan.cpu_ms - reference.cpu_ms);
  return 0;
}
