/*
 * Tests the oslat parsers on one two-CPU fixture stored both as JSON and as text. The first test
 * requires both forms to give the same per-CPU counts, extremes and histogram, with the top bucket
 * treated as an overflow. It also pins a few absolute values. The second test edits the fixtures
 * into broken inputs and checks that each refusal names the line, thread, bucket or CPU at fault.
 */
#include "runner_impl/latency/oslat_parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/latency_fixtures.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using ::testing::HasSubstr;

// Reads a named fixture through the shared test-support helper.
std::string fixture(const std::string& name) {
  return tarnwell::testing::latency_fixture(name);
}

// The JSON and the text of one real two-CPU run describe the same measurement.
TEST(OslatParse, JsonAndTextOfOneRunAgree) {
  const std::string json = fixture("oslat-2cpu.json");
  const std::string text = fixture("oslat-2cpu-z.txt");
  EXPECT_TRUE(looks_like_oslat_json(json));
  EXPECT_TRUE(looks_like_oslat_text(text));
  // A cyclictest JSON fixture must not be taken for oslat, although both are JSON.
  EXPECT_FALSE(looks_like_oslat_json(fixture("cyclictest-2threads-overflow.json")));
  auto a = parse_oslat_json(json);
  auto b = parse_oslat_text(text);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(a->tool, "oslat");
  EXPECT_EQ(a->version, "2.40");
  EXPECT_EQ(b->version, "2.40");
  EXPECT_EQ(a->duration, "2");
  ASSERT_EQ(a->series.size(), 2u);
  ASSERT_EQ(b->series.size(), 2u);
  // Series are paired by index, so both parsers must list the CPUs in the same order, cpu 0 first.
  for (std::size_t i = 0; i < 2; ++i) {
    const Series& x = a->series[i];
    const Series& y = b->series[i];
    EXPECT_EQ(x.cpu, static_cast<int32_t>(i));
    EXPECT_EQ(x.context, "loop");
    EXPECT_EQ(x.cpu, y.cpu);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.max_ns, y.max_ns);
    EXPECT_EQ(x.min_ns, y.min_ns);
    EXPECT_TRUE(x.max_exact);
    // "032 (us): ... (including overflows)": the last bucket is the overflow, from 31us.
    EXPECT_EQ(x.histogram.overflow_from_ns, 31000);
    EXPECT_EQ(y.histogram.overflow_from_ns, 31000);
    EXPECT_EQ(x.histogram.overflow, y.histogram.overflow);
    ASSERT_EQ(x.histogram.buckets.size(), y.histogram.buckets.size());
    for (std::size_t k = 0; k < x.histogram.buckets.size(); ++k) {
      EXPECT_EQ(x.histogram.buckets[k].lower_ns, y.histogram.buckets[k].lower_ns);
      EXPECT_EQ(x.histogram.buckets[k].count, y.histogram.buckets[k].count);
    }
  }
  // Upper-edge labels: "001 (us)" holds [0, 1us).
  EXPECT_EQ(a->series[0].histogram.buckets.front().lower_ns, 0);
  // Absolute counts tie the JSON result to the fixture itself; agreement alone would also pass if
  // both parsers erred the same way.
  EXPECT_EQ(a->series[0].histogram.buckets.front().count, 37579015u);
  EXPECT_EQ(a->series[0].histogram.overflow, 322u);
  EXPECT_EQ(a->series[1].count, 37825103u);
}

TEST(OslatParse, BadInputIsRefusedWithItsPlace) {
  const std::string text = fixture("oslat-2cpu-z.txt");
  const std::string json = fixture("oslat-2cpu.json");
  // Replaces only the first match. A missing pattern fails the test, and the input is returned
  // unchanged so the loop still runs.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string input;
    bool is_json;
    const char* error;
  };
  // Two cases cut the input short: the text before "Maximum", and the JSON before bucket "32". The
  // rest change one value each: a CPU column dropped, a negative count, a hex bucket label, bucket
  // key "0", a CPU listed twice, or a minimum above its maximum.
  const Case cases[] = {
      {text.substr(0, text.find("     Maximum")), false, "ends before \"Maximum:\""},
      {replaced(text, "21 3\n", "21\n"), false, "line 5: 1 values for 2 CPUs"},
      {replaced(text, "47 24", "47 -24"), false, "line 6: '-24' is not a count"},
      {replaced(text, "002 (us)", "0x2 (us)"), false, "line 5: '0x2 (us)' is not a bucket"},
      {json.substr(0, json.find("\"32\"")), true, "not valid JSON"},
      {replaced(json, "\"2\": 21", "\"2\": -21"), true, "thread 0: bucket 2: not a count"},
      {replaced(json, "\"2\": 21", "\"0\": 21"), true, "thread 0: '0' is not a bucket"},
      {replaced(json, "\"cpu\": 1", "\"cpu\": 0"), true, "cpu 0 reported twice"},
      {replaced(text, "Minimum:\t 1 1", "Minimum:\t 9015 1"), false,
       "cpu 0: the minimum 9015 us is above the maximum 8079 us"},
      {replaced(json, "\"min\": 1,", "\"min\": 9000,"), true, "above the maximum"},
  };
  for (const auto& c : cases) {
    // Each input goes only to the parser for its own form.
    auto r = c.is_json ? parse_oslat_json(c.input) : parse_oslat_text(c.input);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
