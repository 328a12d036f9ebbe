/*
 * Tests the rteval summary XML parser. looks_like_rteval_summary recognises the format, and
 * parse_rteval_summary yields the tool, version, command line, warnings and one series per core,
 * or else an error message that carries its place. summarize then appends aggregate series. Every
 * input is the same fixture with one textual edit made by replaced or without, so each case
 * differs from a valid report by a single change.
 */
#include "runner_impl/latency/rteval_summary_parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/latency_fixtures.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using ::testing::HasSubstr;

std::string fixture() {
  // The rteval stand-in's report of a real two-CPU cyclictest run (-h 20000).
  return tarnwell::testing::latency_fixture("rteval-summary-2cores.xml");
}

// Edits only the first occurrence. If from is absent, the test is marked failed and the text is
// returned unchanged, so the remaining checks still run.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Removes the first from through the next to, both included. If from is absent, a is npos, so b is
// npos too and the text is returned unchanged with a failure.
std::string without(const std::string& text, const std::string& from, const std::string& to) {
  const auto a = text.find(from);
  const auto b = text.find(to, a);
  EXPECT_NE(b, std::string::npos) << from;
  return b == std::string::npos ? text : text.substr(0, a) + text.substr(b + to.size());
}

// The current layout and the older one with Profile/ read the same; the histogram's median is the
// statistics' median, and its buckets hold every sample.
TEST(RtevalSummaryParse, BothLayoutsGiveOneSeriesPerCore) {
  const std::string now = fixture();
  // Wrapping the contents of Measurements in Profile turns the current fixture into the older
  // layout.
  const std::string older = replaced(replaced(now, "<Measurements>", "<Measurements><Profile>"),
                                     "</Measurements>", "</Profile></Measurements>");
  for (const std::string& text : {now, older}) {
    ASSERT_TRUE(looks_like_rteval_summary(text));
    auto r = parse_rteval_summary(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->tool, "rteval cyclictest");
    EXPECT_EQ(r->version, "stand-in");
    EXPECT_THAT(r->command_line, HasSubstr("cyclictest -q -D 2 -t 2 -h 20000"));
    EXPECT_TRUE(r->warnings.empty());
    summarize(*r);
    // summarize appends one series after the two cores, and the loop below checks only the first
    // two.
    ASSERT_EQ(r->series.size(), 3u);
    const struct {
      int32_t cpu;
      uint64_t count;
      int64_t min_us, max_us, median_us;
    } want[] = {{0, 1969, 28, 5387, 91}, {1, 1899, 72, 4321, 90}};
    for (std::size_t i = 0; i < 2; ++i) {
      const Series& s = r->series[i];
      EXPECT_EQ(s.cpu, want[i].cpu);
      EXPECT_EQ(s.count, want[i].count);
      // Microseconds are stored as nanoseconds: a 28 us minimum becomes 28000.
      EXPECT_EQ(s.min_ns, want[i].min_us * 1000);
      EXPECT_EQ(s.max_ns, want[i].max_us * 1000);
      EXPECT_TRUE(s.max_exact);
      EXPECT_EQ(s.histogram.overflow, 0u);
      // 20000 one-microsecond buckets put the overflow bound at 20000 us, which is 20000000 ns.
      EXPECT_EQ(s.histogram.overflow_from_ns, 20000 * 1000);
      EXPECT_EQ(s.percentiles[0].value_ns, want[i].median_us * 1000);
    }
  }
}

// rteval drops a core's statistics when its maximum exceeded the histogram: that core gets no
// figures (its overflow count is unknown), the others stay.
TEST(RtevalSummaryParse, ACoreWithoutStatisticsIsAWarningNotAFigure) {
  const std::string text = fixture();
  // Only the text from core 1 onward goes through without, so core 0's statistics block stays.
  const auto core1 = text.find("<core id=\"1\">");
  const std::string dropped =
      text.substr(0, core1) + without(text.substr(core1), "<statistics>", "</statistics>");
  auto r = parse_rteval_summary(dropped);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->series.size(), 1u);
  EXPECT_EQ(r->series[0].cpu, 0);
  EXPECT_THAT(r->warnings, ::testing::ElementsAre(HasSubstr("cpu1: rteval kept no statistics")));
}

TEST(RtevalSummaryParse, BadInputIsRefusedWithItsPlace) {
  const std::string text = fixture();
  // 100 unclosed levels pass the 64-level limit; the expected message shows depth is refused
  // before the missing end tags are.
  std::string deep = "<rteval>";
  for (int i = 0; i < 100; ++i)
    deep += "<a>";
  // In the "overflow below the maximum" case, 1999 samples against 1969 bucketed leaves 30 beyond
  // 20000 us, yet the recorded maximum of 5387 us is below that bound, so the report contradicts
  // itself.
  const struct {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"cut in half", text.substr(0, text.size() / 2), "not valid XML"},
      {"buckets beyond the samples",
       replaced(text, "<samples>1969</samples>", "<samples>10</samples>"),
       "core 0: the histogram holds 1969 samples, more than the 10 reported"},
      {"overflow below the maximum",
       replaced(text, "<samples>1969</samples>", "<samples>1999</samples>"),
       "30 samples lie beyond the histogram's 20000 buckets, yet the maximum is 5387us"},
      {"a negative minimum",
       replaced(text, "<minimum unit=\"us\">28<", "<minimum unit=\"us\">-28<"),
       "system: minimum: '-28' is not a latency"},
      {"a count beyond 64 bits",
       replaced(text, "<samples>1969</samples>", "<samples>99999999999999999999</samples>"),
       "samples: '99999999999999999999' is not a count"},
      {"an unknown unit", replaced(text, "<maximum unit=\"us\">5387", "<maximum unit=\"s\">5387"),
       "maximum: unknown unit 's'"},
      {"a core twice", replaced(text, "<core id=\"1\">", "<core id=\"0\">"),
       "core 0 appears twice"},
      // A DTD's entities are never expanded: the reference stays text, which is no count.
      {"an entity",
       replaced(replaced(text, "<rteval ", "<!DOCTYPE rteval [<!ENTITY n \"1969\">]>\n<rteval "),
                "<samples>1969</samples>", "<samples>&n;</samples>"),
       "is not a count"},
      {"nested too deep", deep, "nested deeper than 64 levels"},
      {"no measurements", "<rteval version=\"3\"><Measurements/></rteval>", "no measurements"},
  };
  for (const auto& c : cases) {
    auto r = parse_rteval_summary(c.text);
    ASSERT_FALSE(r.has_value()) << c.label;
    // HasSubstr lets a location prefix such as "line N: " come before the expected text.
    EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.label;
  }
  // The place: the line of the core, or where the XML stops making sense.
  auto cut = parse_rteval_summary(text.substr(0, text.size() / 2));
  EXPECT_THAT(cut.error().message, ::testing::StartsWith("line "));
  auto twice = parse_rteval_summary(replaced(text, "<core id=\"1\">", "<core id=\"0\">"));
  // A duplicate core is reported at the line of the repeated core element.
  EXPECT_THAT(twice.error().message, ::testing::MatchesRegex("line [0-9]+: core 0 appears twice"));
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
