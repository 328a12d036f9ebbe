/*
 * Checks sha256_hex against fixed hex digests, and the pretty and compact JSON printers for
 * nlohmann values. The JSON tests cover key order, indentation and how text that is not valid
 * UTF-8 is handled.
 */
#include <gtest/gtest.h>

#include "shared/json.hpp"
#include "shared/sha256.hpp"

namespace tarnwell::shared {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The explicit length of 3 keeps the NUL inside the view; built from a plain C string, the input
  // would end at the NUL.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
      << "embedded NUL bytes are hashed";
}

TEST(Json, PrettyAndCompactForms) {
  nlohmann::json sorted = {
      {"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"list", {1, "x"}}};
  // nlohmann::json keeps object keys sorted, so "alpha" prints before "zeta" whatever the
  // insertion order; the pretty form indents by two spaces and has no trailing newline.
  EXPECT_EQ(to_pretty_json(sorted),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": null,\n"
            "    \"b\": true\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(to_compact_json(sorted), R"({"alpha":{"a":null,"b":true},"list":[1,"x"],"zeta":1})");

  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "caf\xc3\xa9";
  EXPECT_EQ(to_pretty_json(ordered), "{\n  \"zeta\": 1,\n  \"alpha\": \"caf\xc3\xa9\"\n}");
}

TEST(Json, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // The stray trailing byte comes out replaced in both forms instead of making the dump throw.
  nlohmann::json value = std::string("ok\xff");
  EXPECT_EQ(to_compact_json(value), "\"ok\xef\xbf\xbd\"");
  EXPECT_EQ(to_pretty_json(value), "\"ok\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace tarnwell::shared
