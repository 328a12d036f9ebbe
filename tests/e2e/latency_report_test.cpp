// `tarnwell runner --latency-report` on run directories made of real cyclictest output: the table,
// the gates' exit statuses, and files outside readers accept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_command.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path k_fixtures = fs::path(TARNWELL_SOURCE_DIR) / "tests/fixtures/latency";

CommandResult report(std::vector<std::string> args) {
  args.insert(args.begin(), {TARNWELL_BINARY, "runner", "--latency-report"});
  return run_command(args, {});
}

constexpr const char* k_read_outputs = R"py(
import sys, xml.etree.ElementTree as ET
junit = ET.parse(sys.argv[1]).getroot()
assert junit.tag == "testsuites", junit.tag
print(junit.get("tests"), junit.get("failures"), junit.get("skipped"),
      [s.get("tests") for s in junit.findall("testsuite")])
svg = ET.parse(sys.argv[2]).getroot()
print(svg.tag, len(svg.findall("{http://www.w3.org/2000/svg}svg")))
)py";

TEST(LatencyReport, ReadsRunAndStageDirectoriesAndGates) {
  TempDir tmp;
  const fs::path stage = tmp.path() / "stage";
  const fs::path run = stage / "pod-a" / "cyclictest-runner" / "single" / "run-1";
  const fs::path other = stage / "pod-b" / "cyclictest-runner" / "single" / "run-1";
  for (const auto& [dir, file] : {std::pair{run, "cyclictest-2threads-overflow.json"},
                                  std::pair{other, "cyclictest-nsecs.json"}}) {
    fs::create_directories(dir / "analysis");
    fs::create_directories(dir / "cyclictest");
    fs::copy_file(k_fixtures / file, dir / "cyclictest" / "cyclictest.json");
  }

  auto r = report({run.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, run.string() +
                       ": cyclictest 2.40\n"
                       "CPU   CONTEXT         N       P50         P99       P99.9         MAX  "
                       "OVERFLOW\n"
                       "0     thread       1880      37us       415us         n/a      8654us      "
                       "  17\n"
                       "1     thread       1792      38us    >=2000us         n/a     15402us      "
                       "  25\n"
                       "all   thread       3672      37us    >=2000us    >=2000us     15402us      "
                       "  42\n");

  // A met gate, and an undecidable one (a lower bound below its limit), exit 0.
  r = report({"--gate", "max<=20ms", "--gate", "p99<=3ms", run.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("UNDECIDED: cpu1 thread p99>=2000us is only a lower bound"));

  const fs::path junit = tmp.path() / "junit.xml";
  const fs::path svg = tmp.path() / "latency.svg";
  r = report(
      {"--gate", "p99<=500us", "--junit", junit.string(), "--svg", svg.string(), stage.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("FAIL: cpu1 thread p99>=2000us exceeds the limit of 500us"));
  EXPECT_THAT(r.out, HasSubstr(other.string() + ": cyclictest 2.40\n"));
  const auto read = run_command({"python3", "-c", k_read_outputs, junit.string(), svg.string()});
  EXPECT_EQ(read.status, 0) << read.err;
  // Two runs, two CPUs and one CPU, one gate each; the -N run's 500ns limit left every sample
  // in the overflow, so its p99 is only a lower bound: skipped.
  EXPECT_EQ(read.out, "3 1 1 ['2', '1']\n{http://www.w3.org/2000/svg}svg 2\n");

  r = report({"--json", other.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"source_unit\": \"ns\""));

  // Bad input: status 2, the message names the gate, the file and the line.
  r = report({"--gate", "p99<500", run.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("gate 'p99<500'"));
  const fs::path cut = run / "cyclictest" / "cyclictest.json";
  const std::string text = slurp(cut);
  { std::ofstream(cut, std::ios::trunc) << text.substr(0, text.find("\"1\": {")); }
  r = report({stage.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(cut.string() + ": line "));
  EXPECT_THAT(r.err, HasSubstr(": not valid JSON"));
  r = report({(tmp.path() / "nothing-here").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("nothing-here: No such file or directory"));
}

// The report and the comparison are their output: a table, a JUnit file or a picture that cannot
// be written is an error (status 2), never a success.
TEST(LatencyReport, OutputThatCannotBeWrittenIsAnError) {
  TempDir tmp;
  const std::string file = (k_fixtures / "cyclictest-2threads-overflow.json").string();
  const std::vector<std::string> compare = {
      TARNWELL_BINARY, "runner", "--latency-compare", "--baseline", file, "--candidate", file};
  for (const auto& argv :
       {std::vector<std::string>{TARNWELL_BINARY, "runner", "--latency-report", file}, compare}) {
    CommandOptions to_full;
    to_full.stdout_file = "/dev/full";
    const auto r = run_command(argv, to_full);
    EXPECT_EQ(r.status, 2) << argv[2];
    EXPECT_THAT(r.err, HasSubstr("Error: cannot write to standard output"));
  }
  const std::string nowhere = (tmp.path() / "no-such-dir" / "out").string();
  auto to_junit = compare;
  to_junit.insert(to_junit.end(), {"--junit", nowhere});
  auto r = run_command(to_junit, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(nowhere + ": No such file or directory"));
  r = report({"--svg", nowhere, file});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace tarnwell::testing
