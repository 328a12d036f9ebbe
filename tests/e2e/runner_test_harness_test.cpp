// `tarnwell runner test` over the shipped example configurations, with the real binary, real
// stress-ng, cyclictest and perf, and the rteval stand-in from tests/fixtures/bin.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/process.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandResult;
using tarnwell::testing::lines_of;
using tarnwell::testing::run_command;
using tarnwell::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path k_source = TARNWELL_SOURCE_DIR;
const fs::path k_examples = k_source / "examples/runner";
const fs::path k_fixture_bin = k_source / "tests/fixtures/bin";

std::vector<std::string> example_names(const std::string& runner_dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(k_examples / runner_dir / "test_config_examples"))
    if (e.path().extension() == ".yaml")
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// True when the stress-ng on this host has the stressor `name`.
bool stress_ng_has(const std::string& name) {
  const CommandResult r = run_command({"stress-ng", "--stressors"});
  return r.status == 0 && (" " + r.out + " ").find(" " + name + " ") != std::string::npos;
}

// The lines of the final report ("all" mode), from its first rule to the end.
std::vector<std::string> final_report_lines(const std::string& out) {
  const std::string marker = std::string(70, '=') + "\n=== Final Results ===";
  const std::size_t at = out.rfind(marker);
  if (at == std::string::npos)
    return {};
  return lines_of(out.substr(at));
}

// True when some line starts with `prefix`.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// True when this kernel lists the timerlat tracer; without it rteval's timerlat examples are
// skipped by the harness, not run.
bool kernel_has_timerlat() {
  for (const char* path :
       {"/sys/kernel/tracing/available_tracers", "/sys/kernel/debug/tracing/available_tracers"}) {
    std::ifstream in(path);
    for (std::string word; in >> word;)
      if (word == "timerlat")
        return true;
  }
  return false;
}

// The configuration name padded as the final report writes it.
std::string padded(const std::string& name) {
  return name + std::string(name.size() < 40 ? 40 - name.size() : 0, ' ') + " ";
}

class RunnerTestHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = tarnwell::testing::current_environment();
    m_path = k_fixture_bin.string() + ":" + env["PATH"];
  }

  CommandResult harness(std::vector<std::string> args) const {
    args.insert(args.begin(), {TARNWELL_BINARY, "runner", "test"});
    auto env = tarnwell::testing::current_environment();
    env["PATH"] = m_path;
    return run_command(args, {.env = env, .cwd = m_work.path()});
  }

  // Skips the test when a program the rteval examples need is not installed.
  void require_rteval_tools() {
    if (!tarnwell::shared::find_program("rteval", m_path))
      GTEST_SKIP() << "the rteval stand-in tests/fixtures/bin/rteval is missing";
    if (!tarnwell::shared::find_program("rtla", m_path))
      GTEST_SKIP() << "rtla is not installed (the rtla package); the timerlat examples need it";
  }

  std::string out_dir() const { return (m_work.path() / "out").string(); }

  std::string m_path;
  TempDir m_work;
};

// Without --config-dir a named runner's examples are found beside the build tree. The harness's
// own --list shows where they came from; an installed copy under /usr/share may be listed too,
// so the check names the build tree's file instead of counting.
TEST_F(RunnerTestHarness, FindsTheExamplesBesideTheBuildTree) {
  if (fs::path(TARNWELL_BINARY).parent_path().parent_path() != k_source)
    GTEST_SKIP() << "the build directory is not directly inside the source tree";
  const fs::path defaults = k_examples / "stress-ng/test_config_examples/defaults.yaml";
  const CommandResult listed =
      harness({"--runners", "stress_ng", "--config-name", "defaults.yaml", "--list"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\n- " + defaults.string() + "\n"));
  EXPECT_THAT(listed.out, Not(HasSubstr("Available runners")));

  const CommandResult r = harness(
      {"--runners", "stress_ng", "--config-name", "defaults.yaml", "--output-dir", out_dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("Using runner command: ") + TARNWELL_BINARY +
                               " runner\nOK defaults.yaml fingerprint="));
  EXPECT_THAT(r.out, HasSubstr("  INVALID: 0  NOT_SUPPORTED: 0\n"));
}

// --list is handed on where it was given: a value option after it keeps its own (missing) value
// instead of taking --list.
TEST_F(RunnerTestHarness, ListKeepsItsPlaceAmongTheArguments) {
  const std::string dir = (k_examples / "stress-ng/test_config_examples").string();
  const CommandResult r = harness({"--runners", "stress_ng", "--config-dir", dir, "--config-name",
                                   "defaults.yaml", "--list", "--config-name"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Configs for runner stress_ng (" +
                               std::to_string(example_names("stress-ng").size()) + " found):\n"));
}

// A plan that fails validation is still printed, so the harness reports the failing check.
TEST_F(RunnerTestHarness, InvalidPlanReportsItsOwnFirstError) {
  const fs::path dir = m_work.path() / "configs";
  fs::create_directories(dir);
  std::ofstream(dir / "empty_duration.yaml")
      << "env:\n- {name: DURATION, value: ''}\n- {name: GEN_REPORT, value: n}\n"
         "- {name: PARTITION_TYPE, value: CUSTOM}\n- {name: LOAD_CPUS, value: '0'}\n";
  const CommandResult r =
      harness({"--runners", "stress_ng", "--config-dir", dir.string(), "--output-dir", out_dir()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("INVALID empty_duration.yaml errors=1 "
                               "first_error=E_EMPTY_TOOL_ARGV\n"));
}

TEST_F(RunnerTestHarness, EveryShippedExampleValidates) {
  require_rteval_tools();
  const CommandResult r = harness({"--runners", "all", "--mode", "validate", "--config-dir",
                                   k_examples.string(), "--output-dir", out_dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const bool timerlat = kernel_has_timerlat();
  // Each suite's lines end with its Total line; suites are ordered by name.
  std::size_t from = 0;
  for (const char* dir : {"cyclictest", "oslat", "rteval", "stress-ng"}) {
    const std::size_t total_at = r.out.find("Total: ", from);
    ASSERT_NE(total_at, std::string::npos) << r.out;
    const std::string section = r.out.substr(from, total_at - from);
    from = r.out.find('\n', total_at) + 1;
    const auto names = example_names(dir);
    std::size_t skipped = 0;
    for (const auto& n : names) {
      if (!timerlat &&
          section.find("SKIPPED " + n + " missing: timerlat tracer\n") != std::string::npos) {
        ++skipped;
        continue;
      }
      EXPECT_THAT(section, HasSubstr("OK " + n + " fingerprint=")) << dir;
    }
    const std::string total = "Total: " + std::to_string(names.size()) +
                              "  OK: " + std::to_string(names.size() - skipped) +
                              "  INVALID: 0  NOT_SUPPORTED: 0" +
                              (skipped ? "  SKIPPED: " + std::to_string(skipped) : "") + "\n";
    EXPECT_EQ(r.out.substr(total_at, from - total_at), total) << dir;
  }
  // The examples that name cyclictest never need the kernel's timerlat tracer.
  EXPECT_THAT(r.out, HasSubstr("OK cyclictest.yaml fingerprint="));
  EXPECT_THAT(r.out, Not(HasSubstr("Final Results")));
}

TEST_F(RunnerTestHarness, BrokenConfigurationsFailAndTheSuiteGoesOn) {
  // Discovery below --config-dir, so that only these three are run.
  const fs::path base = m_work.path() / "configs";
  const fs::path dir = base / "stress-ng" / "test_config_examples";
  fs::create_directories(dir);
  fs::copy_file(k_examples / "stress-ng/test_config_examples/defaults.yaml", dir / "c_good.yaml");
  std::ofstream(dir / "a_bad_yaml.yaml") << "spec:\n  containers: [unclosed\n";
  std::ofstream(dir / "b_unknown_var.yaml")
      << "spec:\n  containers:\n    - name: c\n      env:\n        - {name: EVENT, value: x}\n"
         "        - {name: GEN_REPORT, value: n}\n";

  const CommandResult validate =
      harness({"--runners", "all", "--config-dir", base.string(), "--output-dir", out_dir()});
  EXPECT_EQ(validate.status, 1) << validate.out << validate.err;
  EXPECT_THAT(validate.out,
              HasSubstr("INVALID a_bad_yaml.yaml errors=1 first_error=E_PARSE_PLAN_JSON\n"
                        "INVALID b_unknown_var.yaml errors=1 first_error=E_PARSE_PLAN_JSON\n"
                        "OK c_good.yaml fingerprint="));
  EXPECT_THAT(validate.out, HasSubstr("Total: 3  OK: 1  INVALID: 2  NOT_SUPPORTED: 0\n"));

  const CommandResult all = harness({"--runners", "all", "--mode", "all", "--config-dir",
                                     base.string(), "--output-dir", out_dir()});
  EXPECT_EQ(all.status, 1) << all.out << all.err;
  const auto report = final_report_lines(all.out);
  EXPECT_TRUE(has_line(report, "    FAIL          " + padded("a_bad_yaml.yaml") +
                                   "-- Validate-only failed (exit 2)"))
      << all.out;
  EXPECT_TRUE(has_line(report, "    FAIL          " + padded("b_unknown_var.yaml") +
                                   "-- Validate-only failed (exit 2)"));
  EXPECT_TRUE(has_line(report, "    PASS          " + padded("c_good.yaml")));
  EXPECT_TRUE(has_line(report, "  FAIL  stress_ng        1/3 passed, 2 failed, 0 spikes ("));
}

// Without rteval on PATH its examples are skipped, naming the tool, and the harness succeeds.
TEST_F(RunnerTestHarness, HostWithoutTheToolSkipsItsConfigurations) {
  const auto env = tarnwell::testing::current_environment();
  const std::string host_path = env.count("PATH") ? env.at("PATH") : "";
  if (tarnwell::shared::find_program("rteval", host_path))
    GTEST_SKIP() << "rteval is installed on this host";
  m_path = host_path;
  const CommandResult r =
      harness({"--runners", "rteval", "--config-dir", (k_examples / "rteval").string(),
               "--config-name", "cyclictest.yaml", "--output-dir", out_dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nSKIPPED cyclictest.yaml missing: rteval\n"
                               "Total: 1  OK: 0  INVALID: 0  NOT_SUPPORTED: 0  SKIPPED: 1\n"));

  const CommandResult all = harness({"--runners", "rteval", "--mode", "all", "--config-dir",
                                     (k_examples / "rteval").string(), "--config-name",
                                     "cyclictest.yaml", "--output-dir", out_dir()});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_THAT(all.out, Not(HasSubstr("appears to be broken")));
  EXPECT_TRUE(has_line(final_report_lines(all.out),
                       "  SKIP  rteval           0/1 passed, 0 failed, 0 spikes, 1 skipped ("))
      << all.out;
}

TEST_F(RunnerTestHarness, EveryShippedExampleRunsForReal) {
  require_rteval_tools();
  // Examples the host's own tools cannot run are left out (and named here when it happens).
  const fs::path base = m_work.path() / "examples";
  std::vector<std::string> left_out;
  std::map<std::string, std::size_t> counts;
  for (const char* dir : {"cyclictest", "oslat", "rteval", "stress-ng"}) {
    const fs::path to = base / dir / "test_config_examples";
    fs::create_directories(to);
    for (const auto& n : example_names(dir)) {
      if (n == "test_type_mmaptorture.yaml" && !stress_ng_has("mmaptorture")) {
        left_out.push_back(n);
        continue;
      }
      fs::copy_file(k_examples / dir / "test_config_examples" / n, to / n);
      ++counts[dir];
    }
  }
  if (!left_out.empty())
    std::cout << "left out (not supported by this host's tools): " << left_out.front() << "\n";

  const CommandResult r = harness({"--runners", "all", "--mode", "all", "--config-dir",
                                   base.string(), "--output-dir", out_dir()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto report = final_report_lines(r.out);
  ASSERT_FALSE(report.empty()) << r.out;
  EXPECT_FALSE(has_line(report, "    FAIL")) << r.out.substr(r.out.rfind("=== Final Results"));
  // rteval latencies on a shared host may exceed the thresholds: a spike still passes. Without the
  // kernel's timerlat tracer the timerlat examples are skipped.
  std::size_t skipped = 0;
  for (const auto& n : example_names("rteval")) {
    if (!kernel_has_timerlat() &&
        has_line(report, "    SKIP          " + padded(n) + "-- missing: timerlat tracer")) {
      ++skipped;
      continue;
    }
    EXPECT_TRUE(has_line(report, "    PASS          " + padded(n)) ||
                has_line(report, "    PASS (spike)  " + padded(n)))
        << n;
  }
  for (const auto& n : example_names("stress-ng")) {
    if (std::find(left_out.begin(), left_out.end(), n) == left_out.end()) {
      EXPECT_TRUE(has_line(report, "    PASS          " + padded(n))) << n;
    }
  }
  const auto counted = [](std::size_t n) { return std::to_string(n) + "/" + std::to_string(n); };
  const std::string rteval_passed =
      std::to_string(counts["rteval"] - skipped) + "/" + std::to_string(counts["rteval"]);
  EXPECT_TRUE(
      has_line(report, "  PASS  rteval           " + rteval_passed + " passed, 0 failed, "));
  EXPECT_TRUE(has_line(report, "  PASS  stress_ng        " + counted(counts["stress-ng"]) +
                                   " passed, 0 failed, 0 spikes ("));
  const std::size_t all =
      counts["cyclictest"] + counts["oslat"] + counts["rteval"] + counts["stress-ng"];
  EXPECT_TRUE(has_line(report, "  PASS  TOTAL            " + std::to_string(all - skipped) + "/" +
                                   std::to_string(all) + " passed, 0 failed, "));
  EXPECT_EQ(report.back(), std::string(70, '='));
}

}  // namespace
