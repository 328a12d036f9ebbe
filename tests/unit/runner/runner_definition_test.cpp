/*
 * Checks RunnerDefinition and the runner registry, using both the real registry from
 * build_registry and definitions built by hand. The rteval and stress_ng helpers each build the
 * registry once and hand out references into it, so all tests read the same definitions. The tests
 * cover the tools a run needs under a given environment, the trace module, install guidance,
 * per-sequence environment overrides, spike detector tuples, lookup by name and the hooks the
 * standard runners fill.
 */
#include "runner_impl/runner_definition.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/runner_registry.hpp"

namespace tarnwell::runner_impl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid in every later test.
const RunnerDefinition& rteval() {
  static const RunnerRegistry registry = build_registry();
  return registry.at("rteval").definition;
}

// The key is spelled with an underscore, yet the definition's own name is "stress-ng" (see the
// lookup test), so registry keys are stored in normalized form.
const RunnerDefinition& stress_ng() {
  static const RunnerRegistry registry = build_registry();
  return registry.at("stress_ng").definition;
}

TEST(RequiredToolsTest, ConditionalToolsFollowTheirVariable) {
  struct Case {
    std::optional<std::string> module;
    std::vector<std::string> tools;
  };
  // The match ignores case ("TimerLat" adds rtla) but not surrounding blanks (" timerlat" does
  // not), and an unset variable leaves only the base tool.
  const Case cases[] = {
      {"TimerLat", {"rteval", "rtla"}}, {"timerlat", {"rteval", "rtla"}},
      {"cyclictest", {"rteval"}},       {" timerlat", {"rteval"}},
      {std::nullopt, {"rteval"}},
  };
  for (const auto& c : cases) {
    shared::EnvMap env;
    // The key is set only when the case has a value, so the nullopt case tests an absent variable
    // rather than an empty one.
    if (c.module) {
      env["MEASUREMENT_MODULE"] = *c.module;
    }
    EXPECT_EQ(rteval().get_required_tools(env), c.tools)
        << "MEASUREMENT_MODULE=" << c.module.value_or("<unset>");
  }
}

TEST(RequiredToolsTest, ConditionsCompareExactlyUnlessIgnoringCaseAndKeepDuplicates) {
  RunnerDefinition def;
  def.required_tools = {"tool"};
  // The first condition compares "Fast" case-sensitively, and the second expects an empty value.
  def.conditional_tools = {
      {.env_var = "MODE", .value = "Fast", .tools = {"fast", "tool"}, .ignore_case = false},
      {.env_var = "OTHER", .value = "", .tools = {"when-unset"}, .ignore_case = false},
  };
  // MODE=Fast matches exactly, so "fast" and "tool" follow the base "tool" in condition order, and
  // the duplicate is kept. OTHER is absent, which counts as equal to the empty value, so
  // "when-unset" is added as well.
  EXPECT_THAT(def.get_required_tools({{"MODE", "Fast"}}),
              ElementsAre("tool", "fast", "tool", "when-unset"));
  // "fast" differs in case from "Fast" with ignore_case false, and OTHER="x" is not empty, so only
  // the base tool remains.
  EXPECT_THAT(def.get_required_tools({{"MODE", "fast"}, {"OTHER", "x"}}), ElementsAre("tool"));
  // OTHER set to an empty string matches just as an unset OTHER does.
  EXPECT_THAT(def.get_required_tools({{"OTHER", ""}}), ElementsAre("tool", "when-unset"));
}

TEST(ActiveTraceModuleTest, LowerCasedValueOrNothing) {
  EXPECT_EQ(rteval().get_active_trace_module({{"MEASUREMENT_MODULE", "TIMERLAT"}}), "timerlat");
  // An empty value gives nullopt, the same as an unset variable.
  EXPECT_EQ(rteval().get_active_trace_module({{"MEASUREMENT_MODULE", ""}}), std::nullopt);
  EXPECT_EQ(rteval().get_active_trace_module({}), std::nullopt);
  // stress_ng reports no trace module even when the variable names one.
  EXPECT_EQ(stress_ng().get_active_trace_module({{"MEASUREMENT_MODULE", "timerlat"}}),
            std::nullopt);
}

TEST(InstallGuidanceTest, OnlyToolsWithALineInGivenOrder) {
  // "sos" has no guidance line and is dropped. Each kept line is two spaces, a dash, the tool and
  // its text.
  EXPECT_THAT(rteval().get_install_guidance_lines({"sos", "rtla"}),
              ElementsAre("  - rtla: Install the rtla package"));
  // The output follows the input order, and a repeated tool repeats its line.
  EXPECT_THAT(
      rteval().get_install_guidance_lines({"rtla", "rteval", "rtla"}),
      ElementsAre("  - rtla: Install the rtla package", "  - rteval: Install the rteval package",
                  "  - rtla: Install the rtla package"));
}

TEST(SequenceModificationsTest, KnownSequenceOverridesUnknownChangesNothing) {
  const shared::EnvMap start{{"ONLYLOAD", "n"}, {"NOLOADS", "y"}, {"DURATION", "5m"}};

  shared::EnvMap env = start;
  // general_loads_work sets ONLYLOAD to y and NOLOADS to n, and leaves DURATION alone.
  rteval().apply_sequence_modifications(env, "general_loads_work");
  EXPECT_EQ(env, (shared::EnvMap{{"DURATION", "5m"}, {"NOLOADS", "n"}, {"ONLYLOAD", "y"}}));

  env = start;
  // An unknown sequence name leaves the map untouched rather than failing.
  rteval().apply_sequence_modifications(env, "no_such_sequence");
  EXPECT_EQ(env, start);

  env = start;
  // stress_ng defines no override for the same sequence.
  stress_ng().apply_sequence_modifications(env, "general_loads_work");
  EXPECT_EQ(env, start);
}

TEST(SpikeDetectorsTest, TuplesCarryPatternsCodeAndMessageInOrder) {
  RunnerDefinition def;
  // The tuple order differs from the struct: each tuple holds patterns, then exit_code, then
  // message.
  def.spike_detectors = {{.patterns = {"a", "b"}, .message = "first", .exit_code = 10},
                         {.patterns = {"c"}, .message = "second", .exit_code = -3}};
  EXPECT_THAT(def.get_spike_detectors_as_tuples(),
              ElementsAre(SpikeDetectorTuple{{"a", "b"}, 10, "first"},
                          SpikeDetectorTuple{{"c"}, -3, "second"}));
  EXPECT_THAT(stress_ng().get_spike_detectors_as_tuples(), IsEmpty());
}

TEST(RegistryTest, LookupAcceptsHyphensAndUnderscores) {
  const RunnerRegistry registry = build_registry();
  // "stress-ng" and "stress_ng" must resolve to the very same entry pointer, because
  // normalize_name turns every hyphen into an underscore before the lookup.
  const RunnerEntry* hyphen = find_runner(registry, "stress-ng");
  ASSERT_NE(hyphen, nullptr);
  EXPECT_EQ(hyphen, find_runner(registry, "stress_ng"));
  EXPECT_EQ(hyphen->definition.name, "stress-ng");
  ASSERT_NE(find_runner(registry, "rteval"), nullptr);
  EXPECT_EQ(find_runner(registry, "rteval")->definition.name, "rteval");
  // Dropping the separator entirely does not normalize to "stress_ng", and "test" is listed by
  // available_runners but has no entry find_runner returns.
  EXPECT_EQ(find_runner(registry, "stressng"), nullptr);
  EXPECT_EQ(find_runner(registry, "test"), nullptr);
  EXPECT_EQ(normalize_name("a-b-c_d"), "a_b_c_d");
}

TEST(RegistryTest, AvailableRunnersShowHyphenatedNamesAndTest) {
  EXPECT_THAT(available_runners(build_registry()),
              ElementsAre("cyclictest", "oslat", "rteval", "stress-ng", "test"));
  RunnerRegistry registry;
  // operator[] inserts default entries, so only the keys matter to available_runners here.
  registry["test"];
  registry["b_x"];
  // Underscores come back out as hyphens, and the names are listed in sorted order.
  EXPECT_THAT(available_runners(registry), ElementsAre("b-x", "test"));
}

TEST(RegistryTest, StandardRunnersFillTheirHooks) {
  const RunnerRegistry registry = build_registry();
  const RunnerHooks& rt = registry.at("rteval").hooks;
  // rteval's validate_env refuses a measurement module rteval or the kernel does not have.
  EXPECT_TRUE(rt.build_command && rt.validate_env && rt.prepare && rt.init && rt.hint_provider);
  EXPECT_FALSE(rt.before_staging || rt.after_staging);
  const RunnerHooks& sn = registry.at("stress_ng").hooks;
  EXPECT_TRUE(sn.build_command && sn.validate_env);
  EXPECT_FALSE(sn.prepare || sn.init || sn.hint_provider || sn.before_staging || sn.after_staging);
}

}  // namespace
}  // namespace tarnwell::runner_impl
