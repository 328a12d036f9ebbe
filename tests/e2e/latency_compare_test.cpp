// Real repeated cyclictest runs of this host compared with `--latency-compare`: one set of runs
// against another set from the same set-up, and each against itself, must never come out
// "regressed"; the JUnit document is read by python3's xml parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_command.hpp"
#include "support/runner_workdir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture adds nothing to RunnerWorkdir; tmp, write_config, runner and base_env come from
// there.
class LatencyCompareRuns : public RunnerWorkdir {};

// The reader fails unless each (classname, name) pair is unique and every child of a testcase is a
// <skipped> with a message. A <failure> element therefore fails it. It prints the suite's tests
// and failures counts.
constexpr const char* k_read_junit = R"py(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suite = root.find("testsuite")
names = set()
for case in suite.findall("testcase"):
    key = (case.get("classname"), case.get("name"))
    assert key not in names, key
    names.add(key)
    for child in case:
        assert child.tag == "skipped", child.tag
        assert child.get("message"), key
print(suite.get("tests"), suite.get("failures"))
)py";

TEST_F(LatencyCompareRuns, RepeatedRunsOfOneSetUpNeverRegress) {
  // Twelve 1 s runs at 100us: 10,000 samples each, enough for an exact p99.9.
  constexpr int k_runs = 12;
  const fs::path out = tmp.path() / "out";
  const auto cfg = write_config("c.yaml", {{"DURATION", "1s"},
                                           {"INTERVAL", "100"},
                                           {"GEN_REPORT", "n"},
                                           {"PARTITION_TYPE", "CUSTOM"},
                                           {"LOAD_CPUS", "0"},
                                           {"MEASUREMENT_CPUS", "1"}});
  // Every run writes under the same out directory, each into its own run directory below
  // cyclictest-runner/single.
  for (int i = 0; i < k_runs; ++i) {
    const auto r =
        runner({"cyclictest", "--config", cfg.string(), "--output-dir", out.string()}, base_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<std::string> runs;
  for (const auto& e : fs::directory_iterator(out / "cyclictest-runner" / "single"))
    runs.push_back(e.path().string());
  // Sorting by name fixes which six runs go into each half.
  std::sort(runs.begin(), runs.end());
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(k_runs));
  const std::vector<std::string> first(runs.begin(), runs.begin() + k_runs / 2);
  const std::vector<std::string> second(runs.begin() + k_runs / 2, runs.end());

  // The extra arguments are appended after both run lists, so the JUnit and SVG options follow
  // --candidate.
  auto compare = [&](const std::vector<std::string>& b, const std::vector<std::string>& c,
                     std::vector<std::string> extra) {
    std::vector<std::string> args = {"--latency-compare", "--baseline"};
    args.insert(args.end(), b.begin(), b.end());
    args.push_back("--candidate");
    args.insert(args.end(), c.begin(), c.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return runner(args, base_env());
  };
  const std::string junit = (tmp.path() / "halves.xml").string();
  const auto halves =
      compare(first, second, {"--junit", junit, "--svg", (tmp.path() / "halves.svg").string()});
  EXPECT_EQ(halves.status, 0) << halves.out << halves.err;
  EXPECT_THAT(halves.out, Not(HasSubstr("REGRESSED"))) << halves.out;
  EXPECT_THAT(halves.out, HasSubstr("SUMMARY: 2 series: 0 regressed"));
  EXPECT_THAT(halves.out, HasSubstr("6 baseline runs, 6 candidate runs"));

  // Each half and all twelve runs are compared with themselves. std::as_const gives the third
  // entry the same pointer-to-const type as the first two.
  for (const std::vector<std::string>* set : {&first, &second, &std::as_const(runs)}) {
    const auto self = compare(*set, *set, {});
    EXPECT_EQ(self.status, 0) << self.out << self.err;
    for (const auto& line : lines_of(self.out)) {
      if (line.starts_with("SUMMARY"))
        continue;
      // Apart from the summary, a self-comparison may only say UNCHANGED or INCONCLUSIVE, never
      // anything worse.
      EXPECT_TRUE(line.starts_with("UNCHANGED") || line.starts_with("INCONCLUSIVE")) << line;
    }
  }

  std::ofstream(tmp.path() / "j.py") << k_read_junit;
  const auto read = run_command({"/usr/bin/python3", (tmp.path() / "j.py").string(), junit});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  // There must be eight test cases and no failures.
  EXPECT_EQ(read.out, "8 0\n");
  // A successful render shows the SVG is readable by an outside tool, not only well-formed.
  const auto png = run_command({"/usr/bin/rsvg-convert", (tmp.path() / "halves.svg").string(), "-o",
                                (tmp.path() / "halves.png").string()});
  EXPECT_EQ(png.status, 0) << png.err;
}

}  // namespace
}  // namespace tarnwell::testing
