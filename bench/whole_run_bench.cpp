// A whole rteval run through the test stand-in printing 1,000,000 lines (half on stderr):
// `tarnwell runner rteval` (configuration, run directory, the tool with both echo threads, the
// spike scan, results copy and staging) against the same tool command piped as
// `tool 2>&1 | tee log`, both with their terminal output going to /dev/null. Two tool shapes:
//   buffered         the stand-in's own Python writes (stdout in blocks, stderr a line at a time)
//   unbuffered-awk   awk prints the lines (stdout buffered, `print > "/dev/stderr"` unbuffered:
//                    mawk makes two write(2) calls per stderr line, text then "\n")
// Runs alternate (reference, tarnwell, for each shape) so load from elsewhere hits all alike.
// Prints medians with the min-max spread and the ratios (goal: <= 1.03 buffered, <= 1.05 awk),
// and the CPU time each side used (tool included), which load from elsewhere disturbs less.
// Usage: whole_run_bench [lines] [rounds]   (default 1000000 lines, 5 rounds)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnwell::shared::EnvMap;
using tarnwell::shared::SpawnRequest;
using tarnwell::shared::StreamMode;

const std::string k_fixture_bin = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/bin";
// The tool command that the configuration below makes tarnwell run.
const std::vector<std::string> k_tool_args = {"--duration",
                                              "1",
                                              "--loads-cpulist",
                                              "0",
                                              "--measurement-cpulist",
                                              "0",
                                              "--cyclictest-threshold=999999"};

// User + system CPU time of every child reaped so far (their descendants included once reaped).
double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Wall-clock and CPU seconds of one run.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Timing run_tarnwell(const fs::path& dir, const EnvMap& env, int round) {
  const fs::path out = dir / fmt::format("out-{}", round);
  SpawnRequest request{.argv = {TARNWELL_BINARY, "runner", "rteval", "--config",
                                (dir / "run.yaml").string(), "--output-dir", out.string()},
                       .stdin_mode = StreamMode::Null,
                       .stdout_mode = StreamMode::Null,
                       .stderr_mode = StreamMode::Null,
                       .cwd = (dir / "work").string(),
                       .env = env};
  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  auto child = tarnwell::shared::spawn_process(request);
  if (!child)
    std::abort();
  auto status = child->wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status || status->reported() != 0) {
    std::fprintf(stderr, "tarnwell run failed\n");
    std::exit(1);
  }
  fs::remove_all(out);
  return {elapsed, children_cpu_seconds() - cpu_before};
}

pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
            const fs::path& cwd, const EnvMap& env) {
  std::vector<std::string> args = argv, entries;
  std::vector<char*> cargv, cenv;
  for (auto& a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (const auto& [k, v] : env)
    entries.push_back(k + "=" + v);
  for (auto& e : entries)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa = actions;
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
    std::abort();
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// tool 2>&1 | tee LOG > /dev/null
Timing run_reference(const fs::path& dir, const EnvMap& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    std::abort();
  std::vector<std::string> tool_argv = {k_fixture_bin + "/rteval"};
  tool_argv.insert(tool_argv.end(), k_tool_args.begin(), k_tool_args.end());
  posix_spawn_file_actions_t tool_fa, tee_fa;
  posix_spawn_file_actions_init(&tool_fa);
  posix_spawn_file_actions_adddup2(&tool_fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&tool_fa, fds[1], 2);
  posix_spawn_file_actions_init(&tee_fa);
  posix_spawn_file_actions_adddup2(&tee_fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&tee_fa, 1, "/dev/null", O_WRONLY, 0);

  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  const pid_t tee = spawn({"tee", (dir / "reference.log").string()}, tee_fa, dir, env);
  const pid_t tool = spawn(tool_argv, tool_fa, dir / "work", env);
  ::close(fds[0]);
  ::close(fds[1]);
  const int tool_status = wait_for(tool);
  wait_for(tee);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&tool_fa);
  posix_spawn_file_actions_destroy(&tee_fa);
  if (!WIFEXITED(tool_status) || WEXITSTATUS(tool_status) != 0) {
    std::fprintf(stderr, "reference tool failed\n");
    std::exit(1);
  }
  return {elapsed, children_cpu_seconds() - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/tarnwell-whole-run-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "work");
  std::ofstream(dir / "run.yaml") << "env:\n"
                                     "- {name: DURATION, value: '1'}\n"
                                     "- {name: GEN_REPORT, value: n}\n"
                                     "- {name: PARTITION_TYPE, value: CUSTOM}\n"
                                     "- {name: LOAD_CPUS, value: '0'}\n"
                                     "- {name: MEASUREMENT_CPUS, value: '0'}\n"
                                     "- {name: THRESHOLD, value: '999999'}\n"
                                     // timerlat is refused on a kernel without its tracer
                                     "- {name: MEASUREMENT_MODULE, value: cyclictest}\n";
  EnvMap env;
  env["PATH"] = k_fixture_bin + ":/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = (dir / "work").string();
  env["LANG"] = "C.UTF-8";
  env["RTEVAL_STANDIN_LINES"] = std::to_string(lines);

  struct Shape {
    const char* name;
    const char* lines_by;  // RTEVAL_STANDIN_LINES_BY, empty for the stand-in's own writes
    double goal;
    std::vector<double> ours, reference, ours_cpu, reference_cpu;
  };
  std::vector<Shape> shapes = {{"buffered", "", 1.03, {}, {}, {}, {}},
                               {"unbuffered-awk", "awk", 1.05, {}, {}, {}, {}}};
  auto env_for = [&](const Shape& shape) {
    EnvMap e = env;
    if (*shape.lines_by != '\0')
      e["RTEVAL_STANDIN_LINES_BY"] = shape.lines_by;
    return e;
  };
  run_reference(dir, env_for(shapes[0]));  // warm the caches
  int run = 0;
  for (int i = 0; i < rounds; ++i) {
    for (auto& shape : shapes) {
      const EnvMap e = env_for(shape);
      const Timing ref = run_reference(dir, e);
      const Timing our = run_tarnwell(dir, e, run++);
      shape.reference.push_back(ref.wall);
      shape.reference_cpu.push_back(ref.cpu);
      shape.ours.push_back(our.wall);
      shape.ours_cpu.push_back(our.cpu);
    }
  }
  fmt::print("whole rteval run, {} lines (half on stderr), median (min-max) of {} rounds\n", lines,
             rounds);
  for (const auto& shape : shapes) {
    const double t_ref = median(shape.reference), t_ours = median(shape.ours);
    const auto [ref_min, ref_max] =
        std::minmax_element(shape.reference.begin(), shape.reference.end());
    const auto [our_min, our_max] = std::minmax_element(shape.ours.begin(), shape.ours.end());
    std::vector<double> ratios;
    for (std::size_t r = 0; r < shape.ours.size(); ++r)
      ratios.push_back(shape.ours[r] / shape.reference[r]);
    const auto [ratio_min, ratio_max] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print("{}:\n", shape.name);
    fmt::print("  tool 2>&1 | tee log  {:8.3f} s  ({:.3f}-{:.3f})\n", t_ref, *ref_min, *ref_max);
    fmt::print("  tarnwell runner      {:8.3f} s  ({:.3f}-{:.3f})\n", t_ours, *our_min, *our_max);
    fmt::print("  ratio (tarnwell / tee) = {:.3f} (per round {:.3f}-{:.3f}; goal <= {:.2f})\n",
               t_ours / t_ref, *ratio_min, *ratio_max, shape.goal);
    // CPU time (tool included on both sides) is what load elsewhere on the machine disturbs least.
    const double c_ref = median(shape.reference_cpu), c_ours = median(shape.ours_cpu);
    fmt::print("  CPU user+sys: tee side {:.3f} s, tarnwell side {:.3f} s, ratio {:.3f}\n", c_ref,
               c_ours, c_ours / c_ref);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
