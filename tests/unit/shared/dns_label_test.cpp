/*
 * Checks sanitize_dns_label: ASCII letters are lowercased, each run of other characters, non-ASCII
 * bytes included, becomes a single '-', and leading and trailing dashes are trimmed, so input with
 * no letters or digits gives an empty label.
 */
#include "shared/dns_label.hpp"

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

TEST(SanitizeDnsLabel, LowersAndCollapsesSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"My_Runner 01", "my-runner-01"},
      {"--a--b--", "a-b"},
      {"  Hello, World!  ", "hello-world"},
      {"", ""},
      {"___", ""},
      {"\xc3\xbc", ""},  // ü alone
      {"gr\xc3\xbc\xc3\x9f"
       "e",
       "gr-e"},  // one run of non-ASCII characters is one '-'
      {"ABC-123", "abc-123"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(sanitize_dns_label(in), want) << "input: '" << in << "'";
}

}  // namespace
}  // namespace tarnwell::shared
