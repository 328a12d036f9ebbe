#include "shared/yaml_coerce.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "shared/yaml.hpp"

namespace tarnwell::shared {
namespace {

// Each case is the YAML text after "value: " and the environment text it must give.
TEST(ValueToString, ScalarsByCoreSchema) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "None"},
      {"~", "None"},
      {"null", "None"},
      {"true", "True"},
      {"False", "False"},
      {"8", "8"},
      {"-5", "-5"},
      {"+12", "12"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"18446744073709551616", "18446744073709551616"},  // past 64 bits keeps its digits
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},    // hex past int64 keeps its exact value
      {"0x10000000000000000", "18446744073709551616"},
      {"0o2000000000000000000000", "18446744073709551616"},
      {"0x123456789abcdef0123456789abcdef", "1512366075204170929049582354406559215"},
      {"2.0", "2"},
      {"1.0", "1"},
      {"0.25", "0.25"},
      {"1e3", "1000"},
      {"-1.5e-7", "-0.00000015"},
      {"0.1", "0.1"},
      {".inf", "inf"},
      {"-.Inf", "-inf"},
      {".nan", "NaN"},
      {"\"true\"", "true"},
      {"'8'", "8"},
      {"!!str 1.0", "1.0"},
      {"yes", "yes"},
      {"hello world", "hello world"},
      {"'  padded '", "  padded "},
  };
  for (const auto& [yaml_text, want] : cases) {
    auto doc = yaml::parse_document(std::string("value: ") + yaml_text);
    ASSERT_TRUE(doc.has_value()) << yaml_text << ": " << doc.error().message;
    EXPECT_EQ(value_to_string((*doc)["value"]), want) << "value: " << yaml_text;
  }
}

TEST(ValueToString, CollectionsAndTagsGiveOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 'a', true, ~]", "[1, 'a', True, None]"},
      {"{k: v, n: [2.5]}", "{'k': 'v', 'n': [2.5]}"},
      {"[\"line\\nbreak\"]", "['line\\nbreak']"},
      {"!custom text", "!custom 'text'"},
      {"[]", "[]"},
  };
  for (const auto& [yaml_text, want] : cases) {
    auto doc = yaml::parse_document(std::string("value: ") + yaml_text);
    ASSERT_TRUE(doc.has_value()) << yaml_text << ": " << doc.error().message;
    EXPECT_EQ(value_to_string((*doc)["value"]), want) << "value: " << yaml_text;
  }
}

// Aliases repeat one large scalar many times over; the rendering must stay bounded instead of
// growing with every repetition, and a hand-built cycle must end.
TEST(ValueToString, RepeatedAliasesAndCyclesStayBounded) {
  std::string text = "big: &big '" + std::string(100 * 1024, 'x') + "'\nvalue: [";
  for (int i = 0; i < 2000; ++i)
    text += "*big, ";
  text += "*big]\n";
  // The reader would refuse this many expanded bytes; lift that bound to reach the renderer's own.
  yaml::ParseLimits limits;
  limits.max_expanded_bytes = std::numeric_limits<std::size_t>::max();
  auto doc = yaml::parse_document(text, limits);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const std::string aliased = value_to_string((*doc)["value"]);
  EXPECT_LE(aliased.size(), 65 * 1024u);
  EXPECT_TRUE(aliased.starts_with("['xxxx")) << aliased.substr(0, 20);
  EXPECT_TRUE(aliased.ends_with("...")) << aliased.substr(aliased.size() - 20);

  YAML::Node cycle(YAML::NodeType::Sequence);
  cycle.push_back(cycle);
  cycle.push_back(cycle);
  const std::string cyclic = value_to_string(cycle);
  EXPECT_LE(cyclic.size(), 65 * 1024u);
  EXPECT_TRUE(cyclic.starts_with("[[[")) << cyclic.substr(0, 20);
}

}  // namespace
}  // namespace tarnwell::shared
