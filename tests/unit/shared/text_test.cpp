#include "shared/text.hpp"

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // NBSP, ideographic space
      {"\xe2\x80\xa8x\xc2\x85", "x"},      // line separator, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not White_Space
      {"x\xc2", "x\xc2"},                  // truncated sequence stays
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(trim_white_space(in), want) << "input: '" << in << "'";
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},              // truncated 3-byte form: one U+FFFD
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode_utf8_lossy(in), want) << "input bytes: " << in.size();
}

}  // namespace
// Settings such as INTERVAL or THRESHOLD are digits only; anything a user might mean otherwise
// (a sign, a unit, a space, more digits than fit) is refused rather than read in part.
TEST(WholeNumber, DigitsOnlyAndWithinTheirLength) {
  struct Case {
    std::string_view text;
    std::size_t max_digits;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"0", 9, 0},
      {"0500", 9, 500},
      {"999999999", 9, 999999999},
      {"1000000000", 9, std::nullopt},
      {"1000000000", 15, 1000000000},
      {"", 9, std::nullopt},
      {"-1", 9, std::nullopt},
      {"+1", 9, std::nullopt},
      {"1 ", 9, std::nullopt},
      {"1e3", 9, std::nullopt},
      {"10us", 9, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_number(c.text, c.max_digits), c.expected) << c.text;
}

}  // namespace tarnwell::shared
