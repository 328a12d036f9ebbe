// The residency sampler's own CPU cost for a tool with 64 threads at 10 Hz.
//
// A child process with 64 sleeping threads stands in for the tool. The same 10 s window is
// measured twice, without and with the sampler running on /proc over this process's descendants;
// the difference in this process's CPU time (user + system) over the window is the sampler's
// cost, printed as a share of one core (goal: < 1%).
// Usage: cpu_residency_bench [seconds] [hz]   (default 10 s, 10 Hz)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/cpu_residency.hpp"

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

pid_t start_tool(int threads) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads - 1; ++i)
      pool.emplace_back([] { pause(); });
    pause();
    _exit(0);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const unsigned hz = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
  const pid_t tool = start_tool(64);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const double idle_start = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double idle = cpu_seconds() - idle_start;

  tarnwell::runner_impl::CpuResidencySampler sampler("/proc", getpid(), hz);
  const double start = cpu_seconds();
  sampler.start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  sampler.stop();
  const double sampled = cpu_seconds() - start;

  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  const double share = (sampled - idle) / seconds * 100.0;
  fmt::print("threads seen: {}, samples: {}\n", sampler.threads().size(), sampler.samples());
  fmt::print("CPU time over {} s: without sampling {:.4f} s, with sampling at {} Hz {:.4f} s\n",
             seconds, idle, hz, sampled);
  fmt::print("sampler cost: {:.3f}% of one core (goal < 1%)\n", share);
  return 0;
}
