// The isolation audit and the CPU residency check with the real binary on this host: the audit
// of a host without isolation, and real stress-ng runs pinned to CPU 0 (these tests hold the
// cpu0 resource lock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class IsolationResidency : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path work() const { return tmp.path(); }

  std::map<std::string, std::string> env(const std::string& path_prefix = "") const {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (!path_prefix.empty())
      path = path_prefix + ":" + path;
    return {{"PATH", path}, {"HOME", work().string()}, {"LANG", "C.UTF-8"}};
  }

  // Load on CPU 0, measurement on CPU 1, a short stress-ng run without sos.
  fs::path config(const std::string& duration = "3s") const {
    const fs::path p = work() / "pinned.yaml";
    std::ofstream f(p);
    f << "env:\n";
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"PARTITION_TYPE", "CUSTOM"},
             {"LOAD_CPUS", "0"},
             {"MEASUREMENT_CPUS", "1"},
             {"DURATION", duration},
             {"GEN_REPORT", "n"},
             {"BASE_RUN_DIR", (work() / "out").string()},
             {"RUN_ID", "one"}}) {
      f << "- name: " << k << "\n  value: '" << v << "'\n";
    }
    return p;
  }

  fs::path analysis() const { return work() / "out/stress-ng-runner/single/run-one/analysis"; }

  CommandResult tarnwell(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& e) const {
    std::vector<std::string> argv{TARNWELL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {.env = e, .cwd = work()});
  }
};

// This VM boots without isolcpus, nohz_full or rcu_nocbs: the audit must say so and not fail.
TEST_F(IsolationResidency, AuditOfThisHostReportsNoIsolation) {
  const CommandResult text = tarnwell({"runner", "--isolation-audit"}, env());
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("are not isolated (isolcpus=) (/proc/cmdline)"));
  // Without isolated CPUs, ISOL partitioning puts loads and measurement on every CPU.
  EXPECT_THAT(text.out, HasSubstr("WARNING: isolation: load and measurement CPUs overlap"));

  const CommandResult json = tarnwell(
      {"runner", "stress-ng", "--isolation-audit", "--json", "--config", config().string()}, env());
  EXPECT_EQ(json.status, 1) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["cpus"]["measurement"], "1");
  EXPECT_TRUE(doc["facts"]["cmdline"]["isolcpus"].is_null());
  EXPECT_FALSE(doc["summary"]["clean"].get<bool>());
  EXPECT_FALSE(fs::exists(work() / "out")) << "the audit-only mode writes nothing";
}

// Strict audit: the overlap of an unisolated host is critical, the run stops before the tool.
TEST_F(IsolationResidency, StrictAuditStopsBeforeTheTool) {
  auto e = env();
  e["ISOLATION_AUDIT_STRICT"] = "y";
  e["LOAD_CPUS"] = "0-1";
  const CommandResult r =
      tarnwell({"runner", "stress-ng", "--penv", "--config", config().string()}, e);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: isolation: load and measurement CPUs overlap on 1"));
  EXPECT_THAT(r.out, Not(HasSubstr("COMMAND TO RUN:")));
  EXPECT_TRUE(fs::exists(analysis() / "isolation-audit.json"));
}

TEST_F(IsolationResidency, PinnedStressNgIsOnlySeenOnCpu0) {
  const CommandResult r = tarnwell({"runner", "stress-ng", "--config", config().string()}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("INFO: CPU residency: "));
  EXPECT_THAT(r.out, HasSubstr(" per second per thread)"));
  // tarnwell itself is not pinned: its threads may be seen on CPU 1 (and are reported as
  // helpers); the tool's are not.
  EXPECT_THAT(r.out, Not(HasSubstr("WARNING: residency: load thread")));

  const auto audit = nlohmann::json::parse(slurp(analysis() / "isolation-audit.json"));
  EXPECT_EQ(audit["cpus"]["load"], "0");
  const auto residency = nlohmann::json::parse(slurp(analysis() / "cpu-residency.json"));
  EXPECT_GE(residency["samples"].get<int>(), 20);
  ASSERT_TRUE(residency["processes"].contains("stress-ng")) << residency.dump(2);
  EXPECT_EQ(residency["processes"]["tarnwell"]["role"], "other");
  EXPECT_NEAR(residency["achieved_hz"].get<double>(), 10.0, 2.0);
  for (const auto& [name, process] : residency["processes"].items()) {
    if (name == "tarnwell")
      continue;
    EXPECT_EQ(process["cpu_list"], "0") << name;
    EXPECT_EQ(process["role"], "load") << name;
  }
}

// Measuring on CPU 1 with the load on CPU 0: once the tool runs, the runner's own threads (echo
// threads, residency sampler, the waiting main thread) are only ever seen on CPU 0; with
// RUNNER_SELF_AFFINITY=n they stay where they were allowed.
TEST_F(IsolationResidency, RunnerThreadsStayOffTheMeasurementCpu) {
  const CommandResult r = tarnwell({"runner", "stress-ng", "--config", config().string()}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("INFO: runner threads moved to CPUs 0, off the measurement CPUs 1 "
                               "(the tool keeps 0-1;"));
  const auto residency = nlohmann::json::parse(slurp(analysis() / "cpu-residency.json"));
  EXPECT_GE(residency["runner"]["threads"].get<int>(), 4) << residency["runner"].dump(2);
  EXPECT_EQ(residency["runner"]["cpu_list"], "0") << residency["runner"].dump(2);

  auto e = env();
  e["RUNNER_SELF_AFFINITY"] = "n";
  const CommandResult off =
      tarnwell({"runner", "stress-ng", "--penv", "--config", config().string()}, e);
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_THAT(off.out, Not(HasSubstr("runner threads moved")));
}

// A stand-in for stress-ng that starts the real one on CPU 0 and then moves all its threads to
// CPU 1, the measurement CPU: the residency check must catch the move.
TEST_F(IsolationResidency, MigratingStandInIsReported) {
  const fs::path bin = work() / "bin";
  fs::create_directories(bin);
  const fs::path script = bin / "stress-ng";
  write_executable(script,
                   "#!/bin/sh\n"
                   "taskset -c 0 /usr/bin/stress-ng --cpu 1 -t 3s &\n"
                   "pid=$!\n"
                   // Once its worker runs, a second on CPU 0 for the
                   // residency sampler to see it there.
                   "i=0\n"
                   "while ! pgrep -P $pid >/dev/null && [ $i -lt 400 ]; do\n"
                   "  sleep 0.05; i=$((i+1))\n"
                   "done\n"
                   "sleep 1\n"
                   // Only our own stress-ng (taskset execs it, so $! is
                   // its pid) and its busy worker, which moves at once; an
                   // idle parent keeps its last CPU until it wakes.
                   "for p in $pid $(pgrep -P $pid); do\n"
                   "  taskset -a -p -c 1 \"$p\" >/dev/null\n"
                   "done\n"
                   "wait $pid\n");
  // Strict: the run still ends as usual (log copied), then fails with 2.
  auto e = env(bin.string());
  e["CPU_RESIDENCY_STRICT"] = "y";
  const CommandResult r =
      tarnwell({"runner", "stress-ng", "--penv", "--config", config().string()}, e);
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("stress-ng completed successfully\n"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: CPU_RESIDENCY_STRICT: load or helper threads ran on "
                               "measurement-only CPUs 1; the run fails with status 2\n"));
  EXPECT_TRUE(fs::exists(analysis() / "logs/stress-ng-runner.log"));
  EXPECT_THAT(r.out, HasSubstr("WARNING: residency: load thread stress-ng"));
  EXPECT_THAT(r.out, HasSubstr("seen on measurement CPUs 1"));
  const auto residency = nlohmann::json::parse(slurp(analysis() / "cpu-residency.json"));
  EXPECT_EQ(residency["processes"]["stress-ng-cpu"]["cpu_list"], "0-1") << residency.dump(2);
  EXPECT_FALSE(residency["warnings"].empty());
}

}  // namespace
}  // namespace tarnwell::testing
