// Output mirroring throughput against tee on the same input.
//
// Both sides read the lines from a pipe fed by `cat`, append them to a log file and copy them to a
// "terminal" file: tarnwell through execute_command (two echo threads), the reference as
// `cat INPUT | tee LOG > TERMINAL`. Prints lines/s, MB/s and the ratio (goal: >= 0.8 of tee).
// Usage: output_mirror_bench [lines]   (default 4,000,000 lines of about 60 bytes)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/app_runtime_exec.hpp"

// Passed to posix_spawnp so the spawned cat and tee inherit this process's environment, including
// the PATH they are looked up on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The input is the same for every run: a fixed seed drives the LCG, and each line is shaped like a
// cyclictest status line.
void generate_input(const fs::path& path, long lines) {
  FILE* f = std::fopen(path.c_str(), "w");
  unsigned x = 12345;
  for (long i = 0; i < lines; ++i) {
    x = x * 1103515245u + 12345u;
    std::fprintf(f, "T: %ld (%5u) P:95 I:1000 C:%9ld Min: %3u Act: %4u Avg: %4u Max: %5u\n", i % 4,
                 x % 65536, i, x % 7, x % 97, x % 53, x % 9973);
  }
  std::fclose(f);
}

// Each fd given is dup2'd onto the child's stdin or stdout, and -1 leaves that stream inherited.
// The dup2'd copy loses O_CLOEXEC while the originals close at exec, so only the intended end
// reaches each child. Returns -1 if the spawn fails.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// The log is removed first because tee -a appends. Without that, each round's log would hold every
// earlier round.
double run_tee(const fs::path& input, const fs::path& log, const fs::path& terminal) {
  fs::remove(log);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    std::abort();
  const int term_fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto start = Clock::now();
  const pid_t cat = spawn({"cat", input.string()}, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  const pid_t tee = spawn({"tee", "-a", log.string()}, pipe_fds[0], term_fd);
  ::close(pipe_fds[0]);
  wait_for(cat);
  wait_for(tee);
  const double elapsed = seconds_since(start);
  ::close(term_fd);
  return elapsed;
}

double run_tarnwell(const fs::path& input, const fs::path& log, const fs::path& terminal) {
  // As with tee, each round starts from an empty log so that the size check in main sees a single
  // copy of the input.
  fs::remove(log);
  const int terminal_fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  tarnwell::shared::RealHost host(terminal_fd);
  const auto start = Clock::now();
  tarnwell::runner_impl::execute_command(
      host, {"cat", input.string()}, {}, [](std::string_view) {}, log.string());
  const double elapsed = seconds_since(start);
  ::close(terminal_fd);
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 4'000'000;
  char tmpl[] = "/tmp/tarnwell-mirror-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path input = dir / "input", log = dir / "log", terminal = dir / "terminal";
  generate_input(input, lines);
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;

  constexpr int k_rounds = 5;
  std::vector<double> tee_times, ours;
  // The same log and terminal files serve both sides; each run truncates or removes them before
  // writing.
  for (int i = 0; i < k_rounds; ++i) {
    tee_times.push_back(run_tee(input, log, terminal));
    ours.push_back(run_tarnwell(input, log, terminal));
  }
  // Only the last round's files are checked, and run_tarnwell writes them. Both files must match
  // the input byte for byte in size.
  const bool complete =
      fs::file_size(log) == fs::file_size(input) && fs::file_size(terminal) == fs::file_size(input);
  const double t_tee = median(tee_times), t_ours = median(ours);
  fmt::print("output mirroring: {} lines, {:.1f} MB, median of {} rounds\n", lines, mb, k_rounds);
  fmt::print("  tee       {:8.3f} s  {:12.0f} lines/s  {:8.1f} MB/s\n", t_tee, lines / t_tee,
             mb / t_tee);
  fmt::print("  tarnwell  {:8.3f} s  {:12.0f} lines/s  {:8.1f} MB/s\n", t_ours, lines / t_ours,
             mb / t_ours);
  // Both sides move the same bytes, so the time ratio is the throughput ratio: tee 2.0 s against
  // tarnwell 2.5 s gives 0.80.
  fmt::print("  ratio (tarnwell throughput / tee throughput) = {:.2f} (goal >= 0.80){}\n",
             t_tee / t_ours, complete ? "" : "  [OUTPUT INCOMPLETE]");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only incomplete output fails the run; missing the 0.80 goal still exits 0.
  return complete ? 0 : 1;
}
