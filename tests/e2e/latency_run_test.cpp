// A real cyclictest runner run: its latency record is read by outside readers (python3's
// jsonschema and xml.etree), not only by our own code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runner_impl/latency/latency_record.hpp"
#include "support/run_command.hpp"
#include "support/runner_workdir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The fixture adds nothing to RunnerWorkdir; tmp, write_config, runner and base_env come from
// there.
class LatencyRun : public RunnerWorkdir {};

// The validator first checks the schema itself against Draft 2020-12, then validates the record.
// It prints the first series' CPU, context, sample count and whether its p99 is exact or a lower
// bound.
constexpr const char* k_validate_json = R"py(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
doc = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator.check_schema(schema)
jsonschema.Draft202012Validator(schema).validate(doc)
s = doc["series"][0]
print(s["cpu"], s["context"], s["count"], s["percentiles"]["p99"]["bound"])
)py";

// The reader fails unless there is exactly one suite, case names are unique, every time parses as
// a float and each child is a failure or skip with a message. The suite properties must name the
// tool, a kernel and a 64-character plan fingerprint. It then prints the counts and each case's
// child tags.
constexpr const char* k_read_junit = R"py(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suites = root.findall("testsuite")
assert len(suites) == 1
suite = suites[0]
names = set()
for case in suite.findall("testcase"):
    key = (case.get("classname"), case.get("name"))
    assert key not in names, key
    names.add(key)
    float(case.get("time"))
    for child in case:
        assert child.tag in ("failure", "skipped"), child.tag
        assert child.get("message"), child.tag
props = {p.get("name"): p.get("value") for p in suite.find("properties")}
assert props["tool"] == "cyclictest" and props["kernel"] and len(props["plan_fingerprint"]) == 64
print(suite.get("tests"), suite.get("failures"), suite.get("skipped"))
for case in suite.findall("testcase"):
    print(case.get("classname"), case.get("name"), [c.tag for c in case])
)py";

TEST_F(LatencyRun, CyclictestRunWritesARecordOutsideReadersAccept) {
  const fs::path out = tmp.path() / "out";
  // A p99 limit of 1us can never be met, so the run is sure to fail a gate. The 100000us p99.99
  // limit adds a second gate to the JUnit output.
  const auto cfg = write_config("c.yaml", {{"DURATION", "2s"},
                                           {"GEN_REPORT", "n"},
                                           {"PARTITION_TYPE", "CUSTOM"},
                                           {"LOAD_CPUS", "0"},
                                           {"MEASUREMENT_CPUS", "1"},
                                           {"LATENCY_P99_US", "1"},
                                           {"LATENCY_P9999_US", "100000"}});
  const auto r =
      runner({"cyclictest", "--config", cfg.string(), "--output-dir", out.string()}, base_env());
  // p99 cannot be 1us or less: the gate fails and the run takes the spike status.
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  // The command line shows the measurement thread pinned to CPU 1 (-a1 -t1) and a 10000-bucket
  // histogram written next to the JSON.
  EXPECT_THAT(r.out, HasSubstr("-d0 -D2s -h10000 --histfile=cyclictest-hist.txt "
                               "--json=cyclictest.json -a1 -t1"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: latency gate failed: cpu1 thread p99"));
  const fs::path single = out / "cyclictest-runner" / "single";
  ASSERT_TRUE(fs::is_directory(single)) << r.out;
  // out is fresh, so the single directory holds exactly one run, and the first entry is that run.
  const fs::path run = fs::directory_iterator(single)->path();
  EXPECT_TRUE(fs::is_regular_file(run / "cyclictest" / "cyclictest.json"));
  EXPECT_TRUE(fs::is_regular_file(run / "cyclictest" / "cyclictest-hist.txt"));
  bool info = false;
  for (const auto& line : lines_of(r.out)) {
    if (line.starts_with("INFO: latency cpu1 thread: ")) {
      info = true;
      // p99 may be exact or only a lower bound (>=) when samples overflow the histogram; p99.9 is
      // printed as n/a.
      EXPECT_THAT(line, MatchesRegex("INFO: latency cpu1 thread: n=[0-9]+ p50=[0-9]+us "
                                     "p99(=|>=)[0-9]+us p99.9=n/a max=[0-9]+us overflow=[0-9]+"));
    }
  }
  EXPECT_TRUE(info) << r.out;

  const fs::path schema = tmp.path() / "latency.schema.json";
  // The schema text comes from the library and is written to a file so that the outside validator
  // reads the same schema.
  std::ofstream(schema) << runner_impl::latency::latency_schema_text();
  std::ofstream(tmp.path() / "v.py") << k_validate_json;
  const auto valid = run_command({"/usr/bin/python3", (tmp.path() / "v.py").string(),
                                  schema.string(), (run / "analysis" / "latency.json").string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_THAT(valid.out, MatchesRegex("1 thread [0-9]+ (exact|lower)\n"));

  std::ofstream(tmp.path() / "j.py") << k_read_junit;
  const auto junit = run_command({"/usr/bin/python3", (tmp.path() / "j.py").string(),
                                  (run / "analysis" / "latency-junit.xml").string()});
  EXPECT_EQ(junit.status, 0) << junit.out << junit.err;
  // The p99 gate is a failure and the p99.99 gate is skipped rather than passed, giving 2 tests, 1
  // failure and 1 skipped.
  EXPECT_EQ(junit.out,
            "2 1 1\n"
            "latency.cpu1.thread p99<=1us ['failure']\n"
            "latency.cpu1.thread p99.99<=100000us ['skipped']\n");

  const auto png =
      run_command({"/usr/bin/rsvg-convert", (run / "analysis" / "latency.svg").string(), "-o",
                   (tmp.path() / "latency.png").string()});
  EXPECT_EQ(png.status, 0) << png.err;
}

// oslat, stress-ng's cyclic stressor and rteval (its stand-in running real cyclictest, read from
// its summary.xml) measure on the measurement CPU and leave the same record.
TEST_F(LatencyRun, OslatStressNgCyclicAndRtevalRunsWriteRecords) {
  // runner is the subcommand. extra is appended to the common settings, command must appear in the
  // output, and info is the regex the latency INFO line must match.
  struct Case {
    const char* runner;
    std::vector<std::pair<std::string, std::string>> extra;
    const char* command;
    const char* info;
  };
  // oslat reports a loop context with a p99.9, while the stress-ng cyclic and rteval runs report a
  // thread context without one. rteval's regex also requires exact percentiles and no overflow.
  const Case cases[] = {
      {"oslat",
       {},
       "oslat -q -D2s -b32 -c1 --json=oslat.json",
       "INFO: latency cpu1 loop: n=[0-9]+ p50=[0-9]+us p99(=|>=)[0-9]+us p99.9(=|>=)[0-9]+us "
       "max=[0-9]+us overflow=[0-9]+"},
      {"stress-ng",
       {{"TEST_TYPE", "cyclic"}},
       "stress-ng -t 2s --taskset 1 --cyclic 1 --cyclic-policy fifo --cyclic-sleep 1000000 "
       "--cyclic-dist 1000 --cyclic-samples 3000",
       "INFO: latency cpu1 thread: n=[0-9]+ p50=[0-9]+us p99(=|>=)[0-9]+us p99.9=n/a "
       "max=[0-9]+us overflow=[0-9]+"},
      // A histogram wide enough that the stand-in, like rteval, keeps the statistics.
      {"rteval",
       {{"MEASUREMENT_MODULE", "cyclictest"},
        {"THRESHOLD", "100000000"},
        {"BUCKETS", "100000"},
        {"NOLOADS", "y"}},
       "--cyclictest-buckets=100000",
       "INFO: latency cpu1 thread: n=[0-9]+ p50=[0-9]+us p99=[0-9]+us p99.9=n/a max=[0-9]+us "
       "overflow=0"},
  };
  std::ofstream(tmp.path() / "v.py") << k_validate_json;
  const fs::path schema = tmp.path() / "latency.schema.json";
  std::ofstream(schema) << runner_impl::latency::latency_schema_text();
  for (const auto& c : cases) {
    // Each runner gets its own output directory and config file, so its run directory is the only
    // one under its single directory.
    const fs::path out = tmp.path() / c.runner;
    std::vector<std::pair<std::string, std::string>> settings = {{"DURATION", "2s"},
                                                                 {"GEN_REPORT", "n"},
                                                                 {"PARTITION_TYPE", "CUSTOM"},
                                                                 {"LOAD_CPUS", "0"},
                                                                 {"MEASUREMENT_CPUS", "1"}};
    settings.insert(settings.end(), c.extra.begin(), c.extra.end());
    const auto cfg = write_config(std::string(c.runner) + ".yaml", settings);
    const auto r = runner({c.runner, "--config", cfg.string(), "--output-dir", out.string()},
                          base_env(std::string_view(c.runner) == "rteval"));
    EXPECT_EQ(r.status, 0) << c.runner << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.command)) << c.runner;
    bool info = false;
    for (const auto& line : lines_of(r.out)) {
      if (line.starts_with("INFO: latency cpu1 ")) {
        info = true;
        EXPECT_THAT(line, MatchesRegex(c.info));
      }
    }
    EXPECT_TRUE(info) << r.out;
    // The run directory sits under <runner>-runner/single, the same layout as the cyclictest run.
    const fs::path single = out / (std::string(c.runner) + "-runner") / "single";
    ASSERT_TRUE(fs::is_directory(single)) << r.out;
    const fs::path run = fs::directory_iterator(single)->path();
    const auto valid = run_command({"/usr/bin/python3", (tmp.path() / "v.py").string(),
                                    schema.string(), (run / "analysis" / "latency.json").string()});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    // The same schema check covers every runner. Only the context (loop or thread) and the p99
    // bound (exact or lower) may differ.
    EXPECT_THAT(valid.out, MatchesRegex("1 (loop|thread) [0-9]+ (exact|lower)\n")) << c.runner;
  }
}

}  // namespace
}  // namespace tarnwell::testing
