/*
 * Tests the YAML reading and writing helpers. parse_document and parse_all_documents turn text
 * into yaml-cpp nodes, or into an error carrying a message, line and column. kind_of and the as_*
 * readers type scalars by the core schema, and to_value turns nodes into the ordered Value tree.
 * On the writing side, emit_block lays a Value out in block style and format_scalar decides when a
 * string needs quotes. The round-trip tests join the two halves: every emitted string must parse
 * back to the same Value, and a PyYAML check, skipped when python3 or its yaml module is absent,
 * confirms that a YAML 1.1 reader also gets the same strings back.
 */
#include "shared/yaml.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/fs.hpp"
#include "shared/host.hpp"
#include "shared/process.hpp"

namespace tarnwell::shared::yaml {
namespace {

// ---- Reading ----

TEST(ParseDocument, DuplicateKeysAreRejectedWithPosition) {
  // Each case gives the exact message and the 1-based line and column of the second occurrence of
  // the key, not the first. In the third case a plain k and a quoted 'k' count as the same key,
  // and column 17 is the opening quote of 'k'.
  const struct {
    const char* text;
    const char* message;
    int line, column;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "duplicate field `a`", 3, 1},
      {"env:\n  - name: X\n    name: Y\n", "duplicate field `name`", 3, 5},
      {"top:\n  inner: {k: 1, 'k': 2}\n", "duplicate field `k`", 2, 17},
  };
  // Every case must fail to parse, so the error is read without checking has_value again after the
  // ASSERT.
  for (const auto& c : cases) {
    auto doc = parse_document(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_EQ(doc.error().column, c.column) << c.text;
  }
}

// Key uniqueness is checked per mapping: two sequence items that each hold a name key are separate
// mappings and parse fine.
TEST(ParseDocument, SameKeyInSeparateMappingsIsFine) {
  auto doc = parse_document("- name: a\n- name: b\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ((*doc)[1]["name"].Scalar(), "b");
}

// The flow sequence is never closed. The error keeps yaml-cpp's own text instead of rewording it,
// and the line is only required to be past zero.
TEST(ParseDocument, SyntaxErrorCarriesParserTextAndPosition) {
  auto doc = parse_document("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().message.find("yaml-cpp: error at line"), std::string::npos)
      << doc.error().message;
  EXPECT_GT(doc.error().line, 0);
}

// Empty text is one document whose root is Null, not an error and not zero documents.
TEST(ParseDocument, EmptyTextIsNullAndSeveralDocumentsAreRefused) {
  auto empty = parse_document("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(kind_of(*empty), Kind::Null);

  // parse_document takes exactly one document and reports how many it found when there are more.
  auto two = parse_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "expected a single YAML document, found 2");

  // parse_all_documents checks every document and not just the first: only the third one here
  // repeats b.
  auto all = parse_all_documents("a: 1\n---\nb: 2\n---\nb: 3\nb: 4\n");
  ASSERT_FALSE(all.has_value()) << "the duplicate in the third document must be found";
  EXPECT_EQ(all.error().message, "duplicate field `b`");
  auto ok = parse_all_documents("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
}

// Each limit is lowered in its own ParseLimits while the other fields keep their defaults, so each
// case trips only the bound it sets.
TEST(ParseDocument, LimitsStopHostileDocuments) {
  ParseLimits small;
  // max_bytes is compared with the raw text length. "key: 12345678901" is 16 bytes, over the limit
  // of 10, and the message gives both numbers.
  small.max_bytes = 10;
  auto big = parse_document("key: 12345678901", small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "YAML document too large (16 bytes, limit 10)");

  ParseLimits shallow;
  // With max_depth 3, the three nested mappings (root, b's and c's) are accepted, and one more
  // level, for d, is refused.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse_document("a: {b: {c: 1}}", shallow).has_value());
  auto deep = parse_document("a: {b: {c: {d: 1}}}", shallow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "YAML document nested too deeply (limit 3 levels)");

  // Each level doubles the expanded size: 2^30 nodes from a few hundred bytes.
  std::string laughs = "l0: &l0 [x, x]\n";
  // Each line l_i is a two-item sequence of aliases to l_{i-1}. The text stays a few kilobytes,
  // but nodes are counted after aliases are expanded, so max_nodes of 10000 is passed long before
  // the end.
  for (int i = 1; i <= 30; ++i)
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" +
              std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
  // A small node limit keeps the test fast, because expansion must stop as soon as the count
  // passes 10000.
  ParseLimits few_nodes;
  few_nodes.max_nodes = 10000;
  auto bomb = parse_document(laughs, few_nodes);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().message,
            "YAML document too large after alias expansion (more than 10000 nodes)");

  // One large value repeated through an alias: few nodes, many bytes.
  std::string repeated = "big: &big " + std::string(1000, 'x') + "\nall: [";
  for (int i = 0; i < 100; ++i)
    repeated += "*big, ";
  repeated += "*big]\n";
  ParseLimits few_bytes;
  few_bytes.max_expanded_bytes = 50000;
  // The default limits accept this document, so the refusal below comes from max_expanded_bytes
  // alone.
  EXPECT_TRUE(parse_document(repeated).has_value());
  auto copies = parse_document(repeated, few_bytes);
  ASSERT_FALSE(copies.has_value());
  EXPECT_EQ(copies.error().message,
            "YAML document too large after alias expansion (more than 50000 bytes of values)");

  // yaml-cpp's own recursion guard turns extreme nesting into an error instead of a crash.
  EXPECT_FALSE(parse_document(std::string(100000, '[')).has_value());
}

// A stray top-level ',' makes yaml-cpp report empty documents without end; these must fail
// promptly instead of consuming memory until the process dies.
TEST(ParseDocument, StrayTopLevelCommaFailsInsteadOfLoopingForever) {
  // Each text puts a comma at top level: at the start, after a tag, after an anchor, after a
  // finished document, after a document marker or after a comment. Both entry points must fail,
  // and parse_document's message names the stray content.
  for (const char* text : {",a", ",n", "!t ,", "&a ,", "[a]\n,", "---\n,a", "# c\n,a"}) {
    auto one = parse_document(text);
    ASSERT_FALSE(one.has_value()) << text;
    EXPECT_THAT(one.error().message, ::testing::HasSubstr("stray content")) << text;
    EXPECT_FALSE(parse_all_documents(text).has_value()) << text;
  }
  // A trailing '---' with nothing after it opens a real empty third document, so the count is 3
  // rather than an error or an endless stream.
  auto stream = parse_all_documents("a: 1\n---\nb: 2\n---\n");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->size(), 3u);
}

TEST(KindOf, CoreSchemaTyping) {
  // The core schema is used, not YAML 1.1. "yes" and mixed-case "tRue" stay strings; "0o8", "0x"
  // and "1e" have no valid digits; "-.nan" takes no sign; "1_000" has an underscore. An explicit
  // !!int on text that is not an integer, or any custom tag even on a collection, gives Tagged.
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"~", Kind::Null},         {"null", Kind::Null},        {"NULL", Kind::Null},
      {"", Kind::Null},          {"true", Kind::Bool},        {"FALSE", Kind::Bool},
      {"yes", Kind::String},     {"tRue", Kind::String},      {"8", Kind::Int},
      {"-8", Kind::Int},         {"+8", Kind::Int},           {"0x1f", Kind::Int},
      {"0o17", Kind::Int},       {"0o8", Kind::String},       {"0x", Kind::String},
      {"1.0", Kind::Float},      {".5", Kind::Float},         {"1.", Kind::Float},
      {"1e5", Kind::Float},      {"-1E-5", Kind::Float},      {".inf", Kind::Float},
      {"-.Inf", Kind::Float},    {".NaN", Kind::Float},       {"-.nan", Kind::String},
      {"1e", Kind::String},      {".", Kind::String},         {"1_000", Kind::String},
      {"'8'", Kind::String},     {"\"true\"", Kind::String},  {"!!str 8", Kind::String},
      {"!!int 8", Kind::Int},    {"!!float 8", Kind::Float},  {"!!int x", Kind::Tagged},
      {"!!null ''", Kind::Null}, {"!custom 8", Kind::Tagged}, {"[1]", Kind::Sequence},
      {"{a: 1}", Kind::Mapping}, {"!!map {}", Kind::Mapping}, {"!custom [1]", Kind::Tagged},
  };
  // Each text becomes the value of key v, so a case is the node's kind and not the document's.
  for (const auto& c : cases) {
    auto doc = parse_document(std::string("v: ") + c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().message;
    EXPECT_EQ(kind_of((*doc)["v"]), c.kind) << "v: " << c.text;
  }
}

TEST(TypedReads, ConvertOnlyMatchingScalars) {
  // big is INT64_MAX and min is INT64_MIN, both read exactly. over is one past INT64_MAX and must
  // give nullopt instead of wrapping or clamping.
  auto doc = parse_document(
      "i: -42\nh: 0x10\no: 0o17\nbig: 9223372036854775807\nover: 9223372036854775808\n"
      "min: -9223372036854775808\nf: 2.5\ninf: -.inf\nb: True\ns: '12'\nn: ~\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const YAML::Node& d = *doc;
  EXPECT_EQ(as_int(d["i"]), -42);
  EXPECT_EQ(as_int(d["h"]), 16);
  EXPECT_EQ(as_int(d["o"]), 15);
  EXPECT_EQ(as_int(d["big"]), INT64_MAX);
  EXPECT_EQ(as_int(d["over"]), std::nullopt);
  EXPECT_EQ(as_int(d["min"]), INT64_MIN);
  // The readers do not convert across kinds except for one widening. as_int refuses 2.5, and
  // as_float accepts the int -42 as -42.0. The quoted '12' is a string, so only as_string reads
  // it. A null value or an absent key gives nullopt.
  EXPECT_EQ(as_int(d["f"]), std::nullopt);
  EXPECT_EQ(as_int(d["s"]), std::nullopt);
  EXPECT_EQ(as_float(d["f"]), 2.5);
  EXPECT_EQ(as_float(d["i"]), -42.0);
  EXPECT_EQ(as_float(d["inf"]), -INFINITY);
  EXPECT_EQ(as_float(d["s"]), std::nullopt);
  EXPECT_EQ(as_bool(d["b"]), true);
  EXPECT_EQ(as_bool(d["s"]), std::nullopt);
  EXPECT_EQ(as_string(d["s"]), "12");
  EXPECT_EQ(as_string(d["i"]), std::nullopt);
  EXPECT_EQ(as_string(d["n"]), std::nullopt);
  EXPECT_EQ(as_string(d["missing"]), std::nullopt);
  EXPECT_EQ(position_of(d["b"]), std::make_pair(9, 4));
}

TEST(ToValue, BuildsOrderedTree) {
  auto doc = parse_document("z: 1\na: [x, 2.5, ~, false]\n3: '3'\nm: {}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // The Mapping keeps document order, with z before a. The int key 3 becomes the string key "3",
  // the quoted '3' stays the string "3", and ~ becomes nullptr.
  const Value want = Mapping{
      {"z", 1},
      {"a", Sequence{"x", 2.5, nullptr, false}},
      {"3", "3"},
      {"m", Mapping{}},
  };
  EXPECT_EQ(to_value(*doc), want);
  const Value got = to_value(*doc);
  // find looks up a mapping key and returns nullptr when the key is absent, so the result must be
  // checked before it is dereferenced.
  ASSERT_NE(got.find("a"), nullptr);
  EXPECT_EQ(got.find("a")->as_sequence()->size(), 4u);
  EXPECT_EQ(got.find("nope"), nullptr);
}

// ---- Writing ----

TEST(EmitBlock, LayoutOfNestedDocument) {
  // The document mixes every Value kind, including empty collections and a sequence of sequences,
  // so all layout paths are covered by one expected text.
  const Value doc = Mapping{
      {"apiVersion", "v1"},
      {"metadata", Mapping{{"name", "pod-a"}, {"labels", Mapping{}}}},
      {"spec", Mapping{{"containers", Sequence{Mapping{
                                          {"name", "c"},
                                          {"args", Sequence{"--duration", "10"}},
                                          {"env", Sequence{Mapping{{"name", "A"}, {"value", "1"}},
                                                           Mapping{{"name", "B"}, {"value", "y"}}}},
                                          {"ports", Sequence{}},
                                      }}},
                       {"hostNetwork", true},
                       {"ratio", 1.0},
                       {"count", int64_t{-3}},
                       {"nothing", nullptr},
                       {"matrix", Sequence{Sequence{1, 2}, Sequence{}}}}},
  };
  // Nested mappings indent by two spaces, and a sequence under a key starts at the key's own
  // indent. Empty collections are written as {} and []. Strings that would read as numbers or 1.1
  // booleans ('10', '1', 'y') are single-quoted. The double 1.0 keeps its fraction so it reads
  // back as a float, and an inner sequence opens with "- - ".
  EXPECT_EQ(emit_block(doc),
            "apiVersion: v1\n"
            "metadata:\n"
            "  name: pod-a\n"
            "  labels: {}\n"
            "spec:\n"
            "  containers:\n"
            "  - name: c\n"
            "    args:\n"
            "    - --duration\n"
            "    - '10'\n"
            "    env:\n"
            "    - name: A\n"
            "      value: '1'\n"
            "    - name: B\n"
            "      value: 'y'\n"
            "    ports: []\n"
            "  hostNetwork: true\n"
            "  ratio: 1.0\n"
            "  count: -3\n"
            "  nothing: null\n"
            "  matrix:\n"
            "  - - 1\n"
            "    - 2\n"
            "  - []\n");
}

TEST(EmitBlock, TopLevelScalarsAndEmptyCollections) {
  // A top-level empty collection or scalar is still one line ending in a newline, and a default
  // Value is written as null.
  EXPECT_EQ(emit_block(Mapping{}), "{}\n");
  EXPECT_EQ(emit_block(Sequence{}), "[]\n");
  EXPECT_EQ(emit_block(Value()), "null\n");
  EXPECT_EQ(emit_block("plain"), "plain\n");
  EXPECT_EQ(emit_block(Sequence{"a", Mapping{{"k", "v"}}}), "- a\n- k: v\n");
}

TEST(FormatScalar, QuotesOnlyWhenNeeded) {
  // Quotes are added for the empty string, for text a reader would type (booleans, numbers, null,
  // 1.1 forms such as yes, 1_000, dates, << and =), for ': ' inside, and for a leading '#' or
  // quote. Single quotes double an inner quote, so 'q becomes '''q'. Line breaks, tabs and other
  // control bytes switch to double quotes with escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"2-3", "2-3"},
      {"0-3,8", "0-3,8"},
      {"--network", "--network"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"1.2.3", "1.2.3"},
      {"", "''"},
      {"true", "'true'"},
      {"8", "'8'"},
      {"1.0", "'1.0'"},
      {"0x10", "'0x10'"},
      {"~", "'~'"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"'q", "'''q'"},
      {"yes", "'yes'"},
      {"1_000", "'1_000'"},
      {"multi\nline", "\"multi\\nline\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"\n", "\"quote\\\"\\n\""},
      {"\x01", "\"\\u0001\""},
      // YAML 1.1 readers (PyYAML, go-yaml v2 behind podman) type these, YAML 1.2 does not.
      {"2024-01-31", "'2024-01-31'"},
      {"2001-12-14t21:59:43.10-05:00", "'2001-12-14t21:59:43.10-05:00'"},
      {"2024-1-5 1:2:3", "'2024-1-5 1:2:3'"},
      {"<<", "'<<'"},
      {"=", "'='"},
      {"0X1F", "'0X1F'"},
      {"-_1", "'-_1'"},
      // ... while near misses stay plain.
      {"2024-01-31x", "2024-01-31x"},
      {"2024-01-31 is a date", "2024-01-31 is a date"},
      {"20240-01-31", "20240-01-31"},
      {"<<<", "<<<"},
      {"a=b", "a=b"},
      {"0x1G", "0x1G"},
  };
  // The input is echoed in the failure message because many cases differ only by one character.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(format_scalar(in), want) << "input: '" << in << "'";
}

// Every string must read back unchanged whether it is a value, a sequence item, a key or the
// whole document.
class RoundTrip : public ::testing::TestWithParam<std::string> {};

// The string is placed five ways: as a mapping value, a sequence item, a key, the whole document,
// and a value nested two levels deep. Indentation and what counts as plain text differ between
// these positions.
TEST_P(RoundTrip, EmitThenParseGivesSameValue) {
  const std::string& s = GetParam();
  const Value shapes[] = {Mapping{{"k", s}}, Sequence{s}, Mapping{{s, "v"}}, Value(s),
                          Mapping{{"k", Sequence{Mapping{{"n", s}}}}}};
  for (const auto& v : shapes) {
    const std::string text = emit_block(v);
    auto doc = parse_document(text);
    ASSERT_TRUE(doc.has_value()) << "text:\n" << text << doc.error().message;
    EXPECT_EQ(to_value(*doc), v) << "text:\n" << text;
  }
}

// Texts that some reader types or parses differently when written plain.
const std::vector<std::string> k_tricky_strings = {
    "", "true", "True", "8", "-8", "1.0", "1e5", "0x10", "0o7", ".inf", ".nan", "~", "null", "- a",
    "-", "-a", "?", "? a", ":", ":a", "a:", "a: b", "#x", "a #x", " lead", "trail ", "  ",
    "multi\nline", "x\n", "\r\n", "it's", "'", "\"", "\\", "caf\xc3\xa9 \xe2\x9c\x93",
    "\xe2\x80\xa8", "\xc2\x85",
    "\xef\xbb\xbf"
    "bom",
    "[a", "{a", "]", "}", "a,b", "&a", "*a", "!a", "|", ">", "%a", "@a", "`a", "---", "...",
    "--- x", "---x", "a\tb", "\x7f", "y", "no", "12:30", "=", "<<", "2-3",
    // YAML 1.1 booleans, numbers and timestamps (PyYAML, go-yaml v2).
    "Yes", "ON", "off", "N", "1_000", "1__", "0b1_0", "+0b1", "017", "1:30.5", ".5_", "190:20:30",
    "2024-01-31", "2002-12-14", "2024-1-5", "2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43Z",
    "2001-12-14 21:59:43.10 -5", "2001-12-14\t21:59:43", "2024-1-5T1:2:3Z",
    // go-yaml v2 drops every '_' and accepts upper-case prefixes before typing a number.
    "0X1F", "0B1", "0O7", "0_x1", "-_1", "+_1", "1_e5", "1_.5",
    // Near misses that every reader returns as text.
    "2024-01-31x", "2024-01-31 is a date", "20240-01-31", "<<<", "a=b", "0x1G", "1.2.3", "v1.0"};

// Each entry of k_tricky_strings becomes one RoundTrip case.
INSTANTIATE_TEST_SUITE_P(TrickyStrings, RoundTrip, ::testing::ValuesIn(k_tricky_strings));

// The same texts through PyYAML, a YAML 1.1 reader like the ones Kubernetes tooling uses: each
// must come back as the same string, as a value and as a mapping key.
TEST(EmitBlock, TrickyStringsReadBackUnchangedByPyYaml) {
  // The probe runs python3 -c "import yaml" with its output discarded. A spawn failure, a nonzero
  // exit or a signal all mean PyYAML is unusable, and the test is skipped instead of failed.
  shared::SpawnRequest probe;
  probe.argv = {"python3", "-c", "import yaml"};
  probe.stdout_mode = probe.stderr_mode = shared::StreamMode::Null;
  auto probed = shared::run_and_capture(probe);
  if (!probed || probed->status.code != 0 || probed->status.signal != 0)
    GTEST_SKIP() << "python3 with PyYAML (python3-yaml) is not installed";

  // Each string appears twice in one item, as the value of key "value" and as a key mapped to
  // "key". One file then checks both positions, and each expected row is the pair [s, s].
  Sequence items;
  nlohmann::json expected = nlohmann::json::array();
  for (const std::string& s : k_tricky_strings) {
    items.emplace_back(Mapping{{"value", s}, {s, "key"}});
    expected.push_back(nlohmann::json::array({s, s}));
  }
  // The emitted text is written to a file in a fresh temporary directory so the script can open it
  // by path.
  auto dir = shared::TempDir::create();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const auto file = dir->path() / "tricky.yaml";
  ASSERT_TRUE(shared::write_file_atomic(file, emit_block(items)).has_value());

  // Anything that is not a str is shown with its type, so a date or a number cannot pass.
  const char* const k_script =
      "import json, sys, yaml\n"
      "def shown(x):\n"
      "    return x if type(x) is str else '%s: %r' % (type(x).__name__, x)\n"
      "out = []\n"
      "for item in yaml.safe_load(open(sys.argv[1], encoding='utf-8')):\n"
      "    keys = [k for k in item if k != 'value']\n"
      "    out.append([shown(item['value']), shown(keys[0]) if len(keys) == 1 else repr(keys)])\n"
      "print(json.dumps(out))\n";
  // stdout carries the JSON rows and stderr is captured so a Python traceback appears when the
  // exit code is not 0.
  shared::SpawnRequest run;
  run.argv = {"python3", "-c", k_script, file.string()};
  run.stdout_mode = run.stderr_mode = shared::StreamMode::Pipe;
  auto result = shared::run_and_capture(run);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->status.code, 0) << result->err;
  // Comparing the row count first keeps the loop below from indexing past either array.
  const auto got = nlohmann::json::parse(result->out);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], expected[i]) << "row " << i;
}

TEST(EmitBlock, NumbersRoundTripWithTheirType) {
  // Extremes of each kind: INT64_MIN, 0.1, 1e300, 1e-300, -2.0 and infinity must be written so
  // that they parse back with the same value and kind. -2.0 must stay a float, not become an int,
  // and false a bool.
  const Value v =
      Mapping{{"i", int64_t{INT64_MIN}}, {"f", 0.1},  {"g", 1e300}, {"h", -2.0}, {"t", 1e-300},
              {"inf", INFINITY},         {"b", false}};
  auto doc = parse_document(emit_block(v));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(to_value(*doc), v) << emit_block(v);
}

}  // namespace
}  // namespace tarnwell::shared::yaml
