// The latency report of a stage, over a fabricated stage: a measured pod, one without a run, one
// whose record cannot be read, one whose runner failed, and a load pod the report leaves out.

#include "system/stage_latency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "runner_impl/latency/latency_compare.hpp"
#include "runner_impl/latency/latency_report.hpp"
#include "runner_impl/latency/stage_latency_report.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "system/runner_config_yaml.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
namespace latency = runner_impl::latency;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;
using ::testing::HasSubstr;

const fs::path k_fixtures = fs::path(TARNWELL_SOURCE_DIR) / "tests/fixtures/latency";

struct FakePod {
  std::string name;
  std::string role;
  std::string runner;
  shared::EnvMap env;
  std::optional<int32_t> status;
  const char* run;  // "cyclictest": a run with cyclictest's JSON (CPUs 0 and 1), "broken": an
                    // unreadable latency.json, nullptr: no run directory
};

class StageLatency : public ::testing::Test {
 protected:
  void SetUp() override {
    m_stage = m_tmp.path() / "sim";
    fs::create_directories(m_stage / "configs");
    const std::vector<FakePod> pods = {
        {"sim-load-r0", "load", "stress-ng", {{"LOAD_CPUS", "0"}}, 0, nullptr},
        {"sim-meas-r0",
         "measurement",
         "cyclictest",
         {{"MEASUREMENT_CPUS", "0-1"}, {"LATENCY_P99_US", "100"}, {"LATENCY_MAX_US", "100000"}},
         0,
         "cyclictest"},
        {"sim-gone-r0", "measurement", "cyclictest", {{"MEASUREMENT_CPUS", "2"}}, 0, nullptr},
        {"sim-broken-r0", "measurement", "cyclictest", {{"MEASUREMENT_CPUS", "3"}}, 0, "broken"},
        {"sim-bad-r0",
         "mixed",
         "cyclictest",
         {{"LOAD_CPUS", "4"}, {"MEASUREMENT_CPUS", "5"}},
         3,
         "cyclictest"},
    };
    StageManifest manifest;
    manifest.stage_name = "sim";
    for (const auto& p : pods) {
      StagedPodEntry e;
      e.pod_name = p.name;
      e.pod_yaml_relpath = "pods/" + p.name + ".pod.yaml";
      e.config_relpath = "configs/" + p.name + ".config.yaml";
      e.runner_name = p.runner;
      e.image = "img";
      e.role = p.role;
      manifest.pods.push_back(e);
      ASSERT_TRUE(write_runner_config(m_stage / e.config_relpath, p.env));
      AppliedPod a{p.name, "qz-sim-taskset-" + p.name, p.status, std::nullopt};
      if (p.run != nullptr) {
        const fs::path run = m_tmp.path() / "runs" / p.name / "run-1";
        fs::create_directories(run / "analysis");
        fs::create_directories(run / "cyclictest");
        if (std::string(p.run) == "broken")
          write(run / "analysis" / "latency.json", "{\"metadata\": {\"tool\": ");
        else
          fs::copy_file(k_fixtures / "cyclictest-2threads-overflow.json",
                        run / "cyclictest" / "cyclictest.json");
        a.run_dir = run;
      }
      m_applied.push_back(a);
    }
    write(m_stage / "manifest.json", serialize_stage_manifest(manifest));
  }

  latency::StageLatencyReport report() {
    auto input = load_stage_latency_input(m_stage);
    EXPECT_TRUE(input.has_value() && input->has_value());
    return latency::build_stage_latency_report(**input);
  }

  TempDir m_tmp;
  fs::path m_stage;
  std::vector<AppliedPod> m_applied;
};

TEST_F(StageLatency, MeasurementPodsAreReportedMeasuredMissingOrFailedWithTheirCpus) {
  ASSERT_TRUE(write_apply_record(m_stage, "taskset", m_applied));
  const auto r = report();
  ASSERT_EQ(r.pods.size(), 4u) << "the load pod is not a measurement pod";
  struct Expect {
    const char* pod;
    latency::PodOutcome outcome;
    std::string reason;  // a part of it
    bool record;
  };
  const Expect expected[] = {
      {"sim-meas-r0", latency::PodOutcome::Measured, "", true},
      {"sim-gone-r0", latency::PodOutcome::Missing, "no run directory", false},
      {"sim-broken-r0", latency::PodOutcome::Missing, "analysis/latency.json", false},
      {"sim-bad-r0", latency::PodOutcome::Failed, "the runner ended with status 3", true},
  };
  for (std::size_t i = 0; i < r.pods.size(); ++i) {
    SCOPED_TRACE(expected[i].pod);
    EXPECT_EQ(r.pods[i].pod.pod, expected[i].pod);
    EXPECT_EQ(r.pods[i].outcome, expected[i].outcome);
    EXPECT_THAT(r.pods[i].reason, HasSubstr(expected[i].reason));
    EXPECT_EQ(r.pods[i].record != nullptr, expected[i].record);
  }
  EXPECT_EQ(latency::stage_report_summary(r),
            "4 measurement pods: 1 measured, 2 missing, 1 failed");
  EXPECT_EQ(latency::stage_report_status(r), 1);

  // Every series names its pod and the CPUs the pod was given.
  const auto doc = latency::stage_report_json(r);
  EXPECT_EQ(doc["stage_dir"], m_stage.string());
  std::map<std::string, std::string> placed;
  for (const auto& pod : doc["pods"]) {
    if (pod["latency"].is_null())
      continue;
    ASSERT_FALSE(pod["latency"]["series"].empty());
    for (const auto& s : pod["latency"]["series"]) {
      EXPECT_EQ(s["pod"], pod["pod"]);
      placed[s["pod"].get<std::string>()] = s["placed_cpus"].get<std::string>();
    }
  }
  EXPECT_EQ(placed,
            (std::map<std::string, std::string>{{"sim-meas-r0", "0-1"}, {"sim-bad-r0", "5"}}));

  // JUnit: pod x CPU x gate (two gates, CPUs 0 and 1), "measured" per CPU without gates, and one
  // failing "measurement" case per missing or failed pod.
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(latency::stage_report_junit(r).c_str()));
  std::map<std::string, std::vector<std::string>> cases;
  std::size_t failures = 0;
  for (auto suite : xml.child("testsuites").children("testsuite"))
    for (auto tc : suite.children("testcase")) {
      cases[suite.attribute("name").value()].push_back(
          std::string(tc.attribute("classname").value()) + " " + tc.attribute("name").value());
      failures += tc.child("failure") ? 1 : 0;
    }
  using V = std::vector<std::string>;
  EXPECT_EQ(cases["sim-meas-r0"],
            (V{"sim-meas-r0.cpu0.thread max<=100000us", "sim-meas-r0.cpu0.thread p99<=100us",
               "sim-meas-r0.cpu1.thread max<=100000us", "sim-meas-r0.cpu1.thread p99<=100us"}));
  EXPECT_EQ(cases["sim-gone-r0"], (V{"sim-gone-r0 measurement"}));
  EXPECT_EQ(cases["sim-broken-r0"], (V{"sim-broken-r0 measurement"}));
  EXPECT_EQ(cases["sim-bad-r0"], (V{"sim-bad-r0 measurement", "sim-bad-r0.cpu0.thread measured",
                                    "sim-bad-r0.cpu1.thread measured"}));
  EXPECT_EQ(std::string(xml.child("testsuites").attribute("failures").value()),
            std::to_string(failures));
  EXPECT_GE(failures, 3u);
}

// The files land in STAGE/report, and `runner --latency-report STAGE` gives the same JSON; a
// directory that is not a stage is not taken for one, and a report that cannot be written is an
// error naming the file.
TEST_F(StageLatency, WrittenReportAndLatencyReportOfTheStageAgree) {
  ASSERT_TRUE(write_apply_record(m_stage, "taskset", m_applied));
  auto dir = latency::write_stage_report(report());
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, m_stage / "report");
  for (const char* f : {"latency.json", "latency.svg", "latency-junit.xml"})
    EXPECT_TRUE(fs::is_regular_file(*dir / f)) << f;

  const latency::StageLoader loader = [](const fs::path& p) { return load_stage_latency_input(p); };
  std::ostringstream out, err;
  const fs::path junit = m_tmp.path() / "j.xml";
  EXPECT_EQ(latency::run_latency_report({"--json", "--junit", junit.string(), m_stage.string()},
                                        out, err, &loader),
            1)
      << err.str();
  EXPECT_EQ(out.str(), slurp(*dir / "latency.json"));
  EXPECT_EQ(slurp(junit), slurp(*dir / "latency-junit.xml"));
  std::ostringstream text;
  EXPECT_EQ(latency::run_latency_report({(m_stage / ".").string()}, text, err, &loader), 1);
  EXPECT_THAT(text.str(), HasSubstr("pod sim-gone-r0 (measurement, CPUs 2): missing: "));
  EXPECT_THAT(text.str(), HasSubstr("4 measurement pods: 1 measured, 2 missing, 1 failed\n"));
  std::ostringstream usage;
  EXPECT_EQ(latency::run_latency_report({m_stage.string(), m_stage.string()}, text, usage, &loader),
            2);
  EXPECT_THAT(usage.str(), HasSubstr("is a stage"));

  EXPECT_FALSE(load_stage_latency_input(m_tmp.path() / "runs").has_value());
  write(m_tmp.path() / "runs" / "manifest.json", "{\"not\": \"a stage\"}");
  EXPECT_FALSE(load_stage_latency_input(m_tmp.path() / "runs").has_value());

  fs::remove_all(m_stage / "report");
  write(m_stage / "report", "a file where the report directory goes");
  auto failed = latency::write_stage_report(report());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr((m_stage / "report").string()));
}

// In a comparison a stage is one run: its measured pods' CPUs in one record with an "all" series
// over them. Two pods that report the same CPU cannot be told apart and are refused; pods that did
// not measure are named.
TEST_F(StageLatency, AStageIsOneRunOfAComparison) {
  ASSERT_TRUE(write_apply_record(m_stage, "taskset", m_applied));
  std::vector<std::string> notes;
  auto r = report();
  auto both = latency::stage_run_record(r, notes);
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both.error(), HasSubstr("cpu0 thread is measured by more than one pod"));

  std::erase_if(r.pods, [](const auto& p) { return p.pod.pod == "sim-bad-r0"; });
  notes.clear();
  auto one = latency::stage_run_record(r, notes);
  ASSERT_TRUE(one.has_value()) << one.error();
  std::vector<int32_t> cpus;
  for (const auto& s : one->series)
    cpus.push_back(s.cpu);
  EXPECT_EQ(cpus, (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(one->series[2].count, one->series[0].count + one->series[1].count);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_THAT(notes[0], HasSubstr("pod sim-gone-r0 missing: "));

  // The command reads the stage as one run on each side: too few runs to decide, named pods.
  const latency::StageLoader loader = [](const fs::path& p) { return load_stage_latency_input(p); };
  std::ostringstream out, err;
  EXPECT_EQ(
      latency::run_latency_compare(
          {"--baseline", m_stage.string(), "--candidate", m_stage.string()}, out, err, &loader),
      2)
      << "the failed pod measures the same CPUs as the measured one";
  EXPECT_THAT(err.str(), HasSubstr("measured by more than one pod"));
}

// Without an apply record (a stage played without waiting), each pod's run is looked for where
// kube-play puts it, by the configuration name its log records; its status is unknown.
TEST_F(StageLatency, WithoutAnApplyRecordRunsAreFoundInTheStage) {
  const fs::path run = m_stage / "cyclictest-runner" / "single" / "run-20261213-101500";
  fs::create_directories(run / "analysis");
  fs::create_directories(run / "cyclictest");
  fs::copy_file(k_fixtures / "cyclictest-2threads-overflow.json",
                run / "cyclictest" / "cyclictest.json");
  write(run / "cyclictest-runner.log", "CONFIG_NAME=sim-meas-r0.config.yaml\n");
  const auto r = report();
  ASSERT_EQ(r.pods.size(), 4u);
  EXPECT_EQ(r.pods[0].outcome, latency::PodOutcome::Measured);
  EXPECT_EQ(r.pods[0].pod.run_dir, run);
  EXPECT_FALSE(r.pods[0].pod.runner_status.has_value());
  for (std::size_t i = 1; i < r.pods.size(); ++i)
    EXPECT_EQ(r.pods[i].outcome, latency::PodOutcome::Missing) << r.pods[i].pod.pod;
}

}  // namespace
}  // namespace tarnwell::system
