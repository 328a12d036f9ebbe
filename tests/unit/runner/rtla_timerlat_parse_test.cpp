/*
 * Tests parse_rtla_timerlat_hist on rtla timerlat hist text. It returns the tool, source unit,
 * duration, warnings, and one series per CPU and context with times in nanoseconds; summarize then
 * appends "all" series. Each failing input is a one-edit change to a fixture and must be refused
 * with a message that names its line.
 */
#include "runner_impl/latency/rtla_timerlat_parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/latency_fixtures.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using ::testing::HasSubstr;

std::string fixture(const std::string& name) {
  return tarnwell::testing::latency_fixture(name);
}

// Edits the first occurrence only; if from is missing, the test fails and the text comes back
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The ten-column example of rtla's own manual (rtla-timerlat-hist(1)): IRQ and thread series per
// CPU, in microseconds.
TEST(RtlaTimerlatParse, TheManualsExampleGivesIrqAndThreadSeriesPerCpu) {
  const std::string text = fixture("rtla-timerlat-hist-man.txt");
  ASSERT_TRUE(looks_like_rtla_timerlat_hist(text));
  auto r = parse_rtla_timerlat_hist(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->tool, "rtla timerlat");
  EXPECT_EQ(r->source_unit, "us");
  EXPECT_EQ(r->duration, "0 00:10:00");
  EXPECT_TRUE(r->warnings.empty());
  // The series alternate irq and thread per CPU, so index 3 is CPU 1's thread series.
  ASSERT_EQ(r->series.size(), 10u);
  const Series& thr1 = r->series[3];
  EXPECT_EQ(thr1.cpu, 1);
  EXPECT_EQ(thr1.context, "thread");
  EXPECT_EQ(thr1.count, 600002u);
  // A microsecond source is scaled by 1000, so 1 us is stored as 1000 ns.
  EXPECT_EQ(thr1.min_ns, 1000);
  EXPECT_EQ(thr1.max_ns, 58000);
  EXPECT_EQ(thr1.avg_ns, 5000.0);
  EXPECT_EQ(thr1.histogram.overflow, 0u);
  // The last bucket starts at the maximum itself, 58 us.
  EXPECT_EQ(thr1.histogram.buckets.back().lower_ns, 58000);
  summarize(*r);
  // irq then thread for "all", after the ten CPU series.
  ASSERT_EQ(r->series.size(), 12u);
  EXPECT_EQ(r->series[11].context, "thread");
  // 3000010 is five CPUs times 600002 thread samples.
  EXPECT_EQ(r->series[11].count, 3000010u);
  EXPECT_EQ(r->series[11].max_ns, 58000);
}

// Nanoseconds, a user-space context, CPU 1 left out (no samples), "-" for a column without
// samples, an overflow, and the "ALL:" block of newer rtla.
TEST(RtlaTimerlatParse, UserContextNanosecondsAndTheAllBlock) {
  auto r = parse_rtla_timerlat_hist(fixture("rtla-timerlat-hist-user-ns.txt"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->source_unit, "ns");
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->series.size(), 6u);
  // CPU 0's user column has no samples, so its count is 0 and it has no maximum.
  const Series& usr0 = r->series[2];
  EXPECT_EQ(usr0.context, "user");
  EXPECT_EQ(usr0.count, 0u);
  EXPECT_FALSE(usr0.max_ns.has_value());
  const Series& thr2 = r->series[4];
  EXPECT_EQ(thr2.cpu, 2);
  // In a nanosecond source, each bucket is 1 ns wide.
  EXPECT_EQ(thr2.histogram.bucket_width_ns, 1);
  EXPECT_EQ(thr2.histogram.overflow, 1u);
  // One sample lies beyond the histogram, which starts overflowing at 2601 ns, while the max row
  // still gives that sample's 9000 ns.
  EXPECT_EQ(thr2.histogram.overflow_from_ns, 2601);
  EXPECT_EQ(thr2.max_ns, 9000);
  // Changing the ALL thread count from 9 to 10 still parses, but it adds a warning that gives the
  // CPUs' sum, 9.
  auto off =
      parse_rtla_timerlat_hist(replaced(fixture("rtla-timerlat-hist-user-ns.txt"),
                                        "count:        8         9", "count:        8        10"));
  ASSERT_TRUE(off.has_value()) << off.error().message;
  EXPECT_THAT(off->warnings,
              ::testing::ElementsAre("ALL thread: count is not the sum of the CPUs' (9)"));
}

TEST(RtlaTimerlatParse, BadInputIsRefusedWithItsPlace) {
  const std::string man = fixture("rtla-timerlat-hist-man.txt");
  const struct {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"cut before the footer", man.substr(0, man.find("over:")),
       "line 51: the output ends before its \"max:\" row"},
      {"count disagrees with the buckets",
       replaced(man, "count:   600002    600002", "count:   600003    600002"),
       "line 56: cpu0 irq: the buckets hold 600002 and over: 0, but count: is 600003"},
      {"a negative count", replaced(man, "0        276489", "0       -276489"),
       "line 5: '-276489' is not a count"},
      {"a count beyond 64 bits", replaced(man, "0        276489", "0        99999999999999999999"),
       "line 5: '99999999999999999999' is not a count"},
      {"a short row",
       replaced(man, "58            0         0         0         1         0",
                "58            0         0         0         1"),
       "9 values for 10 columns"},
      {"an unknown column", replaced(man, "IRQ-000", "Foo-000"),
       "line 4: 'Foo-000' is not a column"},
      {"a maximum below its buckets", replaced(man, "max:         16", "max:          3"),
       "cpu0 irq: the maximum 3 disagrees with the buckets"},
      {"a minimum above the maximum", replaced(man, "min:          0", "min:         99"),
       "cpu0 irq: the minimum 99 is above the maximum 16"},
      {"'-' as a count", replaced(man, "over:         0", "over:         -"),
       "line 52: '-' where a count belongs"},
  };
  for (const auto& c : cases) {
    auto r = parse_rtla_timerlat_hist(c.text);
    ASSERT_FALSE(r.has_value()) << c.label;
    // Only a substring is required, so the column context may surround the expected text.
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.label;
  }
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
