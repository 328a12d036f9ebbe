// Reading and summarising a large cyclictest --json document against
// `python3 -c 'import json; json.load(open(F))'` on the same file, the cheapest thing a user would
// otherwise do (python only parses; we parse, check and summarise).
//
// The document: 256 threads x 20,000 non-empty one-microsecond buckets (cyclictest -h 20000 on a
// 256-CPU host whose latencies spread across the whole histogram). Rounds alternate between the
// two sides; each side runs in its own process so its peak memory is its own. Prints the median
// wall time of each, the ratio (goal: python / ours >= 5) and the peak memory.
// Usage: latency_parse_bench [threads] [buckets]
//
// latency_parse_bench --run-pass RUN_DIR [SECONDS]: the post-run latency pass (reading the tool's
// results, latency.json, latency.svg, latency-junit.xml with a gate set, the INFO lines) timed on
// a copy of a real run directory, against the run's measuring time (default 60 s).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"
#include "runner_impl/latency/latency_run.hpp"
#include "runner_impl/runner_context.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void generate(const fs::path& path, int threads, int buckets) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::vector<char> buf(1 << 20);
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  std::fprintf(f,
               "{\n  \"file_version\": 1,\n  \"cmdline:\": \"cyclictest -q -m -S -d0 -h%d "
               "--json=cyclictest.json\",\n  \"rt_test_version:\": \"2.40\",\n  \"num_threads\": "
               "%d,\n  \"resolution_in_ns\": 0,\n  \"thread\": {\n",
               buckets, threads);
  unsigned x = 12345;
  for (int t = 0; t < threads; ++t) {
    std::fprintf(f, "    \"%d\": {\n      \"histogram\": {", t);
    uint64_t cycles = 0;
    for (int b = 0; b < buckets; ++b) {
      x = x * 1103515245u + 12345u;
      const unsigned n = 1 + (b < 100 ? x % 100000 : x % 7);
      cycles += n;
      std::fprintf(f, "%s\"%d\": %u", b ? ", " : "", b, n);
    }
    std::fprintf(f,
                 "},\n      \"cycles\": %llu,\n      \"min\": 0,\n      \"max\": %d,\n      "
                 "\"avg\": 3.50,\n      \"cpu\": %d,\n      \"node\": 0\n    }%s\n",
                 static_cast<unsigned long long>(cycles + 3), buckets + 12, t,
                 t + 1 < threads ? "," : "");
  }
  std::fprintf(f, "  }\n}\n");
  std::fclose(f);
}

struct Figures {
  double seconds = -1;
  double cpu = -1;  // user + system
  long peak_kib = 0;
  std::size_t series = 0;
};

Figures ours(const fs::path& file) {
  return tarnwell::bench::run_in_child<Figures>(
      [&] {
        Figures f;
        const auto start = Clock::now();
        const double cpu_start = tarnwell::bench::cpu_seconds();
        // As the report reads a run's cyclictest.json: straight into the parser's padded buffer.
        auto text = tarnwell::runner_impl::latency::read_padded_file(
            file, tarnwell::runner_impl::latency::k_max_input_bytes);
        if (!text)
          std::_Exit(20);
        auto record = tarnwell::runner_impl::latency::parse_cyclictest_json(*text);
        if (!record) {
          std::fprintf(stderr, "%s\n", record.error().message.c_str());
          std::_Exit(21);
        }
        tarnwell::runner_impl::latency::summarize(*record);
        f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        f.cpu = tarnwell::bench::cpu_seconds() - cpu_start;
        f.series = record->series.size();
        f.peak_kib = tarnwell::bench::peak_kib_now();
        return f;
      },
      30);
}

Figures python(const fs::path& file) {
  const std::string program = fmt::format("import json; json.load(open('{}'))", file.string());
  std::vector<std::string> argv = {"python3", "-c", program};
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, args.data(), environ) != 0)
    std::_Exit(40);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::_Exit(41);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peak_kib = usage.ru_maxrss;
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The pass a runner makes after its tool exits, on copies of `run` (so its analysis/ is written
// afresh each round); median of 5 rounds.
int run_pass(const fs::path& run, double measured_seconds) {
  char tmpl[] = "/tmp/tarnwell-latency-pass-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::vector<double> wall, cpu;
  std::size_t lines = 0;
  for (int i = 0; i < 5; ++i) {
    const fs::path copy = dir / fmt::format("run{}", i);
    fs::copy(run, copy, fs::copy_options::recursive);
    fs::remove_all(copy / "analysis");
    fs::create_directories(copy / "analysis");
    tarnwell::runner_impl::RunnerContext ctx;
    ctx.run_dir = copy.string();
    ctx.analysis_dir = (copy / "analysis").string();
    ctx.log = [&](std::string_view) { ++lines; };
    ctx.env = {{"LATENCY_P99_US", "100"}, {"LATENCY_MAX_US", "1000"}};
    const auto start = Clock::now();
    const double cpu_start = tarnwell::bench::cpu_seconds();
    tarnwell::runner_impl::latency::finish_latency_record(ctx, std::string(64, '0'), 0);
    wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpu.push_back(tarnwell::bench::cpu_seconds() - cpu_start);
    if (!fs::exists(copy / "analysis" / "latency.json")) {
      std::fprintf(stderr, "%s: no latency record written\n", run.c_str());
      return 1;
    }
  }
  const double w = median(wall);
  std::printf("post-run latency pass on %s, median of 5 rounds (%zu log lines each):\n",
              run.c_str(), lines / 5);
  std::printf("  %.4f s wall, %.4f s CPU = %.4f%% of a %.0f s run (goal < 1%%)\n", w, median(cpu),
              100.0 * w / measured_seconds, measured_seconds);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--run-pass")
    return run_pass(argv[2], argc > 3 ? std::atof(argv[3]) : 60.0);
  const int threads = argc > 1 ? std::atoi(argv[1]) : 256;
  const int buckets = argc > 2 ? std::atoi(argv[2]) : 20000;
  char tmpl[] = "/tmp/tarnwell-latency-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "cyclictest.json";
  generate(file, threads, buckets);
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  python(file);  // warm the page cache

  constexpr int k_rounds = 5;
  std::vector<double> ours_s, python_s, ours_cpu, python_cpu;
  Figures o, p;
  for (int i = 0; i < k_rounds; ++i) {
    o = ours(file);
    p = python(file);
    ours_s.push_back(o.seconds);
    python_s.push_back(p.seconds);
    ours_cpu.push_back(o.cpu);
    python_cpu.push_back(p.cpu);
  }
  const double ours_m = median(ours_s), python_m = median(python_s);
  std::printf("cyclictest --json of %d threads x %d buckets (%.1f MB), median of %d rounds:\n",
              threads, buckets, mb, k_rounds);
  const double ours_c = median(ours_cpu), python_c = median(python_cpu);
  std::printf("  tarnwell parse+summarise: %.3f s wall, %.3f s CPU (%zu series), peak %ld MiB\n",
              ours_m, ours_c, o.series, o.peak_kib / 1024);
  std::printf("  python3 json.load:        %.3f s wall, %.3f s CPU, peak %ld MiB\n", python_m,
              python_c, p.peak_kib / 1024);
  std::printf("  ratio python / tarnwell:  %.2f wall, %.2f CPU (goal >= 5)\n", python_m / ours_m,
              python_c / ours_c);
  fs::remove_all(dir);
  return 0;
}
