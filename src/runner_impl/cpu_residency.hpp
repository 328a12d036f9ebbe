#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/cpu.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// What a thread is there for, judged by its process name: a latency measurement (cyclictest,
// rtla/timerlat, oslat and their kin), the run's own plumbing (perf, shells, rteval's Python), or
// load (everything else the tool started).
enum class ThreadRole { Load, Measurement, Other };

// "load", "measurement" or "other".
std::string_view thread_role_name(ThreadRole role);

// The role of a process named `process_name` (a /proc comm, at most 15 bytes).
ThreadRole classify_process(std::string_view process_name);

// Fields of /proc/PID/task/TID/stat that residency needs.
struct TaskStat {
  std::string comm;        // field 2, without the parentheses
  pid_t ppid = 0;          // field 4
  int32_t processor = -1;  // field 39: the CPU the task last ran on
};

// Parses one stat line (the comm may hold blanks and parentheses). Nullopt when malformed.
std::optional<TaskStat> parse_task_stat(std::string_view line);

// Samples seen for one thread.
struct ThreadResidency {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string process;  // the process's comm
  std::string thread;   // the thread's comm
  ThreadRole role = ThreadRole::Other;
  std::map<int32_t, uint64_t> cpus;  // CPU -> samples seen there
  // When the first and the last counted sample found it, in seconds since the sampler began.
  double first_seen = 0;
  double last_seen = 0;
};

// Watches one process and its descendants through a /proc tree (the real "/proc" or a fabricated
// one) and counts, per thread, the CPU each sample found it on. `sample_once` may be called by
// hand (tests); `start` runs it on a thread at `hz` until `stop`.
class CpuResidencySampler {
 public:
  CpuResidencySampler(std::filesystem::path proc_root, pid_t ancestor, unsigned hz);
  ~CpuResidencySampler();
  CpuResidencySampler(const CpuResidencySampler&) = delete;
  CpuResidencySampler& operator=(const CpuResidencySampler&) = delete;

  // One sample: every thread of the ancestor and of every descendant process. `rescan` walks
  // /proc for processes (the parent links); otherwise the processes found before are sampled
  // again.
  void sample_once(bool rescan = true);
  void start();
  void stop();
  // Samples of a process are not counted during its first `grace` after it was first seen: a
  // tool pins itself (stress-ng --taskset, cyclictest -a) only once it runs, so its first moments
  // are spent wherever its parent was allowed.
  void set_startup_grace(std::chrono::milliseconds grace) { m_grace = grace; }

  uint64_t samples() const { return m_samples; }
  unsigned hz() const { return m_hz; }
  // Threads in (pid, tid) order.
  std::vector<ThreadResidency> threads() const;
  // The ancestor's own threads (the runner itself), in tid order; they are among threads() too.
  std::vector<ThreadResidency> own_threads() const;

 private:
  void rescan_processes();
  // One sample, taken at `now`, of every thread of `pid`, named `comm` (its own comm when empty).
  void sample_threads(pid_t pid, const std::string& comm,
                      std::chrono::steady_clock::time_point now);
  void loop();

  std::filesystem::path m_root;
  pid_t m_ancestor;
  unsigned m_hz;
  std::vector<std::pair<pid_t, std::string>> m_processes;  // descendants and their comm
  std::chrono::steady_clock::time_point m_epoch = std::chrono::steady_clock::now();
  std::map<pid_t, std::chrono::steady_clock::time_point> m_first_seen;
  std::chrono::milliseconds m_grace{0};
  std::map<std::pair<pid_t, pid_t>, ThreadResidency> m_threads;
  uint64_t m_samples = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
};

// The rate the sampler achieved, in samples per second per thread: for each thread its samples
// over the time it was watched (first to last sample, plus one period), averaged over the
// threads. Equals `hz` when every tick came on time; lower when ticks ran late. Nullopt without
// threads.
std::optional<double> achieved_rate(const std::vector<ThreadResidency>& threads, unsigned hz);

// The CPUs that are measurement-only (measurement minus load) on which a load or helper thread
// (anything but the measurement tool) was seen; empty when none.
shared::CpuSet residency_violations(const std::vector<ThreadResidency>& threads,
                                    const shared::CpuSet& load, const shared::CpuSet& measurement);

// The WARNING lines for threads seen where their role forbids: load and helper threads (perf,
// shells, rteval's Python, tarnwell itself) on CPUs that are measurement-only (measurement minus
// load), measurement threads outside the measurement CPUs; and one when the achieved rate fell
// short of half of `hz`.
std::vector<std::string> residency_warnings(const std::vector<ThreadResidency>& threads,
                                            const shared::CpuSet& load,
                                            const shared::CpuSet& measurement, unsigned hz = 0);

// analysis/cpu-residency.json: rate, sample count, CPU sets, per process name the CPUs and how
// often, per thread the same, and the violations.
nlohmann::ordered_json residency_json(const std::vector<ThreadResidency>& threads, uint64_t samples,
                                      unsigned hz, const shared::CpuSet& load,
                                      const shared::CpuSet& measurement);

// Adds "runner" to a residency document: the runner's own threads (pid, thread count, CPU list,
// samples per CPU, and per thread its CPUs), so where the runner itself ran can be checked
// against the measurement CPUs.
void add_runner_residency(nlohmann::ordered_json& doc, const std::vector<ThreadResidency>& own);

// One summary line: "INFO: CPU residency: N samples at H Hz (achieved R per second per
// thread), T threads: name on CPU:count,...; ...".
std::string residency_summary_line(const std::vector<ThreadResidency>& threads, uint64_t samples,
                                   unsigned hz);

// CPU_RESIDENCY_HZ: a whole number 0..1000 (0 turns sampling off). Error: the warning text.
std::expected<unsigned, std::string> parse_residency_hz(std::string_view text);

}  // namespace tarnwell::runner_impl
