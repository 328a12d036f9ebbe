/*
 * Tests for the latency record pipeline: how many samples each percentile needs, nearest-rank
 * percentiles read from histograms with overflows, the cyclictest JSON and histogram-text parsers
 * run on stored fixtures, the one-pass JSON reader checked against the DOM reader, and gates with
 * their JUnit and SVG output. A parser yields a LatencyRecord. `summarize` must run before any
 * percentile is read, and on the JSON fixture it also adds the combined series with cpu -1.
 * Records serialize with `to_json` and read back with `from_json`. `evaluate_gates` judges the
 * summarized percentiles, so a figure that is only a lower bound, or that has too few samples, is
 * reported as undecidable rather than as a pass or a fail.
 */
#include "runner_impl/latency/latency_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_gates.hpp"
#include "runner_impl/latency/latency_svg.hpp"
#include "shared/fs.hpp"
#include "support/latency_fixtures.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using ::testing::HasSubstr;

// Thin wrapper so the tests can load a stored fixture by file name alone.
std::string fixture(const std::string& name) {
  return tarnwell::testing::latency_fixture(name);
}

// The quantile is given in hundredths of a percent (9900 is p99). Each extra nine raises the
// requirement about tenfold: 299, 2995, 29956.
TEST(LatencyRecord, RequiredSamplesFollowTheConfidenceRule) {
  EXPECT_EQ(required_samples(9900), 299u);
  EXPECT_EQ(required_samples(9990), 2995u);
  EXPECT_EQ(required_samples(9999), 29956u);
  EXPECT_EQ(required_samples(5000), 5u);
  EXPECT_EQ(required_samples(9000), 29u);
}

// Crafted histograms (1 us buckets) with their known nearest-rank answers.
struct PercentileCase {
  // Label printed with a failing expectation to identify the case.
  const char* what;
  std::vector<Bucket> buckets;
  // Samples at or above the overflow limit, which the test sets to 100us; they count toward the
  // total but have no bucket.
  uint64_t overflow;
  uint32_t q;
  // Empty when there is no figure at all, as in the insufficient and no-samples cases.
  std::optional<int64_t> value_ns;
  // Exact for a value read from a bucket, Lower for a rank that falls among the overflows, and
  // None when no value can be given.
  Bound bound;
  // Text the percentile's reason must contain.
  const char* reason_part;
};

class PercentileTable : public ::testing::TestWithParam<PercentileCase> {};

// The total passed in includes the overflows, so a rank is counted against every sample, including
// those above the histogram.
TEST_P(PercentileTable, NearestRankWithOverflowAndSufficiency) {
  const auto& c = GetParam();
  Histogram h;
  h.buckets = c.buckets;
  h.overflow = c.overflow;
  // A rank among the overflows reports this limit as its lower bound, which is why the overflow
  // case expects 100'000.
  h.overflow_from_ns = 100'000;
  const Percentile p = percentile(h, h.bucket_total() + c.overflow, c.q, "p");
  EXPECT_EQ(p.value_ns, c.value_ns) << c.what;
  EXPECT_EQ(p.bound, c.bound) << c.what;
  EXPECT_THAT(p.reason, HasSubstr(c.reason_part)) << c.what;
}

// Each case sits at an edge of the rank rule: the last sample of a bucket, one past it, one sample
// short of sufficient, and a rank inside or just below the overflows.
INSTANTIATE_TEST_SUITE_P(
    Crafted, PercentileTable,
    ::testing::Values(
        // 300 samples: 297 at 10us, 3 at 50us. p99 rank = ceil(297) = 297 -> 10us.
        PercentileCase{"rank on the last sample of a bucket",
                       {{10'000, 297}, {50'000, 3}},
                       0,
                       9900,
                       10'000,
                       Bound::Exact,
                       ""},
        // 300 samples: 296 at 10us, 4 at 50us. Rank 297 -> 50us.
        PercentileCase{"rank one past a bucket",
                       {{10'000, 296}, {50'000, 4}},
                       0,
                       9900,
                       50'000,
                       Bound::Exact,
                       ""},
        // 298 samples: below the 299 p99 needs.
        PercentileCase{"one short of sufficient",
                       {{10'000, 298}},
                       0,
                       9900,
                       std::nullopt,
                       Bound::None,
                       "insufficient samples: 298 < 299"},
        PercentileCase{"exactly sufficient", {{10'000, 299}}, 0, 9900, 10'000, Bound::Exact, ""},
        // 300 samples, 4 overflows: rank 297 is among the 296 buckets? no: 296 < 297 -> overflow.
        PercentileCase{"rank among the overflows",
                       {{10'000, 296}},
                       4,
                       9900,
                       100'000,
                       Bound::Lower,
                       "rank 297 of 300 falls among the 4 overflows (>= 100000 ns)"},
        PercentileCase{"overflows above the rank leave it exact",
                       {{10'000, 297}},
                       3,
                       9900,
                       10'000,
                       Bound::Exact,
                       ""},
        PercentileCase{"no samples", {}, 0, 5000, std::nullopt, Bound::None, "no samples"},
        // p50 of 5 samples 1..5us: rank 3 -> 3us.
        PercentileCase{"median of five",
                       {{1000, 1}, {2000, 1}, {3000, 1}, {4000, 1}, {5000, 1}},
                       0,
                       5000,
                       3000,
                       Bound::Exact,
                       ""}));

TEST(CyclictestJson, RealTwoThreadRunWithOverflows) {
  auto r = parse_cyclictest_json(fixture("cyclictest-2threads-overflow.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  summarize(*r);
  EXPECT_EQ(r->version, "2.40");
  EXPECT_EQ(r->source_unit, "us");
  EXPECT_EQ(r->interval_us, 1000);
  // The parser adds the combined series after the per-thread ones.
  ASSERT_EQ(r->series.size(), 3u);  // cpu0, cpu1, all
  const Series& c0 = r->series[0];
  EXPECT_EQ(c0.cpu, 0);
  EXPECT_EQ(c0.count, 1880u);
  EXPECT_EQ(c0.histogram.overflow, 17u);  // cycles - sum(histogram)
  // The histogram limit of 2000 buckets of 1us each, in nanoseconds.
  EXPECT_EQ(c0.histogram.overflow_from_ns, 2'000'000);
  EXPECT_EQ(c0.max_ns, 8'654'000);
  // p50, p99 and p99.9 of cpu0 are all exact; p99.99 would need 29956 samples.
  EXPECT_EQ(c0.percentiles[0].value_ns, 37'000);
  EXPECT_EQ(c0.percentiles[1].value_ns, 59'000);
  EXPECT_EQ(c0.percentiles[2].value_ns, 415'000);
  EXPECT_EQ(c0.percentiles[3].bound, Bound::None);  // 1880 < 2995
  const Series& c1 = r->series[1];
  EXPECT_EQ(c1.histogram.overflow, 25u);
  EXPECT_EQ(c1.percentiles[2].bound, Bound::Lower);  // rank 1775 > 1767 in buckets
  EXPECT_EQ(c1.percentiles[2].value_ns, 2'000'000);
  const Series& all = r->series[2];
  // cpu -1 marks the combined series. Its count and overflows are the threads' sums (17 + 25 =
  // 42), and its maximum is the larger thread maximum, cpu1's 15402us.
  EXPECT_EQ(all.cpu, -1);
  EXPECT_EQ(all.count, 1880u + 1792u);
  EXPECT_EQ(all.histogram.overflow, 42u);
  EXPECT_EQ(all.max_ns, 15'402'000);
  // A lower bound prints as ">=", a missing figure as "n/a", and the overflow count is appended.
  EXPECT_EQ(info_line(c1),
            "INFO: latency cpu1 thread: n=1792 p50=38us p99>=2000us p99.9=n/a max=15402us "
            "overflow=25");
  // The document validates against the embedded schema and reads back the same.
  const auto doc = nlohmann::json::parse(to_json(*r).dump());
  // The document must pass schema validation, and reading it back and writing it again must give
  // the same text byte for byte.
  ASSERT_TRUE(validate_latency_document(doc).has_value()) << validate_latency_document(doc).error();
  auto back = from_json(doc);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(to_json(*back).dump(), to_json(*r).dump());
}

TEST(CyclictestJson, NsecsRunIsInNanosecondsAndAllOverflowed) {
  // -N -h 500: the limit is 500 ns, every sample of this run overflowed.
  auto r = parse_cyclictest_json(fixture("cyclictest-nsecs.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  summarize(*r);
  EXPECT_EQ(r->source_unit, "ns");
  const Series& s = r->series[0];
  // A nanosecond run keeps its values unrounded rather than on microsecond steps.
  EXPECT_EQ(s.min_ns, 19'594);
  EXPECT_EQ(s.max_ns, 3'745'001);
  EXPECT_EQ(s.histogram.overflow_from_ns, 500);
  EXPECT_EQ(s.histogram.overflow, 997u);
  // With every sample overflowed, even the median is only known to be at least the 500ns limit.
  EXPECT_EQ(s.percentiles[0].bound, Bound::Lower);
  EXPECT_EQ(s.percentiles[0].value_ns, 500);
}

TEST(CyclictestHistogramText, RealHistofallFileWithSummaryColumn) {
  auto r = parse_cyclictest_histogram(fixture("cyclictest-histofall.txt"), 300, false, {0, 1});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->series.size(), 2u);
  EXPECT_EQ(r->series[1].cpu, 1);
  EXPECT_EQ(r->series[0].count, 997u + 2u);
  EXPECT_EQ(r->series[1].histogram.overflow, 6u);
  EXPECT_EQ(r->series[1].max_ns, 10'975'000);
  EXPECT_TRUE(r->warnings.empty());
}

TEST(CyclictestParsers, BadInputIsAClearErrorNeverAFigure) {
  const std::string json = fixture("cyclictest-2threads-overflow.json");
  auto cut = parse_cyclictest_json(json.substr(0, json.size() / 2));
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().message, HasSubstr("not valid JSON"));
  EXPECT_THAT(cut.error().message, HasSubstr("line "));

  std::string inflated = json;
  // The JSON fixture's histogram holds 1863 samples (1880 cycles less 17 overflows). A cycles
  // value of 1000 below that is rejected rather than producing a negative overflow.
  inflated.replace(inflated.find("\"cycles\": 1880"), 14, "\"cycles\": 1000");
  auto more = parse_cyclictest_json(inflated);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "thread 0: the histogram holds 1863 samples but cycles is 1000");

  // A hundred levels of nesting exceed the parser's depth limit and must fail before any deeper
  // parsing.
  auto deep = parse_cyclictest_json(std::string(100, '[') + std::string(100, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message, HasSubstr("nested deeper"));

  std::string negative = json;
  // Turning the maximum negative must make the parse fail.
  negative.replace(negative.find("\"max\": 8654"), 11, "\"max\": -865");
  EXPECT_FALSE(parse_cyclictest_json(negative).has_value());

  const std::string text = fixture("cyclictest-histofall.txt");
  // A histogram file cut before its max-latency section is rejected, not read as a partial run.
  auto truncated = parse_cyclictest_histogram(text.substr(0, text.find("# Max")), 300, false);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_THAT(truncated.error().message, HasSubstr("ends before \"# Max Latencies:\""));
  std::string wrong_total = text;
  // The stated total is changed to disagree with the sum of the rows, which must be reported with
  // both numbers.
  wrong_total.replace(wrong_total.find("000000997"), 9, "000000999");
  auto mismatch = parse_cyclictest_histogram(wrong_total, 300, false);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message, "thread 0: \"# Total:\" says 999 but the rows sum to 997");
}

// The one-pass reader must read real documents itself and give exactly what the DOM reader
// gives, record or error, on anything it reads; everything else goes to the DOM reader.
std::string outcome(const std::expected<LatencyRecord, ParseError>& r) {
  // Turns a record or an error into one string, so both outcomes of the two readers compare with a
  // single equality.
  return r ? to_json(*r).dump() : "error: " + r.error().message;
}

TEST(CyclictestJson, OnePassReaderReadsRealDocumentsAsTheDomReaderDoes) {
  for (const char* name : {"cyclictest-2threads-overflow.json", "cyclictest-nsecs.json"}) {
    const PaddedText text(fixture(name));
    // Both readers take the same padded text, so any difference in output comes from the reader
    // and not the input.
    auto one_pass = parse_cyclictest_json(text, JsonReader::OnePass);
    ASSERT_TRUE(one_pass.has_value()) << name << ": " << one_pass.error().message;
    EXPECT_EQ(outcome(one_pass), outcome(parse_cyclictest_json(text, JsonReader::Dom))) << name;
  }
}

struct ReaderCase {
  const char* what;
  std::string json;
  bool one_pass;  // read by the one-pass reader itself
};

// A minimal thread: buckets 1 and 2 hold 5 + 3 = 8 samples against 9 cycles, so the parsers see
// one overflow. The fields are later replaced one at a time to build the cases.
const std::string k_thread =
    R"("thread": {"0": {"histogram": {"1": 5, "2": 3}, "cycles": 9, "min": 1, "max": 150, )"
    R"("avg": 1.5, "cpu": 0, "node": 0}})";
// The key "cmdline:" keeps its colon, and "-h 100" sets the histogram limit; the -N cases show the
// command line's flags change how values are read.
const std::string k_cmdline = R"("cmdline:": "cyclictest -q -h 100 --json=c.json")";

// Replaces the first occurrence of `from`. An empty `from` matches at position 0 and leaves the
// thread unchanged, while a `from` not present makes `replace` throw std::out_of_range.
std::string with_thread(std::string_view from, std::string_view to) {
  std::string t = k_thread;
  t.replace(t.find(from), from.size(), to);
  return "{" + k_cmdline + ", " + t + "}";
}

// Gives gtest the case label to print instead of the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.what;
}

class CyclictestReaders : public ::testing::TestWithParam<ReaderCase> {};

// The default reader must agree with the DOM reader on every case. The one-pass reader counts as
// having read the text unless it returns exactly `k_not_read_in_one_pass`; when it reads the text,
// success or error, its outcome must match the DOM reader's.
TEST_P(CyclictestReaders, AutoGivesWhatTheDomReaderGives) {
  const ReaderCase& c = GetParam();
  const PaddedText text(c.json);
  const std::string dom = outcome(parse_cyclictest_json(text, JsonReader::Dom));
  EXPECT_EQ(outcome(parse_cyclictest_json(text)), dom) << c.what;
  auto one_pass = parse_cyclictest_json(text, JsonReader::OnePass);
  // Any error other than the decline message is the one-pass reader's own verdict and so counts as
  // read.
  const bool read = one_pass || one_pass.error().message != k_not_read_in_one_pass;
  EXPECT_EQ(read, c.one_pass) << c.what;
  if (read) {
    EXPECT_EQ(outcome(one_pass), dom) << c.what;
  }
}

// Cases marked true are the ones the one-pass reader handles itself; those marked false go to the
// DOM reader, including a byte-order mark, a 19-digit label, malformed syntax and types the fields
// do not allow.
INSTANTIATE_TEST_SUITE_P(
    Documents, CyclictestReaders,
    ::testing::Values(
        ReaderCase{"as cyclictest writes it", with_thread("", ""), true},
        ReaderCase{"labels with leading zeros", with_thread(R"("2": 3)", R"("002": 3)"), true},
        ReaderCase{"a label of 18 digits, beyond the edge limit",
                   with_thread(R"("2": 3)", R"("123456789012345678": 3)"), true},
        ReaderCase{"a label of 19 digits", with_thread(R"("2": 3)", R"("1234567890123456789": 3)"),
                   false},
        ReaderCase{"a byte-order mark", "\xEF\xBB\xBF" + with_thread("", ""), false},
        ReaderCase{"threads before a command line without -N",
                   "{" + k_thread + ", " + k_cmdline + "}", true},
        ReaderCase{"threads before a command line with -N",
                   "{" + k_thread + R"(, "cmdline:": "cyclictest -N -h 100"})", false},
        ReaderCase{"a plain cmdline after an empty cmdline:",
                   R"({"cmdline:": "", )" + k_thread + R"(, "cmdline": "cyclictest -N -h 9"})",
                   false},
        ReaderCase{"the release from the first sysinfo key of that name",
                   R"({"sysinfo": {"release": 5, "x": [true, null, -1.5e3]}, "sysinfo": )"
                   R"({"machine": "x86_64", "release": "6.1", "release": "7"}, )" +
                       k_cmdline + ", " + k_thread + "}",
                   true},
        ReaderCase{"cpu beyond int64", with_thread(R"("cpu": 0)", R"("cpu": 18446744073709551615)"),
                   true},
        ReaderCase{"min is a float", with_thread(R"("min": 1)", R"("min": 1.0e0)"), true},
        ReaderCase{"avg with more than 19 significant digits",
                   with_thread(R"("avg": 1.5)", R"("avg": 160.46666666666666666666666666660)"),
                   true},
        ReaderCase{"avg beyond a double", with_thread(R"("avg": 1.5)", R"("avg": 1e400)"), false},
        ReaderCase{"avg below a double", with_thread(R"("avg": 1.5)", R"("avg": 1e-400)"), true},
        ReaderCase{"more buckets than cycles", with_thread(R"("cycles": 9)", R"("cycles": 7)"),
                   true},
        ReaderCase{"trailing content", with_thread("", "") + " x", false},
        ReaderCase{"two documents", with_thread("", "") + "{}", false},
        ReaderCase{"cut", with_thread("", "").substr(0, 80), false},
        ReaderCase{"missing comma", with_thread(R"(5, "2")", R"(5 "2")"), false},
        ReaderCase{"trailing comma", with_thread(R"("2": 3})", R"("2": 3,})"), false},
        ReaderCase{"missing colon", with_thread(R"("2": 3)", R"("2" 3)"), false},
        ReaderCase{"an escaped key", with_thread(R"("cpu")", R"("cp\u0075")"), false},
        ReaderCase{"a field named twice", with_thread(R"("node": 0)", R"("cpu": 1)"), false},
        ReaderCase{"a count that is a float", with_thread(R"("2": 3)", R"("2": 3.0)"), false},
        ReaderCase{"a negative label", with_thread(R"("2": 3)", R"("-2": 3)"), false},
        ReaderCase{"an empty label", with_thread(R"("2": 3)", R"("": 3)"), false},
        ReaderCase{"an integer beyond 64 bits",
                   with_thread(R"("max": 150)", R"("max": 123456789012345678901234)"), false},
        ReaderCase{"min as a string", with_thread(R"("min": 1)", R"("min": "1")"), false},
        ReaderCase{"a bad literal where nothing is read",
                   with_thread(R"("node": 0)", R"("node": nul)"), false},
        ReaderCase{"a bad escape where nothing is read",
                   with_thread(R"("node": 0)", R"("node": "a\qb")"), false},
        ReaderCase{"a control character in a string",
                   with_thread(R"("node": 0)", "\"node\": \"a\x01\""), false},
        ReaderCase{"invalid UTF-8", with_thread(R"("node": 0)", "\"node\": \"\xff\""), false},
        ReaderCase{
            "nested within the limit",
            with_thread(R"("node": 0)", "\"node\": " + std::string(20, '[') + std::string(20, ']')),
            false},
        ReaderCase{
            "nested beyond the limit",
            with_thread(R"("node": 0)", "\"node\": " + std::string(40, '[') + std::string(40, ']')),
            false},
        ReaderCase{"histogram not an object", with_thread(R"({"1": 5, "2": 3})", "[]"), false},
        ReaderCase{"thread not an object", "{" + k_cmdline + R"(, "thread": 3})", false},
        ReaderCase{"no object", "[1, 2]", false}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) {
      // gtest test names allow only letters, digits and underscores, so every other character of
      // the label becomes '_'.
      std::string name;
      for (const char ch : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(LatencyGates, VerdictsFromFiguresBoundsAndSufficiency) {
  LatencyRecord r;
  Series s;
  s.cpu = 3;
  // The series holds 3000 samples: 2990 at 10us, 5 at 80us and 5 overflows from 1ms on. The p99
  // rank, 2970, lands at 10us, above the 9us limit.
  s.histogram.buckets = {{10'000, 2990}, {80'000, 5}};
  s.histogram.overflow = 5;
  s.histogram.overflow_from_ns = 1'000'000;
  s.count = 3000;
  // The 4ms maximum is exact and under the 5000us gate, giving the one pass.
  s.max_ns = 4'000'000;
  s.max_exact = true;
  r.series.push_back(s);
  summarize(r);
  // Gates come in the order max, p99, p99.9, p99.99, and `results` follows that order.
  auto gates = gates_from_env({{"LATENCY_MAX_US", "5000"},
                               {"LATENCY_P99_US", "9"},
                               {"LATENCY_P999_US", "2000"},
                               {"LATENCY_P9999_US", "100"}});
  ASSERT_TRUE(gates.has_value());
  const auto results = evaluate_gates(r, *gates);
  ASSERT_EQ(results.size(), 4u);  // the "all" series is not gated
  EXPECT_EQ(results[0].verdict, Verdict::Pass);
  EXPECT_EQ(results[1].verdict, Verdict::Fail);
  EXPECT_EQ(results[1].message, "cpu3 thread p99=10us exceeds the limit of 9us");
  // p99.9: rank 2997 lies among the overflows, a lower bound of 1000us below the 2000us limit.
  EXPECT_EQ(results[2].verdict, Verdict::Undecidable);
  EXPECT_THAT(results[2].message, HasSubstr("only a lower bound"));
  EXPECT_EQ(results[3].verdict, Verdict::Undecidable);
  // p99.99 needs 29956 samples and this series has only 3000, so it cannot be judged.
  EXPECT_THAT(results[3].message, HasSubstr("insufficient samples: 3000 < 29956"));

  // A limit that is not a number makes the whole gate set fail to parse.
  EXPECT_FALSE(gates_from_env({{"LATENCY_P99_US", "ten"}}).has_value());
  // The textual form is figure, "<=", then a limit with a unit suffix.
  auto g = parse_gate("p99.9<=500us");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->figure, "p99.9");
  EXPECT_EQ(g->limit_us, 500);
  EXPECT_FALSE(parse_gate("p42<=5").has_value());

  // Undecidable gates count as skipped in JUnit (2 here), the one fail as a failure, and '<' in
  // the test name is escaped as "&lt;".
  const std::string xml = junit_xml(r, results, "run-1");
  EXPECT_THAT(xml, HasSubstr("<testcase classname=\"latency.cpu3.thread\" name=\"p99&lt;=9us\""));
  EXPECT_THAT(xml, HasSubstr("tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"2\""));
  // The picture labels each series by CPU and context.
  EXPECT_THAT(latency_svg(r), HasSubstr(">cpu3 thread</text>"));
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
