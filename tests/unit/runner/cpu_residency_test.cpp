/*
 * Tests the CPU residency sampler and the perf loss and ring-buffer checks. The residency tests
 * write a fake /proc under a temporary directory with ProcTree and point a CpuResidencySampler at
 * it with an ancestor pid. They call sample_once by hand and pass threads() to residency_warnings,
 * residency_violations, residency_json and residency_summary_line, checking the exact text and
 * JSON. ResidencyWatch tests run the environment-driven flow in order: sampler, finish, then
 * final_status. The perf tests feed perf's output lines or a log file to the loss scanner, and
 * give apply_perf_buffer_size a fixed PerfBufferHost so its limits do not depend on the test
 * machine.
 */
#include "runner_impl/cpu_residency.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/perf_loss.hpp"
#include "runner_impl/run_observation.hpp"
#include "shared/fs.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stat line with `comm`, the parent and the CPU in field 39; the fields between are zeros.
std::string stat_line(pid_t pid, const std::string& comm, pid_t ppid, int cpu) {
  // Fields 1 to 4 are pid, comm in parentheses, state S and ppid, matching the /proc stat layout.
  std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
  // Adds fields 5 through 38 as 34 zeros, so the CPU written next is field 39. For example,
  // stat_line(7, "x", 3, 5) gives "7 (x) S 3", then 34 " 0", then " 5 0 0 0".
  for (int field = 5; field < 39; ++field)
    line += " 0";
  // Three more fields follow the CPU, and a newline ends the line as in a real stat file.
  return line + " " + std::to_string(cpu) + " 0 0 0\n";
}

// A fabricated /proc: processes with their threads.
class ProcTree {
 public:
  // Each ProcTree gets a fresh directory with the proc- prefix, so cases never see each other's
  // files.
  ProcTree() : m_dir(*shared::TempDir::create("proc-")) {}
  // Writes <pid>/stat and also task/<pid>/stat, because the main thread's tid equals the pid and
  // the sampler then finds it among the threads.
  void process(pid_t pid, const std::string& comm, pid_t ppid, int cpu) {
    put(fmt_path(pid, ""), stat_line(pid, comm, ppid, cpu));
    thread(pid, pid, comm, cpu);
  }
  // Thread files carry ppid 0, so only the process-level stat links a process to its parent.
  // Calling this again for the same tid overwrites the file, which is how a test moves a thread to
  // another CPU.
  void thread(pid_t pid, pid_t tid, const std::string& comm, int cpu) {
    put(fmt_path(pid, "task/" + std::to_string(tid) + "/"), stat_line(tid, comm, 0, cpu));
  }
  const fs::path& root() const { return m_dir.path(); }

 private:
  // Gives a path relative to the root: "<pid>/stat", or "<pid>/task/<tid>/stat" when mid is
  // "task/<tid>/".
  std::string fmt_path(pid_t pid, const std::string& mid) const {
    return std::to_string(pid) + "/" + mid + "stat";
  }
  // Creates the directories first because a new pid or tid has none. The ofstream truncates, so a
  // rewrite replaces the old content.
  void put(const std::string& rel, const std::string& content) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  shared::TempDir m_dir;
};

// The comm "a) (b c" holds blanks, a ')' and a " (", so it is recovered whole only if the parse
// ends it at the last ')'. The fields after it must still land right.
TEST(TaskStat, CommWithBlanksAndParentheses) {
  auto st = parse_task_stat(stat_line(7, "a) (b c", 3, 5));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) (b c");
  EXPECT_EQ(st->ppid, 3);
  EXPECT_EQ(st->processor, 5);
  // A line that stops before field 39 has no CPU and yields no result, like a line with no stat
  // shape at all.
  EXPECT_FALSE(parse_task_stat("7 (x) S 1 0 0"));  // cut before field 39
  EXPECT_FALSE(parse_task_stat("garbage"));
}

// Names with suffixes such as "timerlatu/3" or "stress-ng-cpu" still get a role. Tools that are
// neither measurement nor load, such as perf or python3, fall to Other.
TEST(ClassifyProcess, MeasurementKinLoadAndPlumbing) {
  EXPECT_EQ(classify_process("cyclictest"), ThreadRole::Measurement);
  EXPECT_EQ(classify_process("timerlatu/3"), ThreadRole::Measurement);
  EXPECT_EQ(classify_process("rtla"), ThreadRole::Measurement);
  EXPECT_EQ(classify_process("stress-ng-cpu"), ThreadRole::Load);
  EXPECT_EQ(classify_process("hackbench"), ThreadRole::Load);
  EXPECT_EQ(classify_process("perf"), ThreadRole::Other);
  EXPECT_EQ(classify_process("python3"), ThreadRole::Other);
}

// The ancestor (tarnwell) and its descendants are sampled, through grandchildren; unrelated
// processes are not.
TEST(CpuResidencySampler, FollowsTheDescendantTreeAndCountsCpus) {
  ProcTree proc;
  proc.process(100, "tarnwell", 1, 0);     // the ancestor
  proc.process(200, "stress-ng", 100, 0);  // the tool
  proc.process(300, "stress-ng-cpu", 200, 0);
  proc.thread(300, 301, "stress-ng-cpu", 1);
  proc.process(400, "cyclictest", 200, 1);
  proc.process(900, "sshd", 1, 1);  // not ours
  // The ancestor is pid 100. Pid 900 has parent 1, which is outside the tree rooted at 100, so it
  // must not appear.
  CpuResidencySampler sampler(proc.root(), 100, 10);
  sampler.sample_once();
  // Thread 301 was on CPU 1 in the first sample and is on CPU 0 in the second, so it ends up
  // counted once on each.
  proc.thread(300, 301, "stress-ng-cpu", 0);  // migrated back
  sampler.sample_once(false);

  // Both calls count as samples, whatever their argument.
  EXPECT_EQ(sampler.samples(), 2u);
  const auto threads = sampler.threads();
  std::vector<std::string> seen;
  for (const auto& t : threads) {
    std::string cpus;
    for (const auto& [cpu, n] : t.cpus)
      cpus += std::to_string(cpu) + "x" + std::to_string(n) + " ";
    seen.push_back(std::to_string(t.tid) + " " + t.process + " " + cpus);
  }
  // Entries come out in tid order, each CPU printed as "cpu x count". The grandchild 300 and its
  // extra thread 301 are included, and sshd is not.
  EXPECT_THAT(seen, ElementsAre("100 tarnwell 0x2 ", "200 stress-ng 0x2 ", "300 stress-ng-cpu 0x2 ",
                                "301 stress-ng-cpu 0x1 1x1 ", "400 cyclictest 1x2 "));

  // Load on measurement-only CPU 1 and the measurement thread where it belongs: one warning.
  const auto warnings = residency_warnings(threads, {0}, {1});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "WARNING: residency: load thread stress-ng-cpu of stress-ng-cpu (pid 300, tid 301) "
            "seen on measurement CPUs 1 in 1 of 2 samples");
  // The violations are the measurement-only CPUs that a load or helper thread touched: here only
  // CPU 1.
  EXPECT_EQ(residency_violations(threads, {0}, {1}), shared::CpuSet{1});
  // Swapped sets: the cyclictest thread is outside the measurement CPUs now, and every load
  // thread and tarnwell itself (a helper) are on the measurement CPU.
  const auto moved = residency_warnings(threads, {1}, {0});
  // Five warnings: the four threads 100, 200, 300 and 301 seen on the new measurement CPU 0, plus
  // cyclictest 400, which is never on CPU 0.
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_THAT(moved, Contains("WARNING: residency: helper thread tarnwell of tarnwell (pid 100, "
                              "tid 100) seen on measurement CPUs 0 in 2 of 2 samples"));
  EXPECT_THAT(moved, Contains(HasSubstr("measurement thread cyclictest of cyclictest (pid 400, "
                                        "tid 400) seen outside the measurement CPUs on 1 in 2 "
                                        "of 2 samples")));
  // Shared CPUs (no partition) are nobody's fault: load and measurement on every CPU.
  EXPECT_TRUE(residency_warnings(threads, {0, 1}, {0, 1}).empty());
}

// The ancestor's own threads are sampled with the tool's (a runner thread on a measurement CPU is
// a helper there), and the document also lists them under "runner".
TEST(CpuResidencySampler, RunnerThreadsApartFromTheTool) {
  ProcTree proc;
  proc.process(100, "tarnwell", 1, 0);
  proc.thread(100, 101, "tarnwell", 0);
  proc.thread(100, 102, "tarnwell", 1);
  proc.process(200, "cyclictest", 100, 1);
  CpuResidencySampler sampler(proc.root(), 100, 10);
  sampler.sample_once();
  // The four threads are 100, 101, 102 and 200. own_threads holds only the ancestor's three.
  ASSERT_EQ(sampler.threads().size(), 4u);
  ASSERT_EQ(sampler.own_threads().size(), 3u);
  auto doc = residency_json(sampler.threads(), sampler.samples(), 10, {0}, {1});
  // Only tid 102 warns, as a helper on measurement CPU 1. Cyclictest on CPU 1 is where it belongs,
  // and 100 and 101 are on the load CPU.
  ASSERT_EQ(doc["warnings"].size(), 1u);
  EXPECT_NE(doc["warnings"][0].get<std::string>().find("helper thread tarnwell of tarnwell (pid "
                                                       "100, tid 102)"),
            std::string::npos)
      << doc["warnings"];
  // Adds a "runner" object. Its cpus sum the per-thread counts: CPU 0 has 100 and 101 for 2, and
  // CPU 1 has 102 for 1. cpu_list gives the CPUs as a range, and thread_cpus keeps each tid
  // separately.
  add_runner_residency(doc, sampler.own_threads());
  EXPECT_EQ(doc["runner"], nlohmann::ordered_json::parse(R"({
      "pid": 100, "threads": 3, "cpu_list": "0-1", "cpus": {"0": 2, "1": 1},
      "thread_cpus": [{"tid": 100, "cpus": {"0": 1}}, {"tid": 101, "cpus": {"0": 1}},
                      {"tid": 102, "cpus": {"1": 1}}]})"));
}

TEST(CpuResidencySampler, JsonAndSummaryGroupByProcessName) {
  ProcTree proc;
  // No stat is written for ancestor 100, yet its child 200 and thread 201 are still sampled.
  proc.process(200, "stress-ng", 100, 0);
  proc.thread(200, 201, "stress-ng", 1);
  CpuResidencySampler sampler(proc.root(), 100, 10);
  sampler.sample_once();
  const auto doc = residency_json(sampler.threads(), sampler.samples(), 10, {0}, {1});
  // Both threads share the name stress-ng, so they merge into one entry with threads 2 and their
  // CPU counts summed.
  EXPECT_EQ(
      doc["processes"]["stress-ng"],
      nlohmann::ordered_json(
          {{"role", "load"}, {"threads", 2}, {"cpu_list", "0-1"}, {"cpus", {{"0", 1}, {"1", 1}}}}));
  EXPECT_EQ(doc["samples"], 1);
  EXPECT_EQ(doc["rate_hz"], 10);
  // The one warning is thread 201 as load on measurement CPU 1, which is also why violations reads
  // "1".
  EXPECT_EQ(doc["warnings"].size(), 1u);
  // With a single sample the achieved rate equals the requested rate, as in the "one sample" case
  // of ResidencyRate.
  EXPECT_EQ(doc["achieved_hz"], 10.0);
  EXPECT_EQ(doc["violations"], "1");
  // The summary lists each process name with its "cpu:count" pairs, comma-separated.
  EXPECT_EQ(residency_summary_line(sampler.threads(), 1, 10),
            "INFO: CPU residency: 1 samples at 10 Hz (achieved 10.0 per second per thread), 2 "
            "threads: stress-ng on 0:1,1:1");
}

// Builds a thread with pid and tid 7, the same process and thread name, and first and last seen
// times in seconds.
ThreadResidency watched(ThreadRole role, std::string process, std::map<int32_t, uint64_t> cpus,
                        double first, double last) {
  ThreadResidency t;
  t.pid = t.tid = 7;
  t.process = t.thread = std::move(process);
  t.role = role;
  t.cpus = std::move(cpus);
  t.first_seen = first;
  t.last_seen = last;
  return t;
}

// Each thread's samples over the time it was watched; the warning below half the request.
TEST(ResidencyRate, AchievedRateAndItsShortfall) {
  // The expected rates fit samples / (last_seen − first_seen + 1/hz), averaged over threads. On
  // time: 31 / (3 + 0.1) = 10. Late ticks: 11 / 2.6 ≈ 4.23. One sample: 1 / 0.01 = 100.
  const struct {
    const char* name;
    std::vector<ThreadResidency> threads;
    unsigned hz;
    std::optional<double> rate;
    bool short_warning;
  } cases[] = {
      // 31 samples over 3 s at 10 Hz: on time.
      {"on time", {watched(ThreadRole::Load, "stress-ng", {{0, 31}}, 1.0, 4.0)}, 10, 10.0, false},
      // 11 samples over 2.5 s at 10 Hz: a tick every 0.25 s.
      {"late ticks",
       {watched(ThreadRole::Load, "stress-ng", {{0, 11}}, 0.0, 2.5)},
       10,
       11 / 2.6,
       true},
      // Averaged over threads: one on time, one at a fifth of the rate.
      {"averaged",
       {watched(ThreadRole::Load, "a", {{0, 10}}, 0.0, 0.9),
        watched(ThreadRole::Load, "b", {{0, 2}}, 0.0, 0.9)},
       10,
       6.0,
       false},
      {"one sample", {watched(ThreadRole::Load, "a", {{0, 1}}, 2.0, 2.0)}, 100, 100.0, false},
      {"no threads", {}, 10, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no threads there is nothing to average, so the rate is absent.
    const auto rate = achieved_rate(c.threads, c.hz);
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      EXPECT_NEAR(*rate, *c.rate, 1e-9);
    }
    // Load and measurement are both {0}, so no CPU is measurement-only and only the rate warning
    // can appear. It fires below half the request: 4.23 < 5 warns, while the averaged 6.0 does
    // not.
    const auto warnings = residency_warnings(c.threads, {0}, {0}, c.hz);
    EXPECT_EQ(!warnings.empty(), c.short_warning);
    if (c.short_warning) {
      EXPECT_EQ(warnings[0],
                "WARNING: residency: sampled 4.2 times a second per thread, less than half the "
                "requested 10 Hz (CPU_RESIDENCY_HZ): short visits to other CPUs may have been "
                "missed");
    }
  }
}

// CPU_RESIDENCY_STRICT: a load or helper thread on a measurement-only CPU fails the run with 2
// once it is over; a measurement thread astray, an interrupted run or strict off do not.
TEST(ResidencyStrict, FailsTheRunOnlyForLoadOrHelperThreadsOnMeasurementOnlyCpus) {
  // The perf and python3 rows fail like stress-ng even though classify_process gives them Other,
  // because any non-measurement thread on CPU 1 counts. A nonzero interrupted_by turns status 2
  // back into 0.
  const struct {
    const char* name;
    std::string process;
    int cpu;
    const char* strict;
    int interrupted_by;
    int32_t status;
  } cases[] = {
      {"load on the measurement CPU", "stress-ng", 1, "y", 0, 2},
      {"perf on the measurement CPU", "perf", 1, "y", 0, 2},
      {"rteval's python on the measurement CPU", "python3", 1, "y", 0, 2},
      {"load where it belongs", "stress-ng", 0, "y", 0, 0},
      {"cyclictest on the load CPU", "cyclictest", 0, "y", 0, 0},
      {"not strict", "stress-ng", 1, "n", 0, 0},
      {"interrupted", "stress-ng", 1, "y", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree proc;
    proc.process(100, "tarnwell", 1, 0);
    proc.process(200, c.process, 100, c.cpu);
    std::vector<std::string> logged;
    const auto log = [&](std::string_view l) { logged.emplace_back(l); };
    const shared::EnvMap env = {{"CPU_RESIDENCY_HZ", "10"}, {"CPU_RESIDENCY_STRICT", c.strict}};
    // A HZ of 10 enables sampling, so sampler() is expected to be non-null.
    ResidencyWatch watch(env, log, proc.root(), 100);
    ASSERT_NE(watch.sampler(), nullptr);
    // Stopping the sampler and clearing the startup grace leaves the single manual sample as the
    // only data. Without a zero grace, newly written pid 200 would be skipped, as
    // StartupGraceSkipsNewProcesses shows.
    watch.sampler()->stop();
    watch.sampler()->set_startup_grace(std::chrono::milliseconds(0));
    watch.sampler()->sample_once();
    auto analysis = shared::TempDir::create("analysis-");
    ASSERT_TRUE(analysis);
    // finish gets load {0} and measurement {1} plus a fresh analysis directory, and must run
    // before final_status.
    watch.finish({0}, {1}, analysis->path().string(), log);
    const int32_t status = watch.final_status(0, c.interrupted_by, log);
    EXPECT_EQ(status, c.status);
    // On failure, the strict error must be the last line logged.
    if (c.status == 2) {
      EXPECT_EQ(logged.back(),
                "ERROR: CPU_RESIDENCY_STRICT: load or helper threads ran on measurement-only CPUs "
                "1; the run fails with status 2");
    }
  }
  std::vector<std::string> logged;
  // A HZ of 0 turns sampling off. With strict set, exactly one line is logged to say strict has no
  // effect.
  ResidencyWatch off({{"CPU_RESIDENCY_HZ", "0"}, {"CPU_RESIDENCY_STRICT", "y"}},
                     [&](std::string_view l) { logged.emplace_back(l); });
  EXPECT_THAT(logged, ElementsAre(HasSubstr("CPU_RESIDENCY_STRICT is set but CPU residency "
                                            "sampling is off")));
}

TEST(CpuResidencySampler, StartupGraceSkipsNewProcesses) {
  ProcTree proc;
  proc.process(200, "stress-ng", 100, 1);
  CpuResidencySampler sampler(proc.root(), 100, 10);
  // An hour of grace makes every process look too new, so nothing is recorded but the sample is
  // still counted.
  sampler.set_startup_grace(std::chrono::hours(1));
  sampler.sample_once();
  EXPECT_TRUE(sampler.threads().empty());
  EXPECT_EQ(sampler.samples(), 1u);
}

TEST(ResidencyRate, ParsesWholeNumbersOnly) {
  EXPECT_EQ(parse_residency_hz("10"), 10u);
  EXPECT_EQ(parse_residency_hz("0"), 0u);
  EXPECT_EQ(parse_residency_hz("1000"), 1000u);
  // Only plain decimal integers from 0 to 1000 pass. An empty string, a sign, 1001, a fraction, a
  // word or a leading blank all fail with a warning message.
  for (const char* bad : {"", "-1", "1001", "2.5", "ten", " 5"}) {
    auto r = parse_residency_hz(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), HasSubstr("WARNING: CPU_RESIDENCY_HZ"));
  }
}

// ---- perf's loss report ------------------------------------------------------------------

TEST(PerfLoss, ReadsPerfsFiguresAndWarnsOnce) {
  PerfLoss loss;
  // perf's own summary line carries no loss, so nothing is recorded and the warning stays empty.
  scan_perf_loss_line("[ perf record: Captured and wrote 3.4 MB (24158 samples) ]", loss);
  EXPECT_FALSE(loss.any());
  EXPECT_EQ(perf_loss_warning(loss), "");
  // The percentage line sets samples and lost_percent, and the chunk line sets lost_chunks along
  // with its event count.
  scan_perf_loss_line("Processed 24158 samples and lost 22.24%!", loss);
  scan_perf_loss_line("Processed 50321 events and lost 1 chunks!", loss);
  EXPECT_EQ(loss.samples, 24158u);
  EXPECT_DOUBLE_EQ(*loss.lost_percent, 22.24);
  EXPECT_EQ(loss.lost_chunks, 1u);
  EXPECT_EQ(perf_loss_warning(loss),
            "WARNING: perf lost trace data (lost 22.24% of 24158 samples, lost 1 chunks of 50321 "
            "events); the trace is incomplete. Hint: enlarge perf's ring buffer with "
            "PERF_MMAP_PAGES (perf record -m, e.g. 1024 or 16M), or trace fewer events or CPUs.");

  // Lines without the exact shape, such as "lost nothing" or a non-numeric count, are ignored.
  PerfLoss not_perf;
  scan_perf_loss_line("Processed 3 samples and lost nothing", not_perf);
  scan_perf_loss_line("Processed many events and lost 2 chunks!", not_perf);
  EXPECT_FALSE(not_perf.any());
}

TEST(PerfLoss, LogScanStartsAtTheToolsOutput) {
  auto dir = shared::TempDir::create("perf-loss-");
  ASSERT_TRUE(dir);
  const std::string log = (dir->path() / "run.log").string();
  const std::string before = "Processed 9 samples and lost 50.00%!\n";
  std::ofstream(log) << before << "tool line\nProcessed 10 events and lost 3 chunks!\n";
  // The scan starts at byte before.size(), so the earlier 50% line is skipped and only the tool's
  // chunk loss counts.
  const PerfLoss loss = scan_perf_loss(log, before.size());
  EXPECT_FALSE(loss.lost_percent);
  EXPECT_EQ(loss.lost_chunks, 3u);
}

// This VM: 4 KiB pages, orders 0-10 in /proc/buddyinfo, 24 GiB, 2 CPUs, root.
const PerfBufferHost k_vm = {
    .page_size = 4096, .max_page_order = 10, .mem_total = uint64_t{24} << 30, .online_cpus = 2};

TEST(PerfBufferSize, AddedBeforeOutputOnlyWhenSet) {
  HistoricalTracePlan plan;
  plan.conf.enabled = true;
  plan.conf.prefix = {"perf", "record", "-a", "-e", "sched:sched_switch", "-o", "x.data", "--"};
  const auto original = plan.conf.prefix;
  // An empty PERF_MMAP_PAGES succeeds and leaves the command untouched.
  ASSERT_TRUE(apply_perf_buffer_size({{"PERF_MMAP_PAGES", ""}}, plan, &k_vm));
  EXPECT_EQ(plan.conf.prefix, original);

  // "-m 16M" goes just before "-o", and trace_info's prefix is updated to match.
  ASSERT_TRUE(apply_perf_buffer_size({{"PERF_MMAP_PAGES", "16M"}}, plan, &k_vm));
  EXPECT_THAT(plan.conf.prefix, ElementsAre("perf", "record", "-a", "-e", "sched:sched_switch",
                                            "-m", "16M", "-o", "x.data", "--"));
  EXPECT_EQ(plan.trace_info["prefix"], nlohmann::json(plan.conf.prefix));

  // These are rejected: a two-letter unit, a sign, a list, a bare unit, a number beyond 64 bits,
  // and 17179869184 GiB, which is 2^64 bytes.
  for (const char* bad : {"16MB", "-1", "1,2", "M", "99999999999999999999", "17179869184G"}) {
    HistoricalTracePlan p;
    p.conf.enabled = true;
    auto r = apply_perf_buffer_size({{"PERF_MMAP_PAGES", bad}}, p, &k_vm);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), HasSubstr("Invalid PERF_MMAP_PAGES"));
  }
}

// What perf really does with -m on this VM as root: up to 262144 pages (1 GiB) per CPU it
// records; 524288 fails with ENOMEM; 1048576 and more exit 0 with no sample recorded.
TEST(PerfBufferSize, ValuesPerfCannotHonourAreRefusedNamingTheLimit) {
  PerfBufferHost small = k_vm;
  small.mem_total = uint64_t{1} << 30;
  PerfBufferHost unprivileged = k_vm;
  // The unprivileged limit is 516 KiB × 2 online CPUs + 8 MiB = 9.008 MiB, as the expected message
  // shows.
  unprivileged.mlock_kb = 516;
  unprivileged.unprivileged_lock_bytes = 516 * 1024 * 2 + (8 << 20);
  const struct {
    const char* value;
    const char* trace_cpus;
    const PerfBufferHost& host;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"1024", "0,1", k_vm, nullptr},
      {"0", "0,1", k_vm, nullptr},  // perf's default
      {"262144", "0,1", k_vm, nullptr},
      {"1G", "0,1", k_vm, nullptr},
      {"262145", "0,1", k_vm,
       "PERF_MMAP_PAGES '262145' asks perf for 524288 pages (2 GiB) per CPU, more than the "
       "kernel maps for one perf ring buffer: at most 262144 pages (1 GiB) per CPU here"},
      {"99999999", "0,1", k_vm,
       "PERF_MMAP_PAGES '99999999' asks perf for 134217728 pages (512 GiB) per CPU, more than "
       "the kernel maps for one perf ring buffer: at most 262144 pages (1 GiB) per CPU here"},
      {"2g", "0", k_vm, "at most 262144 pages (1 GiB) per CPU here"},
      {"131072", "0,1", small,
       "PERF_MMAP_PAGES '131072' asks perf for 131072 pages (512 MiB) on each of 2 traced CPUs, "
       "1 GiB in all: more than the host's memory (1 GiB, MemTotal in /proc/meminfo)"},
      {"131072", "1", small, nullptr},
      {"", "", k_vm, nullptr},
      {"1024", "0,1", unprivileged, nullptr},
      {"4096", "0,1", unprivileged,
       "PERF_MMAP_PAGES '4096' asks perf for 32 MiB in all on 2 traced CPUs, more than an "
       "unprivileged perf may lock: 9.008 MiB (perf_event_mlock_kb 516 KiB per online CPU plus "
       "RLIMIT_MEMLOCK); run as root or raise /proc/sys/kernel/perf_event_mlock_kb"},
  };
  // At 4 KiB pages, 262144 pages is 1 GiB, equal to "1G". 262145 is raised to the next power of
  // two, 524288. 131072 pages is 512 MiB, which on two CPUs equals the 1 GiB host and is refused,
  // while one CPU passes. 4096 pages on two CPUs is 32 MiB, over the 9.008 MiB unprivileged limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " on " + c.trace_cpus);
    HistoricalTracePlan plan;
    plan.conf.enabled = true;
    plan.conf.prefix = {"perf", "record", "-a", "-o", "x.data", "--"};
    // trace_cpus supplies how many CPUs the per-CPU size is multiplied by.
    plan.trace_info["trace_cpus"] = c.trace_cpus;
    const auto r = apply_perf_buffer_size({{"PERF_MMAP_PAGES", c.value}}, plan, &c.host);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.error));
      // A refused value leaves the six-element prefix unchanged.
      EXPECT_EQ(plan.conf.prefix.size(), 6u) << "a refused value is not added";
    }
  }
}

TEST(PerfBufferSize, HostFactsFromAFabricatedTree) {
  auto root = shared::TempDir::create("perf-host-");
  ASSERT_TRUE(root);
  const fs::path r = root->path();
  fs::create_directories(r / "proc");
  fs::create_directories(r / "sys/devices/system/cpu");
  // The DMA line lists 11 counts, orders 0 to 10, so the highest order is 10. The shorter Normal
  // line does not lower it.
  std::ofstream(r / "proc/buddyinfo")
      << "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1  "
         "    1      3 \nNode 0, zone   Normal   1068    553 \n";
  std::ofstream(r / "proc/meminfo") << "MemTotal:       24683608 kB\nMemFree:  1 kB\n";
  std::ofstream(r / "sys/devices/system/cpu/online") << "0-3,8\n";
  const PerfBufferHost host = read_perf_buffer_host(r);
  EXPECT_EQ(host.max_page_order, 10u);
  // MemTotal is given in kB and converted to bytes by multiplying by 1024.
  EXPECT_EQ(host.mem_total, uint64_t{24683608} * 1024);
  // "0-3,8" expands to CPUs 0, 1, 2, 3 and 8, which is five.
  EXPECT_EQ(host.online_cpus, 5u);

  // Nothing readable: no memory limit, the common order 10.
  const PerfBufferHost bare = read_perf_buffer_host(r / "missing");
  // With no files, mem_total stays empty, so no memory limit applies, and the page order falls
  // back to 10.
  EXPECT_FALSE(bare.mem_total);
  EXPECT_EQ(bare.max_page_order, 10u);
}

}  // namespace
}  // namespace tarnwell::runner_impl
