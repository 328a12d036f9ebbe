/*
 * Checks parse_stress_ng_cyclic against stored stress-ng cyclic outputs, with and without a
 * histogram and with a capped sample count. After each parse, the tests call summarize before
 * reading counts or percentiles, then compare them with stress-ng's own figures. to_json and
 * from_json must carry the result through a round trip, and the schema validator must accept it.
 * Damaged copies of the fixtures must be refused with a message that names the line.
 */
#include "runner_impl/latency/stress_ng_cyclic_parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/latency_fixtures.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the named fixture's text through the shared latency fixture loader.
std::string fixture(const std::string& name) {
  return tarnwell::testing::latency_fixture(name);
}

// Looks a percentile up by name. On a miss, it records a failure and returns a static default, so
// the caller's dereference stays defined and the test carries on.
const Percentile& pct(const Series& s, const std::string& name) {
  for (const auto& p : s.percentiles)
    if (p.name == name)
      return p;
  static const Percentile none;
  ADD_FAILURE() << name;
  return none;
}

// Replaces only the first occurrence. If the text is absent, it flags a failure and returns the
// text unchanged, so a reworded fixture cannot silently produce an unaltered case.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A real uncapped run with --cyclic-dist 2000: 1857 samples in the 250 shown buckets, two beyond.
TEST(StressNgCyclicParse, HistogramRowsAreTheBucketsAndTheRestTheOverflow) {
  const std::string text = fixture("stress-ng-cyclic-dist.txt");
  ASSERT_TRUE(looks_like_stress_ng_cyclic(text));
  auto r = parse_stress_ng_cyclic(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  summarize(*r);
  EXPECT_EQ(r->tool, "stress-ng");
  EXPECT_EQ(r->source_unit, "ns");
  EXPECT_EQ(r->interval_us, 1000);
  // The second series is the combined "all" series.
  ASSERT_EQ(r->series.size(), 2u);  // the series and "all"
  const Series& s = r->series[0];
  // The count is 1857 samples in the shown buckets plus the 2 in overflow.
  EXPECT_EQ(s.count, 1859u);
  EXPECT_EQ(s.histogram.bucket_width_ns, 2000);
  EXPECT_EQ(s.histogram.overflow, 2u);
  // Overflow starts where the shown buckets end: 250 buckets of 2000 ns each is 500000 ns.
  EXPECT_EQ(s.histogram.overflow_from_ns, 500000);
  EXPECT_EQ(s.min_ns, 19549);
  EXPECT_EQ(s.max_ns, 3861989);
  EXPECT_TRUE(s.max_exact);
  // Our nearest-rank bucket holds stress-ng's own figure for the same percentile.
  for (const auto& [name, own] : {std::pair{"p50", 44532}, {"p90", 59007}, {"p99", 81418}}) {
    const Percentile& p = pct(s, name);
    ASSERT_EQ(p.bound, Bound::Exact) << name;
    // Together with the next check, stress-ng's figure must fall in [value, value + 2000), meaning
    // inside the bucket that was chosen.
    EXPECT_LE(*p.value_ns, own) << name;
    EXPECT_GT(*p.value_ns + 2000, own) << name;
  }
  EXPECT_EQ(pct(s, "p99.9").bound, Bound::None);  // 1859 < 2995 samples
  EXPECT_THAT(r->warnings, ::testing::Contains(HasSubstr("numbered 0")));
}

// A real run that needed 24409 samples but kept 10000: every figure of the whole run is a lower
// bound, from the kept sample of rank r - 14409.
TEST(StressNgCyclicParse, ACappedSampleGivesLowerBoundsOnly) {
  // The second argument shows up as the series' CPU.
  auto r = parse_stress_ng_cyclic(fixture("stress-ng-cyclic-capped.txt"), 1);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  summarize(*r);
  const Series& s = r->series[0];
  EXPECT_EQ(s.cpu, 1);
  EXPECT_EQ(s.count, 10000u);
  // The unrecorded count is 24409 needed minus 10000 kept.
  EXPECT_EQ(s.unrecorded, 14409u);
  EXPECT_FALSE(s.max_exact);
  EXPECT_EQ(pct(s, "p50").bound, Bound::None);  // rank 12205 could be any unkept sample
  const Percentile& p99 = pct(s, "p99");
  EXPECT_EQ(p99.bound, Bound::Lower);
  // The nearest rank of p99 over 24409 samples is ceil(0.99 × 24409) = 24165. Taking away the
  // 14409 unkept samples gives kept rank 9756. For p50, rank 12205 lies beyond the 10000 kept.
  EXPECT_THAT(p99.reason, HasSubstr("rank 9756"));
  // stress-ng's 95.40% of the kept samples is 25405 ns, its 99% 36549 ns: rank 9756 lies between.
  EXPECT_GE(*p99.value_ns, 25000);
  EXPECT_LE(*p99.value_ns, 36549);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0],
            "stress-ng kept only the first 10000 of 24409 samples (--cyclic-samples): the "
            "maximum and the percentiles are lower bounds");
  const auto doc = to_json(*r);
  // The document is dumped and parsed again before validation, so the validator sees exactly what
  // a reader of the text would.
  EXPECT_TRUE(validate_latency_document(nlohmann::json::parse(doc.dump())).has_value());
  EXPECT_EQ(doc["series"][0]["unrecorded"], 14409);
}

// Without --cyclic-dist there is no histogram: the percentiles are stress-ng's own, and they
// survive a round trip through latency.json. The CPU comes from the command in a run log.
TEST(StressNgCyclicParse, WithoutHistogramTheToolsPercentilesAreKept) {
  // The first log line is the command. The series CPU is read from its --taskset 1, and the line
  // itself becomes command_line.
  const std::string log = "stress-ng -t 2 --taskset 1 --cyclic 1 --cyclic-policy fifo\n" +
                          fixture("stress-ng-cyclic-nodist.txt");
  auto r = parse_stress_ng_cyclic(log);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  summarize(*r);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->series[0].cpu, 1);
  EXPECT_EQ(r->command_line, "stress-ng -t 2 --taskset 1 --cyclic 1 --cyclic-policy fifo");
  EXPECT_EQ(pct(r->series[0], "p50").value_ns, 43296);
  EXPECT_EQ(pct(r->series[0], "p99").value_ns, 98626);
  EXPECT_EQ(pct(r->series[0], "p99.9").bound, Bound::None);
  auto back = from_json(nlohmann::json::parse(to_json(*r).dump()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(pct(back->series[0], "p99").value_ns, 98626);
  // The round trip keeps both the value and the Exact bound of stress-ng's own percentile.
  EXPECT_EQ(pct(back->series[0], "p99").bound, Bound::Exact);

  // Bytes that are not UTF-8 in a log still give a document that serialises (found by fuzzing).
  auto odd = parse_stress_ng_cyclic("stress-ng -t 2 --taskset 1 --cyclic 1 \xff\n" +
                                    fixture("stress-ng-cyclic-nodist.txt"));
  ASSERT_TRUE(odd.has_value()) << odd.error().message;
  summarize(*odd);
  // The byte that is not UTF-8 is replaced in the serialised command line, so dump succeeds
  // instead of failing.
  EXPECT_EQ(to_json(*odd)["metadata"]["command_line"].dump(),
            "\"stress-ng -t 2 --taskset 1 --cyclic 1 \xef\xbf\xbd\"");
}

TEST(StressNgCyclicParse, BadInputIsRefusedWithItsPlace) {
  const std::string dist = fixture("stress-ng-cyclic-dist.txt");
  const std::string capped = fixture("stress-ng-cyclic-capped.txt");
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  // Each case breaks a real fixture in one place and names a piece of the expected message.
  const Case cases[] = {
      {"cut inside the rows", capped.substr(0, capped.find("cyclic:       120000")),
       "the output ends inside stress-ng's cyclic report"},
      {"cut before the run's end", dist.substr(0, dist.find("[19697] successful")),
       "the output ends inside stress-ng's cyclic report"},
      {"rows hold more than the samples", replaced(dist, "1859 samples", "1000 samples"),
       "more than the 1000 reported"},
      {"samples missing although every bucket is shown",
       replaced(dist, "250 buckets of 1931", "250 buckets of 250"), "the counts disagree"},
      {"a negative minimum", replaced(dist, "min: 19549 ns", "min: -19549 ns"),
       "is not a minimum and a maximum"},
      {"a count beyond 64 bits",
       replaced(dist, "cyclic:       292000          0",
                "cyclic:       292000 99999999999999999999"),
       "is not a latency and a count"},
      {"rows out of step", replaced(dist, "cyclic:       292000", "cyclic:       292001"),
       "does not follow the 2000 ns steps"},
      {"no latency information",
       "stress-ng: info:  [1] cyclic: SCHED_DEADLINE: no latency information available\n",
       "line 1: stress-ng's cyclic stressor reported no latency information"},
  };
  for (const auto& c : cases) {
    auto r = parse_stress_ng_cyclic(c.text);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.label;
    // Every refusal starts by naming its line, so the place of the error is always reported.
    EXPECT_THAT(r.error().message, StartsWith("line ")) << c.label;
  }
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
