// The shipped template latency-under-load applied with each backend on this host (real podman,
// cyclictest and stress-ng, durations shortened): the apply ends with the stage's latency report,
// whose JUnit python's XML parser reads and names the measurement pod, and `runner
// --latency-report STAGE` gives the same document afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/run_command.hpp"
#include "system/lifecycle_naming.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;
using ::testing::HasSubstr;

// The testcases of a JUnit file as "suite classname name", one a line, and the failures.
constexpr const char* k_read_junit = R"py(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
for suite in root.findall("testsuite"):
    for case in suite.findall("testcase"):
        print(suite.get("name"), case.get("classname"), case.get("name"),
              "failed" if case.find("failure") is not None else "ok")
)py";

// Replaces every `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class LatencyUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CONTAINERS_CONF",
             (std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf").c_str(), 1);
    m_name = "e2e-lul-" + std::to_string(::getpid());
    m_image = "localhost/tarnwell-e2e-" + m_name + ":test";
    const CommandResult built =
        run_command({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh", "--binary",
                     TARNWELL_BINARY, "--tag", m_image, "--test"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The shipped template under the test's name and image, its runs shortened: the load covers
    // the measurement, and 4 s at 500 us still gives p99.9 its samples.
    std::string text =
        slurp(fs::path(TARNWELL_SOURCE_DIR) / "system_registry/latency-under-load/profile.yaml");
    text = replaced(text, "name: latency-under-load", "name: " + m_name);
    text = replaced(text, "localhost/tarnwell:0.5.1", m_image);
    text = replaced(text, "DURATION: 25s", "DURATION: 7s");
    text = replaced(text, "DURATION: 20s", "DURATION: 4s");
    // Placed as on a host of 2 CPUs whatever this one has: the load on 0, the measurement on 1.
    text =
        replaced(text, "    hkPerNumaMin: 0\n",
                 "    hkPerNumaMin: 0\n    topologySnapshot:\n      nodes:\n        node0: 0-1\n");
    m_profile = m_tmp.path() / "profile.yaml";
    write(m_profile, text);
  }

  void TearDown() override {
    for (const char* backend : {"kube-play", "podman-run"})
      for (const auto& id : compute_run_ids(m_name, backend, 2)) {
        run_command({"podman", "pod", "rm", "-f", "-t", "0", id});
        run_command({"podman", "rm", "-f", "-t", "0", id});
      }
    run_command({"podman", "rmi", "-f", m_image});
  }

  CommandResult tarnwell(std::vector<std::string> args) {
    args.insert(args.begin(), TARNWELL_BINARY);
    return run_command(args);
  }

  TempDir m_tmp;
  std::string m_name, m_image;
  fs::path m_profile;
};

TEST_F(LatencyUnderLoad, EveryBackendEndsWithTheStageReport) {
  const std::string pod = m_name + "-latency-r0";
  for (const std::string backend : {"kube-play", "podman-run", "taskset"}) {
    SCOPED_TRACE(backend);
    // kube-play as a newcomer runs it (a temporary work directory, kept for the results); the
    // others into a work directory, the load beside the measurement.
    const fs::path tmp = m_tmp.path() / ("tmp-" + backend);
    fs::create_directories(tmp);
    std::vector<std::string> args{"system", "--backend", backend, "apply", m_profile.string()};
    if (backend != "kube-play")
      for (const std::string& a :
           {std::string("--concurrent"), std::string("--work-dir"), tmp.string(),
            std::string("--mount-dir"), (m_tmp.path() / ("mount-" + backend)).string()})
        args.push_back(a);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const CommandResult applied = tarnwell(args);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(applied.status, 0) << applied.err;
    fs::path stage = tmp / m_name;
    if (backend == "kube-play")
      stage = fs::directory_iterator(tmp)->path() / m_name;
    const fs::path report = stage / "report";
    EXPECT_THAT(applied.err, HasSubstr("latency report: " + report.string() +
                                       " (1 measurement pod: 1 measured, 0 missing, 0 failed)\n"));

    const CommandResult junit =
        run_command({"python3", "-c", k_read_junit, (report / "latency-junit.xml").string()});
    ASSERT_EQ(junit.status, 0) << junit.err;
    // The template sets no gate: one passing "measured" case for the pod's one CPU.
    EXPECT_EQ(junit.out, pod + " " + pod + ".cpu1.thread measured ok\n");
    const std::string json = slurp(report / "latency.json");
    EXPECT_THAT(json, HasSubstr("\"placed_cpus\": \"1\""));
    EXPECT_THAT(slurp(report / "latency.svg"), HasSubstr(pod + " (CPUs 1)"));

    const CommandResult again = tarnwell({"runner", "--latency-report", "--json", stage.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, json);
  }
}

}  // namespace
}  // namespace tarnwell::system
