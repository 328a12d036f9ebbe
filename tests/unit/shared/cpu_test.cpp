/*
 * Checks the CPU-set helpers: parse_cpu_list turns comma-separated ids and ranges into a sorted,
 * duplicate-free CpuSet or returns the first CpuParseError; format_cpu_range writes ascending
 * runs; union_cpus merges two lists. Parsing skips empty pieces and Unicode white space, treats a
 * reversed range as empty and accepts ids up to 65536. Error cases compare both the structured
 * error and its display text.
 */
#include "shared/cpu.hpp"

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

struct ParseCase {
  const char* text;
  CpuSet expected;
};

class ParseCpuListOk : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCpuListOk, ParsesToSortedUniqueSet) {
  const auto& c = GetParam();
  auto got = parse_cpu_list(c.text);
  ASSERT_TRUE(got.has_value()) << "input: '" << c.text << "' error: " << got.error().display();
  EXPECT_EQ(*got, c.expected) << "input: '" << c.text << "'";
}

// Empty or separator-only input gives an empty set; '+' may prefix either end of a range; reversed
// ranges such as "5-3" and "2-1" add nothing instead of failing; spaces around '-' are allowed;
// 65536 is the largest accepted id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCpuListOk,
    ::testing::Values(
        ParseCase{"", {}}, ParseCase{" , ,\t", {}}, ParseCase{"0", {0}}, ParseCase{"+7", {7}},
        ParseCase{"1,,2", {1, 2}}, ParseCase{"8,0-3,2", {0, 1, 2, 3, 8}},
        ParseCase{"3-6,0-4,5,9-9,2-1", {0, 1, 2, 3, 4, 5, 6, 9}}, ParseCase{"0 - 3", {0, 1, 2, 3}},
        ParseCase{"+1-+2", {1, 2}}, ParseCase{"5-3", {}}, ParseCase{"65536", {65536}},
        ParseCase{"65535-65536", {65535, 65536}},
        // Unicode White_Space: NBSP, ideographic space, line separator, NEL.
        ParseCase{"\u00a03\u3000,\u2028 4-5\u0085", {3, 4, 5}}, ParseCase{"\u20001\u202f", {1}}));

// 2000 copies of 0-65536 must collapse to 65537 distinct ids (0 through 65536 inclusive), so
// repeats are merged rather than accumulated.
TEST(ParseCpuList, RepeatedWideRangesGiveEachIdOnce) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "0-65536,";
  auto got = parse_cpu_list(text);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 65537u);
  EXPECT_EQ(got->front(), 0);
  EXPECT_EQ(got->back(), 65536);
}

// expected holds the kind, the offending token and the id; the token is empty for CpuIdTooLarge
// and the id is 0 for token and range errors.
struct ErrorCase {
  const char* text;
  CpuParseError expected;
  const char* display;
};

class ParseCpuListError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseCpuListError, ReportsFirstError) {
  const auto& c = GetParam();
  auto got = parse_cpu_list(c.text);
  ASSERT_FALSE(got.has_value()) << "input: '" << c.text << "'";
  EXPECT_EQ(got.error(), c.expected) << "input: '" << c.text << "'";
  EXPECT_EQ(got.error().display(), c.display) << "input: '" << c.text << "'";
}

using K = CpuParseError::Kind;
// 65537 is one past the maximum; in "0-70000" the end is reported and in "70000-80000" the start
// comes first; a value too big for int32 is InvalidToken rather than too large; tokens are shown
// trimmed; a leading '-', an inner space or a non-ASCII digit makes a token invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCpuListError,
    ::testing::Values(
        ErrorCase{"65537", {K::CpuIdTooLarge, "", 65537}, "CPU id 65537 exceeds maximum (65536)"},
        ErrorCase{"0-70000", {K::CpuIdTooLarge, "", 70000}, "CPU id 70000 exceeds maximum (65536)"},
        ErrorCase{
            "70000-80000", {K::CpuIdTooLarge, "", 70000}, "CPU id 70000 exceeds maximum (65536)"},
        ErrorCase{"2147483647",
                  {K::CpuIdTooLarge, "", 2147483647},
                  "CPU id 2147483647 exceeds maximum (65536)"},
        ErrorCase{
            "99999999999", {K::InvalidToken, "99999999999", 0}, "Invalid CPU token: 99999999999"},
        ErrorCase{" 1-2-3 ", {K::InvalidRange, "1-2-3", 0}, "Invalid CPU range: 1-2-3"},
        ErrorCase{"-3-", {K::InvalidRange, "-3-", 0}, "Invalid CPU range: -3-"},
        ErrorCase{"0, 3-x ,9", {K::InvalidToken, "3-x", 0}, "Invalid CPU token: 3-x"},
        ErrorCase{"-1", {K::InvalidToken, "-1", 0}, "Invalid CPU token: -1"},
        ErrorCase{"3-", {K::InvalidToken, "3-", 0}, "Invalid CPU token: 3-"},
        ErrorCase{"+", {K::InvalidToken, "+", 0}, "Invalid CPU token: +"},
        ErrorCase{"++1", {K::InvalidToken, "++1", 0}, "Invalid CPU token: ++1"},
        ErrorCase{"1 2", {K::InvalidToken, "1 2", 0}, "Invalid CPU token: 1 2"},
        ErrorCase{"\xd9\xa3",
                  {K::InvalidToken, "\xd9\xa3", 0},
                  "Invalid CPU token: \xd9\xa3"},  // Arabic-Indic digit three
        // The first error wins even when a later piece is also bad.
        ErrorCase{"x,70000", {K::InvalidToken, "x", 0}, "Invalid CPU token: x"}));

struct FormatCase {
  std::vector<int32_t> ids;
  const char* expected;
};

// Input is sorted and deduplicated first ({3,1,2,2} gives "1-3"); even a two-id run is written as
// a range ("0-1"); ids up to 2147483647 still form a run.
TEST(FormatCpuRange, WritesRunsAscending) {
  const FormatCase cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{0, 1}, "0-1"},
      {{3, 1, 2, 2}, "1-3"},
      {{0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
      {{2147483646, 2147483647, 0}, "0,2147483646-2147483647"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_cpu_range(c.ids), c.expected) << "expected " << c.expected;
}

// Round-tripping holds only because the formatter emits the same canonical text the parser
// accepts.
TEST(FormatCpuRange, RoundTripsThroughParse) {
  for (const char* text : {"0-3,8,10-11", "0", "1,3,5-7,65536"}) {
    auto set = parse_cpu_list(text);
    ASSERT_TRUE(set.has_value()) << text;
    EXPECT_EQ(format_cpu_range(*set), text);
  }
}

// The result is sorted and deduplicated regardless of input order; two empty inputs give an empty
// set.
TEST(UnionCpus, SortsAndRemovesDuplicates) {
  EXPECT_EQ(union_cpus(std::vector<int32_t>{4, 2, 2}, std::vector<int32_t>{3, 4, 0}),
            (CpuSet{0, 2, 3, 4}));
  EXPECT_EQ(union_cpus({}, {}), CpuSet{});
  EXPECT_EQ(union_cpus({}, std::vector<int32_t>{1, 1}), CpuSet{1});
}

}  // namespace
}  // namespace tarnwell::shared
