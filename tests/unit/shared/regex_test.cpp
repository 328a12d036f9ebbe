/*
 * Checks the Regex wrapper. compile returns either a Regex or the engine's error text. search
 * answers whether the pattern occurs anywhere in the text, and search_groups returns the whole
 * match followed by each group. quote_meta escapes a string so that it matches only itself.
 */
#include "shared/regex.hpp"

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

// Without a flag, ^ and $ match only at the very start and end of the whole text, and . does not
// cross a newline; (?m) and (?i) turn on multi-line and case-blind matching for the rest of the
// pattern.
TEST(Regex, SearchIsUnanchoredAndAnchorsMeanTextEnds) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"spike", "a latency spike here", true},
      {"^spike", "a spike", false},
      {"line$", "first line\nsecond", false},     // $ is the end of the text only
      {"(?m)line$", "first line\nsecond", true},  // unless multi-line mode is asked for
      {"^second", "first\nsecond", false},
      {"(?m)^second", "first\nsecond", true},
      {"a.c", "a\nc", false},
      {"(?i)MAX", "max latency", true},
      {"caf\xc3\xa9", "un caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->search(c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(Regex, GroupsIncludeWholeMatchAndEmptyForUnusedGroups) {
  auto re = Regex::compile(R"(max: (\d+)(us)?(ms)?)");
  ASSERT_TRUE(re.has_value());
  auto groups = re->search_groups("latency max: 42us end");
  ASSERT_TRUE(groups.has_value());
  // The optional (ms)? group did not take part in the match, yet it still has a slot as an empty
  // string; slot 0 holds the whole match, "max: 42us".
  EXPECT_EQ(*groups, (std::vector<std::string>{"max: 42us", "42", "us", ""}));
  // No match at all gives nullopt rather than an empty vector, so callers can tell it apart from a
  // match with empty groups.
  EXPECT_EQ(re->search_groups("nothing"), std::nullopt);
  EXPECT_EQ(re->pattern(), R"(max: (\d+)(us)?(ms)?)");
}

TEST(Regex, InvalidPatternGivesEngineMessage) {
  auto re = Regex::compile("a(b");
  ASSERT_FALSE(re.has_value());
  // The error is the engine's own message, then a colon and the pattern.
  EXPECT_EQ(re.error(), "missing ): a(b");
  // Backreferences are not supported by a linear-time engine.
  EXPECT_FALSE(Regex::compile(R"((a)\1)").has_value());
}

TEST(Regex, QuoteMetaMatchesLiterally) {
  const std::string literal = "a.b*c (x) [y] $1 ^ | ? + \\";
  // Anchoring both ends means a partial match cannot pass; the second search swaps the '.' for
  // 'X', which an unescaped '.' would accept.
  auto re = Regex::compile("^" + Regex::quote_meta(literal) + "$");
  ASSERT_TRUE(re.has_value()) << re.error();
  EXPECT_TRUE(re->search(literal));
  EXPECT_FALSE(re->search("aXb*c (x) [y] $1 ^ | ? + \\"));
}

TEST(Regex, MovedRegexStillMatches) {
  auto re = Regex::compile("b+");
  ASSERT_TRUE(re.has_value());
  Regex moved = std::move(*re);
  EXPECT_TRUE(moved.search("abbbc"));
}

}  // namespace
}  // namespace tarnwell::shared
