/*
 * Checks split_shell_words against POSIX quoting and its error text for unfinished input. Checks
 * quote_shell_word's quoting style, and that join_shell_words output splits back into the same
 * words.
 */
#include "shared/shell_words.hpp"

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

using Words = std::vector<std::string>;

// Only quotes and backslashes are acted on: $, backticks, globs, ~ and # stay literal text. Within
// double quotes a backslash escapes only ", \, $, ` and newline, so \n keeps both characters. A
// backslash followed by a newline joins lines. Quoted and unquoted pieces that touch form one
// word, and '' on its own still yields an empty word, unlike blank input.
TEST(SplitShellWords, FollowsPosixQuoting) {
  const std::pair<const char*, Words> cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"  --opt=1   x  ", {"--opt=1", "x"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"a''b\"\"c", {"abc"}},
      {"'it'\\''s'", {"it's"}},
      {"'$HOME \\n \"x\"'", {"$HOME \\n \"x\""}},
      {"\"a \\\" \\\\ \\$ \\` \\n\"", {"a \" \\ $ ` \\n"}},
      {"\"line\\\njoined\"", {"linejoined"}},
      {"a\\ b \\'c\\\"", {"a b", "'c\""}},
      {"one\\\ntwo", {"onetwo"}},
      {"$VAR `cmd` *.c ~ #x", {"$VAR", "`cmd`", "*.c", "~", "#x"}},
      {"--name=\"a b\"c", {"--name=a bc"}},
  };
  for (const auto& [text, want] : cases) {
    auto got = split_shell_words(text);
    ASSERT_TRUE(got.has_value()) << "input: " << text << " error: " << got.error();
    EXPECT_EQ(*got, want) << "input: " << text;
  }
}

// In "\"b\\\"" the backslash escapes the final quote, so the double quote never closes.
TEST(SplitShellWords, ReportsUnterminatedInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"a 'b", "unterminated single quote"},
      {"a \"b", "unterminated double quote"},
      {"\"b\\\"", "unterminated double quote"},
      {"a \\", "trailing backslash"},
  };
  for (const auto& [text, want] : cases) {
    auto got = split_shell_words(text);
    ASSERT_FALSE(got.has_value()) << "input: " << text;
    EXPECT_EQ(got.error(), want) << "input: " << text;
  }
}

// Words made only of the listed safe characters stay bare. Anything else is single-quoted, and
// each inner single quote is written as close quote, a double-quoted ', then reopen. The empty
// word becomes ''.
TEST(QuoteShellWord, LikePythonShlexQuote) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "''"},           {"plain-word_1.2/x:y,z@%+=", "plain-word_1.2/x:y,z@%+="},
      {"a b", "'a b'"},     {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"}, {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"*", "'*'"},
  };
  for (const auto& [word, want] : cases)
    EXPECT_EQ(quote_shell_word(word), want) << "word: " << word;
}

TEST(JoinShellWords, SplitsBackToTheSameWords) {
  const Words words = {"rteval", "--duration",  "10 s",      "",    "it's",
                       "a\"b",   "back\\slash", "new\nline", "$(x)"};
  // Words are joined by single spaces and each is quoted only when needed, so the round trip below
  // covers the empty word, a newline, a backslash and $(x).
  const std::string joined = join_shell_words(words);
  EXPECT_EQ(joined,
            "rteval --duration '10 s' '' 'it'\"'\"'s' 'a\"b' 'back\\slash' 'new\nline' '$(x)'");
  auto back = split_shell_words(joined);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, words);
  EXPECT_EQ(join_shell_words({}), "");
}

}  // namespace
}  // namespace tarnwell::shared
