// Spike scan of a large run log against `grep -F -f PATTERNS LOG` on the same file.
//
// The log holds measurement-like lines and a single spike text on its last line, so both sides
// read the whole file. The file is read once beforehand so both scans run from the page cache.
// Prints GB/s and the ratio (goal: >= 1.0 of grep).
// Usage: spike_scan_bench [bytes]   (default 1 GiB)

#include <fcntl.h>
#include <spawn.h>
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

#include "runner_impl/spike_scan.hpp"
#include "runner_impl/standard_runners/rteval_runner.hpp"

// Passed to posix_spawnp below so grep runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills the log with pseudo-random lines until at least `bytes` have been written, then appends
// one spike line. The fixed seed makes every run produce the same file for the same size.
void generate_log(const fs::path& path, uint64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::vector<char> buf(1 << 20);
  // The 1 MiB buffer must be installed before any write, and it must outlive the stream, which is
  // why the file is closed before `buf` goes out of scope.
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  uint64_t written = 0;
  unsigned x = 12345;
  for (long i = 0; written < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    int n = 0;
    // The low bits of the same state value pick one of four line shapes and also fill in that
    // line's numbers.
    switch (x % 4) {
      case 0:
        n = std::fprintf(f, "T: %ld (%5u) P:95 I:1000 C:%9ld Min: %3u Act: %4u Avg: %4u Max: %5u\n",
                         i % 4, x % 65536, i, x % 7, x % 97, x % 53, x % 9973);
        break;
      case 1:
        n = std::fprintf(f, "stress-ng: info:  [%u] cpu: %u bogo ops in %u.%02u s, latency %u us\n",
                         x % 65536, x % 100000, x % 60, x % 100, x % 300);
        break;
      case 2:
        n = std::fprintf(f, "rteval: timerlat thread %u stopping tracing check passed (max %u)\n",
                         x % 8, x % 150);
        break;
      default:
        n = std::fprintf(f, "# %u loads running, measurement module active, hit count %u\n", x % 16,
                         x % 1000);
        break;
    }
    // The loop stops only after the total reaches `bytes`, so the file can overshoot by up to one
    // line. For example, with bytes = 100 and 80-byte lines, the second line brings the total to
    // 160 and the loop ends.
    written += static_cast<uint64_t>(n);
  }
  // Only this last line matches a pattern, so both scans have to read the whole file.
  std::fprintf(f, "rtla timerlat hit stop tracing\n");
  std::fclose(f);
}

// Times spawn, the scan and the wait together, with grep's output sent to /dev/null; grep's exit
// status is not checked.
double run_grep(const fs::path& patterns, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"grep", "-F", "-f", patterns.string(), log.string()};
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "grep", &fa, nullptr, args.data(), environ) != 0)
    std::abort();
  int status = 0;
  // Retries until waitpid succeeds, for example after an interrupted wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&fa);
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ULL << 30);
  char tmpl[] = "/tmp/tarnwell-scan-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "run.log", patterns = dir / "patterns";
  generate_log(log, bytes);
  const auto detectors =
      tarnwell::runner_impl::standard_runners::rteval::definition().get_spike_detectors_as_tuples();
  {
    std::ofstream out(patterns);
    // The first element of each detector tuple is its pattern list; every pattern from every
    // detector goes on its own line for `grep -f`.
    for (const auto& d : detectors) {
      for (const auto& p : std::get<0>(d))
        out << p << '\n';
    }
  }
  const double gb = static_cast<double>(fs::file_size(log)) / 1e9;
  // This untimed run loads the file into the page cache.
  run_grep(patterns, log);  // warm the page cache

  constexpr int k_rounds = 5;
  std::vector<double> grep_times, ours;
  bool found = true;
  for (int i = 0; i < k_rounds; ++i) {
    // Each round runs grep and then the in-process scan, so both see the same cache state.
    grep_times.push_back(run_grep(patterns, log));
    const auto start = Clock::now();
    found =
        found && tarnwell::runner_impl::find_first_spike(log.string(), 0, detectors).has_value();
    ours.push_back(seconds_since(start));
  }
  // With 5 rounds the median is the sorted sample at index 2.
  const double t_grep = median(grep_times), t_ours = median(ours);
  fmt::print("spike scan: {:.2f} GB log, {} patterns, median of {} rounds\n", gb,
             std::get<0>(detectors.front()).size(), k_rounds);
  fmt::print("  grep -F   {:8.3f} s  {:6.2f} GB/s\n", t_grep, gb / t_grep);
  fmt::print("  tarnwell  {:8.3f} s  {:6.2f} GB/s\n", t_ours, gb / t_ours);
  // A ratio above 1 means the in-process scan was faster: grep at 0.5 s and ours at 0.4 s gives
  // 1.25.
  fmt::print("  ratio (tarnwell speed / grep speed) = {:.2f} (goal >= 1.00){}\n", t_grep / t_ours,
             found ? "" : "  [SPIKE NOT FOUND]");
  // The error_code overload means a failed cleanup does not throw.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The exit status depends only on whether the spike was found, not on the speed ratio.
  return found ? 0 : 1;
}
