/*
 * Tests how latency report inputs are read. The first test checks parse_gate against a table of
 * gate strings: accepted ones give a figure and a limit in microseconds, and refused ones must
 * quote the input. The second test uses make_run to build a temporary stage tree of run
 * directories. It checks recognise_path on each kind of path, then loads inputs from a stage, from
 * a run that has a written-back latency document, and from truncated or unknown files.
 */
#include "runner_impl/latency/latency_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/fs.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every fixture path is TARNWELL_SOURCE_DIR joined with tests/fixtures/latency; make_run copies
// raw files from here, and the recognition cases read some fixtures here directly.
const fs::path k_fixtures = fs::path(TARNWELL_SOURCE_DIR) / "tests/fixtures/latency";

TEST(LatencyReport, GateGrammar) {
  struct Case {
    const char* text;
    const char* figure;  // nullptr: refused
    int64_t limit_us;
  };
  // Bare numbers and "us" mean microseconds, and "ms" scales by 1000, so "max<=2ms" gives 2000.
  // Only "<=" is taken, with lowercase figures from p50 to p99.99 plus max. A fraction, a sign,
  // seconds, a leading space or p42 is refused, and so is 99999999999999999ms, because times 1000
  // it exceeds int64_t.
  const Case cases[] = {
      {"p99<=100us", "p99", 100},
      {"p99.9<=500", "p99.9", 500},
      {"max<=2ms", "max", 2000},
      {"p50<=0", "p50", 0},
      {"p99.99<=7us", "p99.99", 7},
      {"p90<=1ms", "p90", 1000},
      {"p99<100us", nullptr, 0},
      {"p99=100", nullptr, 0},
      {"p99>=100", nullptr, 0},
      {"p42<=5", nullptr, 0},
      {"max<=", nullptr, 0},
      {"max<=1.5ms", nullptr, 0},
      {"max<=-1", nullptr, 0},
      {"max<=2s", nullptr, 0},
      {"MAX<=2", nullptr, 0},
      {" p99<=1", nullptr, 0},
      {"max<=99999999999999999ms", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto g = parse_gate(c.text);
    if (c.figure == nullptr) {
      ASSERT_FALSE(g.has_value()) << c.text;
      // A refusal must contain the whole input in single quotes, e.g. 'p99<100us', so the message
      // shows which gate was wrong.
      EXPECT_THAT(g.error(), HasSubstr(std::string("'") + c.text + "'"));
      continue;
    }
    // When an accepted case fails, the parser's own error is printed next to the input.
    ASSERT_TRUE(g.has_value()) << c.text << ": " << g.error();
    EXPECT_EQ(g->figure, c.figure) << c.text;
    EXPECT_EQ(g->limit_us, c.limit_us) << c.text;
  }
}

// A run directory as the runner leaves it: analysis/ and a data directory with cyclictest's files.
void make_run(const fs::path& run, const char* raw) {
  // Both directories are made even when raw is null, which gives a run directory that measured
  // nothing (pod-b below).
  fs::create_directories(run / "analysis");
  fs::create_directories(run / "cyclictest");
  // Whatever the fixture is called, the raw output lands as cyclictest/cyclictest.json.
  if (raw != nullptr)
    fs::copy_file(k_fixtures / raw, run / "cyclictest" / "cyclictest.json");
}

TEST(LatencyReport, PathsAreRecognisedByShapeAndContent) {
  auto tmp = shared::TempDir::create();
  ASSERT_TRUE(tmp.has_value());
  const fs::path t = tmp->path();
  make_run(t / "stage/pod-a/cyclictest-runner/single/run-1", "cyclictest-2threads-overflow.json");
  make_run(t / "stage/pod-b/stress-ng-runner/single/run-1", nullptr);  // measured nothing
  make_run(t / "stage/pod-c/cyclictest-runner/single/run-1", "cyclictest-nsecs.json");
  // notes.txt begins with "# Histogram" and empty.json is valid JSON, yet both are expected
  // Unknown: such a header line or a .json suffix is not enough on its own.
  ASSERT_TRUE(shared::write_file_atomic(t / "notes.txt", "# Histogram\nnothing else\n"));
  ASSERT_TRUE(shared::write_file_atomic(t / "empty.json", "{}"));
  // Named like JSON, holding histogram text: the content decides.
  fs::copy_file(k_fixtures / "cyclictest-histofall.txt", t / "hist.json");

  struct Case {
    fs::path path;
    InputKind kind;
  };
  // hist.json is expected as CyclictestText and t/missing as Unknown, so recognition goes by what
  // a file holds and never fails on a path that does not exist.
  const Case cases[] = {
      {t / "stage", InputKind::StageDirectory},
      {t / "stage/pod-a/cyclictest-runner/single/run-1", InputKind::RunDirectory},
      {k_fixtures / "cyclictest-2threads-overflow.json", InputKind::CyclictestJson},
      {t / "hist.json", InputKind::CyclictestText},
      {k_fixtures / "oslat-2cpu.json", InputKind::OslatJson},
      {k_fixtures / "oslat-2cpu-z.txt", InputKind::OslatText},
      {t / "notes.txt", InputKind::Unknown},
      {t / "empty.json", InputKind::Unknown},
      {t / "missing", InputKind::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recognise_path(c.path), c.kind) << c.path;

  // A stage directory: the runs that measured, sorted by path; the others are passed over.
  auto stage = load_latency_inputs(t / "stage");
  ASSERT_TRUE(stage.has_value()) << stage.error();
  // Three pods give two inputs: pod-b has no raw file and is skipped without an error.
  ASSERT_EQ(stage->size(), 2u);
  EXPECT_THAT((*stage)[0].source, HasSubstr("pod-a"));
  EXPECT_THAT((*stage)[1].source, HasSubstr("pod-c"));
  // pod-c comes from the nsecs fixture, and its record keeps "ns" as the unit of the source.
  EXPECT_EQ((*stage)[1].record.source_unit, "ns");

  // The record written after a run is preferred to the raw output, and reads back the same.
  const fs::path run = t / "stage/pod-a/cyclictest-runner/single/run-1";
  // The pod-a record is serialised and written where the runner writes it, which lets the next
  // load pick the document instead of the raw JSON.
  const std::string doc = to_json((*stage)[0].record).dump(2);
  ASSERT_TRUE(shared::write_file_atomic(run / "analysis/latency.json", doc));
  EXPECT_EQ(recognise_path(run / "analysis/latency.json"), InputKind::LatencyDocument);
  auto again = load_latency_inputs(run);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Comparing the rendered tables checks the round trip through to_json.
  EXPECT_EQ(latency_table(again->front().record), latency_table((*stage)[0].record));

  // Unreadable inputs name the file (and the line where the parser knows it).
  ASSERT_TRUE(shared::write_file_atomic(run / "analysis/latency.json", doc.substr(0, 300)));
  auto cut = load_latency_inputs(run);
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error(), HasSubstr("analysis/latency.json: not valid JSON"));
  ASSERT_TRUE(shared::write_file_atomic(t / "cut.json", "{\"num_threads\": 1,\n\"thread\": {\n"));
  auto cut_raw = load_latency_inputs(t / "cut.json");
  ASSERT_FALSE(cut_raw.has_value());
  EXPECT_EQ(cut_raw.error(), (t / "cut.json").string() + ": line 3: not valid JSON");
  // The only run under stress-ng-runner has no results, so the load is refused instead of
  // returning an empty list.
  auto none = load_latency_inputs(t / "stage/pod-b/stress-ng-runner");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error(), HasSubstr("no run directory with latency results"));
  // A file of unknown kind is refused too.
  EXPECT_FALSE(load_latency_inputs(t / "notes.txt").has_value());
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
