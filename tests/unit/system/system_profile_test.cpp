/*
 * Checks that parse_profile turns YAML text into either a SimulationProfile or a
 * RunnerVariantRenderProfile, held as index 0 or 1 of a variant, and rejects bad input with one
 * exact message. Failures in reading carry the generic "failed to parse profile" prefix until the
 * kind is known, and the kind and key path after that. Validation runs its checks in a fixed order
 * and reports only the first that fails. The sim and variant_doc helpers build documents by
 * pasting fragments in at fixed indentation, so each fragment must bring its own leading spaces
 * and newline. sanitize_k8s_name and the backend and strategy validators are checked on their own.
 */
#include "system/system_profile.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::system {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Smallest valid placement block, indented to sit under spec; it sets no hkPerNumaMin, cpusetLimit
// or topologySnapshot.
constexpr std::string_view k_placement =
    "  placement:\n"
    "    strategy: numa_percent_v1\n"
    "    scalePct: 50\n";

// One valid workload written as a flow mapping, indented as a list item under workloads.
constexpr std::string_view k_one_workload =
    "    - {name: x, runner: stress-ng, role: load, image: img}\n";

// A SimulationProfile named sim; `spec_extra` goes first inside spec.
std::string sim(std::string_view workloads = k_one_workload,
                std::string_view placement = k_placement, std::string_view spec_extra = "") {
  // spec_extra and then placement follow spec directly, so each must bring its own indentation and
  // trailing newline. The workloads text goes after the workloads key, and passing "    []\n"
  // makes the list empty.
  return fmt::format(
      "apiVersion: tarnwell.io/v1alpha1\n"
      "kind: SimulationProfile\n"
      "metadata:\n"
      "  name: sim\n"
      "spec:\n"
      "{}{}"
      "  workloads:\n"
      "{}",
      spec_extra, placement, workloads);
}

// A RunnerVariantRenderProfile named rv with the given spec lines before the placement.
std::string variant_doc(std::string_view spec_lines) {
  // The doubled braces are fmt escapes and produce metadata: {name: rv}; the placement block
  // always follows the given spec lines.
  return fmt::format(
      "apiVersion: tarnwell.io/v1alpha1\n"
      "kind: RunnerVariantRenderProfile\n"
      "metadata: {{name: rv}}\n"
      "spec:\n"
      "{}{}",
      spec_lines, k_placement);
}

// Expects a SimulationProfile, index 0 of the result. On any failure it records a non-fatal
// failure and returns a default profile, so callers can keep reading fields without crashing.
SimulationProfile expect_simulation(const std::string& text) {
  auto parsed = parse_profile(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  if (!parsed || parsed->index() != 0) {
    ADD_FAILURE() << "not a SimulationProfile";
    return {};
  }
  return std::get<0>(*parsed);
}

// Unknown keys in the envelope, in metadata, in spec and in a workload are skipped without error,
// and a name holding a space and capitals is kept as written.
TEST(ParseProfile, ReadsEveryFieldOfASimulationProfileAndIgnoresUnknownKeys) {
  const std::string text = R"(apiVersion: tarnwell.io/v1alpha1
kind: SimulationProfile
comment: ignored beside the envelope
metadata:
  name: Lab Sim
  labels: {ignored: yes}
spec:
  backend: podman-run
  futureKey: [1, 2]
  placement:
    strategy: numa_partitioner
    scalePct: 0
    cpusetLimit: "0-7"
    topologySnapshot:
      nodes: {node1: 4-7, node0: 0-3}
  podDefaults:
    restartPolicy: OnFailure
    annotations: {}
  workloads:
    - name: meas
      runner: rteval
      role: measurement
      image: quay.io/x/runner:1
      replicas: 2
      variant: fast
      extra: ignored
      env: {D: x, A: 1, C: ~, B: true, E: "true", F: 2.0}
      podOverrides:
        runtimeClassName: crun
        nodeSelector: {disk: ssd}
        imagePullPolicy: Always
        privileged: true
      containerOverrides:
        command: [sh, -c]
        args: [echo hi]
    - name: load
      runner: stress-ng
      role: mixed
      image: img
)";
  SimulationProfile profile = expect_simulation(text);

  EXPECT_EQ(profile.name, "Lab Sim");
  EXPECT_EQ(profile.backend, "podman-run");

  PlacementConfig placement;
  placement.strategy = "numa_partitioner";
  placement.scale_pct = 0;
  // hkPerNumaMin is absent from the document, so its default of 1 is expected.
  placement.hk_per_numa_min = 1;
  placement.cpuset_limit = "0-7";
  // The document writes node1 before node0, but the expected snapshot lists node0 first; the
  // comparison must not depend on the written order.
  placement.topology_snapshot = TopologySnapshot{{"node0", "0-3"}, {"node1", "4-7"}};
  EXPECT_EQ(profile.placement, placement);

  PodConfig defaults;
  defaults.restart_policy = "OnFailure";
  defaults.annotations = std::map<std::string, std::string>{};  // present though empty
  EXPECT_EQ(profile.pod_defaults, defaults);

  ASSERT_EQ(profile.workloads.size(), 2u);
  WorkloadEntry meas;
  meas.name = "meas";
  meas.runner = "rteval";
  meas.variant = "fast";
  meas.replicas = 2;
  meas.role = WorkloadRole::Measurement;
  meas.image = "quay.io/x/runner:1";
  // Env values are scalars turned into text: 1 gives "1", ~ gives "None", unquoted true gives
  // "True" while quoted "true" stays as it is, and 2.0 gives "2".
  meas.env = {{"A", "1"}, {"B", "True"}, {"C", "None"}, {"D", "x"}, {"E", "true"}, {"F", "2"}};
  PodConfig overrides;
  overrides.runtime_class_name = "crun";
  overrides.node_selector = std::map<std::string, std::string>{{"disk", "ssd"}};
  overrides.image_pull_policy = "Always";
  overrides.privileged = true;
  meas.pod_overrides = overrides;
  meas.container_overrides =
      ContainerOverrides{std::vector<std::string>{"sh", "-c"}, std::vector<std::string>{"echo hi"}};
  EXPECT_EQ(profile.workloads[0], meas);

  WorkloadEntry load;
  load.name = "load";
  load.runner = "stress-ng";
  // The omitted variant and replicas fields default to "base" and 1.
  load.variant = "base";
  load.replicas = 1;
  load.role = WorkloadRole::Mixed;
  load.image = "img";
  EXPECT_EQ(profile.workloads[1], load);
}

TEST(ParseProfile, OptionalBlocksAbsentStayAbsent) {
  SimulationProfile profile = expect_simulation(sim());
  EXPECT_EQ(profile.backend, std::nullopt);
  EXPECT_EQ(profile.pod_defaults, std::nullopt);
  // hkPerNumaMin still gets its default of 1, while the other optional fields stay unset rather
  // than becoming empty values.
  EXPECT_EQ(profile.placement.hk_per_numa_min, 1u);
  EXPECT_EQ(profile.placement.cpuset_limit, std::nullopt);
  EXPECT_EQ(profile.placement.topology_snapshot, std::nullopt);
  ASSERT_EQ(profile.workloads.size(), 1u);
  EXPECT_TRUE(profile.workloads[0].env.empty());
  EXPECT_EQ(profile.workloads[0].pod_overrides, std::nullopt);
  EXPECT_EQ(profile.workloads[0].container_overrides, std::nullopt);
}

TEST(ParseProfile, BoundaryValuesPass) {
  // 65537 replicas in a single workload equals the total limit and must pass.
  auto most =
      expect_simulation(sim("    - {name: a, runner: r, role: load, image: i, replicas: 65537}\n"));
  ASSERT_EQ(most.workloads.size(), 1u);
  EXPECT_EQ(most.workloads[0].replicas, 65537u);
  // Both scalePct bounds, 0 and 100, are inclusive.
  for (std::string_view pct : {"0", "100"}) {
    SCOPED_TRACE(pct);
    auto placement = fmt::format("  placement: {{strategy: numa_percent_v1, scalePct: {}}}\n", pct);
    EXPECT_TRUE(parse_profile(sim(k_one_workload, placement)).has_value());
  }
  // The whole unsigned 64-bit range is accepted, also above the signed range.
  for (std::string_view hk :
       {"18446744073709551615", "0xffffffffffffffff", "9223372036854775808"}) {
    SCOPED_TRACE(hk);
    auto placement = fmt::format(
        "  placement: {{strategy: numa_percent_v1, scalePct: 5, hkPerNumaMin: {}}}\n", hk);
    auto profile = expect_simulation(sim(k_one_workload, placement));
    // std::stoull with base 0 also reads the hex form, so each of the three texts is compared
    // against its numeric value.
    EXPECT_EQ(profile.placement.hk_per_numa_min, std::stoull(std::string(hk), nullptr, 0));
  }
  for (std::string_view backend : {"kube-play", "podman-run", "taskset"}) {
    SCOPED_TRACE(backend);
    EXPECT_TRUE(validate_backend(std::string(backend)).has_value());
  }
  // numa_smt_v1 is accepted here alongside the three other strategy names.
  for (std::string_view strategy :
       {"numa_percent_v1", "numa_partitioner", "numa_partitioner_v1", "numa_smt_v1"}) {
    SCOPED_TRACE(strategy);
    EXPECT_TRUE(validate_strategy(strategy).has_value());
  }
}

// One validation case: a name for gtest output, the document text and the exact expected error.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
};

// Prints only the case name, so failure output does not dump whole documents.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// Parameterised fixture; each ErrorCase supplies one document and its message.
class ProfileErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case breaks several rules at once where the order matters; the first check must win.
TEST_P(ProfileErrors, FirstFailingCheckGivesItsExactMessage) {
  // Only the first failing check's message is compared, and it must match exactly. UTF-8 positions
  // are 1-based and count bytes: column 13 in the overlong case is the byte right after the 12
  // bytes of "apiVersion: ".
  auto parsed = parse_profile(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().message);
}

// Breaks two rules at once, an unknown strategy and a scale above 100, so the cases that use it
// show which check runs first.
const std::string k_bad_placement = "  placement: {strategy: spread, scalePct: 101}\n";

// The order these cases show: apiVersion, kind, backend, strategy, scalePct, a non-empty workloads
// list, then per workload name, runner, replicas, image and role. Each workload is checked fully
// before the next. Replicas are summed as workloads are checked: 65000 + 538 = 65538 exceeds 65537
// at workload[1], before workload[2]'s empty image is reached. The largest 64-bit count gives the
// same error rather than wrapping.
INSTANTIATE_TEST_SUITE_P(
    Validation, ProfileErrors,
    ::testing::Values(
        ErrorCase{"api_version_before_anything_else", "apiVersion: tarnwell.io/v1\nkind: Bogus\n",
                  "unsupported apiVersion 'tarnwell.io/v1'; expected 'tarnwell.io/v1alpha1'"},
        ErrorCase{"kind_is_case_sensitive",
                  "apiVersion: tarnwell.io/v1alpha1\nkind: simulationprofile\n",
                  "unknown kind 'simulationprofile'; expected SimulationProfile or "
                  "RunnerVariantRenderProfile"},
        ErrorCase{"backend_before_strategy",
                  sim("    []\n", k_bad_placement, "  backend: docker\n"),
                  "unsupported backend 'docker'; valid values: kube-play, podman-run, taskset"},
        ErrorCase{"strategy_before_scale", sim("    []\n", k_bad_placement),
                  "unsupported placement strategy 'spread'; valid values: numa_percent_v1, "
                  "numa_partitioner, numa_partitioner_v1"},
        ErrorCase{"scale_above_100_before_workloads",
                  sim("    []\n", "  placement: {strategy: numa_percent_v1, scalePct: 101}\n"),
                  "scalePct must be 0..100, got 101"},
        ErrorCase{"negative_scale_printed_signed",
                  sim(k_one_workload, "  placement: {strategy: numa_percent_v1, scalePct: -5}\n"),
                  "scalePct must be 0..100, got -5"},
        ErrorCase{"empty_workloads", sim("    []\n"), "workloads list must not be empty"},
        ErrorCase{"empty_name_before_everything",
                  sim("    - {name: '', runner: '', replicas: 0, role: x, image: ''}\n"),
                  "workload[0]: name must not be empty"},
        ErrorCase{"runner_before_replicas_and_image",
                  sim("    - {name: x, runner: '', replicas: 0, role: x, image: ''}\n"),
                  "workload[0] 'x': runner must not be empty"},
        ErrorCase{"replicas_zero_before_image",
                  sim("    - {name: x, runner: r, replicas: 0, role: x, image: ''}\n"),
                  "workload[0] 'x': replicas must be >= 1"},
        ErrorCase{"image_before_role", sim("    - {name: x, runner: r, role: x, image: ''}\n"),
                  "workload[0] 'x': image must not be empty"},
        ErrorCase{"role_is_case_sensitive",
                  sim("    - {name: x, runner: r, role: Load, image: i}\n"),
                  "workload[0] 'x': invalid workload role 'Load'; expected load, measurement, or "
                  "mixed"},
        ErrorCase{"later_workload_checked_after_earlier_passes",
                  sim("    - {name: a, runner: r, role: load, image: i}\n"
                      "    - {name: b, runner: r, role: load, image: ''}\n"),
                  "workload[1] 'b': image must not be empty"},
        // Each replica needs its own CPU and no host has more than 65537 CPU ids.
        ErrorCase{"replicas_beyond_any_host",
                  sim("    - {name: a, runner: r, role: load, image: i, replicas: 65000}\n"
                      "    - {name: b, runner: r, role: load, image: i, replicas: 538}\n"
                      "    - {name: c, runner: r, role: load, image: '', replicas: 1}\n"),
                  "workload[1] 'b': too many replicas: the workloads ask for more than 65537 in "
                  "total (one CPU each)"},
        ErrorCase{"replicas_above_the_signed_range",
                  sim("    - {name: a, runner: r, role: load, image: i, "
                      "replicas: 18446744073709551615}\n"),
                  "workload[0] 'a': too many replicas: the workloads ask for more than 65537 in "
                  "total (one CPU each)"},
        ErrorCase{"duplicate_workload_name",
                  sim("    - {name: a, runner: r, role: load, image: i}\n"
                      "    - {name: b, runner: r, role: load, image: i}\n"
                      "    - {name: a, runner: r, role: measurement, image: j}\n"),
                  "workload[2] 'a': duplicate workload name (already used by workload[0])"},
        // An env name becomes NAME=value: empty or holding '=' it cannot be passed on.
        ErrorCase{"empty_env_name",
                  sim("    - {name: a, runner: r, role: load, image: i, env: {'': x}}\n"),
                  "workload[0] 'a': env name must not be empty"},
        ErrorCase{"env_name_with_equals_sign",
                  sim("    - {name: a, runner: r, role: load, image: i, env: {OK: 1}}\n"
                      "    - {name: b, runner: r, role: load, image: i, env: {'A=B': x}}\n"),
                  "workload[1] 'b': env name 'A=B' must not contain '='"},
        // Bytes that are not UTF-8 are refused before the reader could replace them, wherever
        // they are (here inside an env value, column counted in bytes).
        ErrorCase{"text_not_utf8",
                  sim("    - {name: a, runner: r, role: load, image: i, env: {V: \"ab\xff\"}}\n"),
                  "failed to parse profile: invalid UTF-8 at line 10, column 62"},
        ErrorCase{"overlong_utf8_encoding", "apiVersion: \xc0\xafx\n",
                  "failed to parse profile: invalid UTF-8 at line 1, column 13"},
        ErrorCase{"variant_runner_before_image",
                  variant_doc("  runner: ''\n  image: ''\n  variants: 3\n"),
                  "spec.runner must not be empty"},
        ErrorCase{"variant_image_before_variants",
                  variant_doc("  runner: r\n  image: ''\n  variants: 3\n"),
                  "spec.image must not be empty"},
        ErrorCase{"variant_profile_backend_checked",
                  variant_doc("  backend: kubeplay\n  runner: ''\n  image: i\n  variants: all\n"),
                  "unsupported backend 'kubeplay'; valid values: kube-play, podman-run, taskset"}),
    [](const auto& info) { return info.param.name; });

// Reader errors are matched loosely: the message must start with prefix and contain substring, and
// an empty substring matches any message.
struct ReaderCase {
  std::string name;
  std::string text;
  std::string prefix;     // start of the message, up to and including the key path
  std::string substring;  // the reader's own words
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ProfileReaderErrors : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ProfileReaderErrors, AreWrappedWithTheDocumentKind) {
  auto parsed = parse_profile(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  // Before the kind is known the prefix is the generic "failed to parse profile: "; after it, the
  // prefix names the kind and the key path to the bad value, such as spec.workloads[0].replicas.
  EXPECT_THAT(parsed.error(), StartsWith(GetParam().prefix));
  EXPECT_THAT(parsed.error(), HasSubstr(GetParam().substring));
}

// Duplicate keys are caught under the generic prefix even inside a workload, while type and range
// errors name the kind. The reader itself refuses negative counts, quoted numbers and values too
// wide for the field. scalePct holds a signed 32-bit integer, so 4294967396 already fails, while
// replicas and hkPerNumaMin are unsigned.
INSTANTIATE_TEST_SUITE_P(
    Reader, ProfileReaderErrors,
    ::testing::Values(
        ReaderCase{"not_yaml", "apiVersion: [unclosed\n", "failed to parse profile: ", ""},
        ReaderCase{"not_a_mapping", "- a\n- b\n", "failed to parse profile: ", "invalid type"},
        ReaderCase{"empty_document", "", "failed to parse profile: ", "invalid type"},
        ReaderCase{"missing_kind", "apiVersion: tarnwell.io/v1alpha1\n",
                   "failed to parse profile: missing field `kind`", ""},
        ReaderCase{"api_version_not_text", "apiVersion: 1\nkind: SimulationProfile\n",
                   "failed to parse profile: apiVersion: invalid type: integer", ""},
        ReaderCase{"duplicate_key_in_workload",
                   sim("    - {name: a, runner: r, role: load, image: i, name: b}\n"),
                   "failed to parse profile: ", "duplicate field `name`"},
        ReaderCase{"missing_role", sim("    - {name: a, runner: r, image: i}\n"),
                   "failed to parse SimulationProfile: spec.workloads[0]: missing field `role`",
                   ""},
        ReaderCase{"missing_metadata_name",
                   "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nmetadata: {}\n",
                   "failed to parse SimulationProfile: metadata: missing field `name`", ""},
        ReaderCase{"missing_placement",
                   "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nmetadata: {name: "
                   "s}\nspec: {workloads: []}\n",
                   "failed to parse SimulationProfile: spec: missing field `placement`", ""},
        ReaderCase{
            "negative_replicas",
            sim("    - {name: a, runner: r, role: load, image: i, replicas: -1}\n"),
            "failed to parse SimulationProfile: spec.workloads[0].replicas: ", "integer `-1`"},
        ReaderCase{
            "negative_hk_per_numa_min",
            sim(k_one_workload,
                "  placement: {strategy: numa_percent_v1, scalePct: 5, hkPerNumaMin: -1}\n"),
            "failed to parse SimulationProfile: spec.placement.hkPerNumaMin: ", "integer `-1`"},
        ReaderCase{
            "quoted_scale_is_text",
            sim(k_one_workload, "  placement: {strategy: numa_percent_v1, scalePct: '50'}\n"),
            "failed to parse SimulationProfile: spec.placement.scalePct: ", "invalid type: string"},
        ReaderCase{
            "scale_beyond_32_bits",
            sim(k_one_workload, "  placement: {strategy: numa_percent_v1, scalePct: 4294967396}\n"),
            "failed to parse SimulationProfile: spec.placement.scalePct: ", "integer `4294967396`"},
        ReaderCase{"replicas_beyond_64_bits",
                   sim("    - {name: a, runner: r, role: load, image: i, replicas: "
                       "18446744073709551616}\n"),
                   "failed to parse SimulationProfile: spec.workloads[0].replicas: ",
                   "invalid value: integer `18446744073709551616`, expected an unsigned integer"},
        ReaderCase{
            "scale_beyond_64_bits",
            sim(k_one_workload,
                "  placement: {strategy: numa_percent_v1, scalePct: 99999999999999999999}\n"),
            "failed to parse SimulationProfile: spec.placement.scalePct: ",
            "invalid value: integer `99999999999999999999`, expected a signed 32-bit integer"},
        ReaderCase{"snapshot_without_nodes",
                   sim(k_one_workload,
                       "  placement: {strategy: numa_percent_v1, scalePct: 5, topologySnapshot: "
                       "{}}\n"),
                   "failed to parse SimulationProfile: spec.placement.topologySnapshot: missing "
                   "field `nodes`",
                   ""},
        ReaderCase{"privileged_not_boolean",
                   sim(k_one_workload, k_placement, "  podDefaults: {privileged: sometimes}\n"),
                   "failed to parse SimulationProfile: spec.podDefaults.privileged: ",
                   "invalid type: string"},
        ReaderCase{"command_item_not_text",
                   sim("    - {name: a, runner: r, role: load, image: i, containerOverrides: "
                       "{command: [sh, [x]]}}\n"),
                   "failed to parse SimulationProfile: "
                   "spec.workloads[0].containerOverrides.command[1]: ",
                   "invalid type: sequence"},
        ReaderCase{"variants_missing",
                   "apiVersion: tarnwell.io/v1alpha1\nkind: "
                   "RunnerVariantRenderProfile\nmetadata: {name: v}\nspec: "
                   "{runner: r, image: i}\n",
                   "failed to parse RunnerVariantRenderProfile: spec: missing field `variants`",
                   ""}),
    [](const auto& info) { return info.param.name; });

// A variants value of nullopt means the document asked for all variants; it is checked only when
// error is empty.
struct VariantsCase {
  std::string name;
  std::string value;  // the YAML text after "variants: "
  std::optional<std::vector<std::string>> variants;
  std::string error;  // expected error when non-empty
};

void PrintTo(const VariantsCase& c, std::ostream* os) {
  *os << c.name;
}

class VariantsValue : public ::testing::TestWithParam<VariantsCase> {};

TEST_P(VariantsValue, IsAllOrANonEmptyListOfTexts) {
  const VariantsCase& c = GetParam();
  auto parsed = parse_profile(
      variant_doc(fmt::format("  runner: stress-ng\n  image: img\n  variants: {}\n", c.value)));
  // A non-empty error means the document must fail with exactly that text; otherwise it must
  // parse, and every field is compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Index 1 of the parse result is the RunnerVariantRenderProfile.
  ASSERT_EQ(parsed->index(), 1u);
  const auto& profile = std::get<1>(*parsed);
  EXPECT_EQ(profile.variants, c.variants);
  EXPECT_EQ(profile.name, "rv");
  EXPECT_EQ(profile.runner, "stress-ng");
  EXPECT_EQ(profile.image, "img");
}

using Names = std::vector<std::string>;
// Only the plain lower-case text all means all variants. A YAML tag on it or on a list item is
// ignored, [all] is a one-item list, and list order and repeats are kept as written.
INSTANTIATE_TEST_SUITE_P(
    Variants, VariantsValue,
    ::testing::Values(
        VariantsCase{"all_text", "all", std::nullopt, ""},
        VariantsCase{"tagged_all", "!custom all", std::nullopt, ""},
        VariantsCase{"list_holding_all", "[all]", Names{"all"}, ""},
        VariantsCase{"list_order_and_duplicates_kept", "[full, fast, full]",
                     Names{"full", "fast", "full"}, ""},
        VariantsCase{"tagged_item", "[!x fast]", Names{"fast"}, ""},
        VariantsCase{"upper_case_all", "ALL", std::nullopt,
                     "invalid variants value 'ALL'; expected 'all' or a list of strings"},
        VariantsCase{"empty_list", "[]", std::nullopt, "variants list must not be empty"},
        VariantsCase{"non_text_item", "[fast, 3]", std::nullopt,
                     "variants list items must be strings"},
        VariantsCase{"number", "3", std::nullopt, "variants must be 'all' or a list of strings"},
        VariantsCase{"null", "~", std::nullopt, "variants must be 'all' or a list of strings"},
        VariantsCase{"mapping", "{a: b}", std::nullopt,
                     "variants must be 'all' or a list of strings"}),
    [](const auto& info) { return info.param.name; });

TEST(SanitizeK8sName, KeepsShortLabelsAndHashesLongOnes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string a63(63, 'a');
  // Upper case is lowered and '_' becomes '-'. Names of up to 63 bytes are otherwise kept, and
  // longer ones become a 54-byte prefix, a '-' and 8 hex digits: 54 + 1 + 8 = 63 bytes.
  const Case cases[] = {
      {"My_Pod", "my-pod"},
      {a63, a63},
      // 64 bytes: 54-byte prefix, '-', first 8 hex digits of SHA-256 of the sanitized text.
      {std::string(64, 'a'), std::string(54, 'a') + "-ffe054fe"},
      // The digest is taken over the sanitized text, so case does not change the name.
      {std::string(64, 'A'), std::string(54, 'a') + "-ffe054fe"},
      // The 54-byte prefix ends in '-', which is dropped before the suffix.
      {std::string(53, 'a') + "_" + std::string(20, 'b'), std::string(53, 'a') + "-af3ec493"},
      // A separator right after the 54-byte prefix is cut off, not kept.
      {std::string(54, 'a') + "-" + std::string(10, 'x'), std::string(54, 'a') + "-0c44665a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string name = sanitize_k8s_name(c.input);
    EXPECT_EQ(name, c.expected);
    // No input may produce a name longer than 63 bytes.
    EXPECT_LE(name.size(), 63u);
  }
  // Long names sharing their first 54 bytes still differ.
  EXPECT_NE(sanitize_k8s_name(std::string(70, 'a')), sanitize_k8s_name(std::string(71, 'a')));
}

// Hostile documents must fail fast with a clear message instead of exhausting memory or stack.
TEST(ParseProfile, RejectsHostileDocumentsWithinBounds) {
  // A valid document followed by a 100 MiB comment must still be refused, with the generic reader
  // prefix.
  std::string huge = sim() + "# " + std::string(100 * 1024 * 1024, 'x') + "\n";
  auto big = parse_profile(huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error(), StartsWith("failed to parse profile: "));

  // 100000 nested flow sequences under an unknown key must fail even though unknown keys are
  // otherwise ignored.
  std::string deep =
      "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nx: " + std::string(100000, '[') +
      std::string(100000, ']') + "\n";
  auto nested = parse_profile(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error(), StartsWith("failed to parse profile: "));

  // Ten levels of ten aliases each: 10^10 nodes when expanded (as env values would be).
  std::string bomb =
      "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\n"
      "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level from l1 to l10 is a list of ten aliases of the level below, so each level
  // multiplies the expanded size by ten.
  for (int i = 1; i <= 10; ++i) {
    bomb += fmt::format(
        "l{0}: &l{0} [*l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, "
        "*l{1}, *l{1}]\n",
        i, i - 1);
  }
  // The last alias is used as an env value, which is read as text, so reading the workload would
  // need the full expansion; the parse must fail with the generic reader prefix instead.
  bomb += "metadata: {name: s}\nspec:\n" + std::string(k_placement) +
          "  workloads:\n    - {name: a, runner: r, role: load, image: i, env: {A: *l10}}\n";
  auto laughs = parse_profile(bomb);
  ASSERT_FALSE(laughs.has_value());
  EXPECT_THAT(laughs.error(), StartsWith("failed to parse profile: "));
}

}  // namespace
}  // namespace tarnwell::system
