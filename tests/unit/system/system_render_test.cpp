/*
 * Tests the renderer that turns simulation and runner-variant profiles into planned pods and
 * multi-document pod YAML. PodEnv is the sorted environment each pod carries, and
 * build_planned_pod merges pod defaults, overrides and container settings into one PlannedPod. The
 * registry resolves runner names, variants and layered environment values. render_from_str assigns
 * CPU lists and writes YAML, while render_template_from_str yields the same pods without CPU
 * lists. Both are checked against each other for pod contents and for the errors they report.
 */
#include "system/system_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner_impl/runner_registry.hpp"
#include "system/pod_env.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_variants.hpp"

namespace tarnwell::system {
namespace {

using Env = shared::EnvMap;
using Map = std::map<std::string, std::string>;

// A profile around the given workloads, over one snapshot node of CPUs 0-7 split 4/4.
std::string sim_profile(const std::string& workloads, const std::string& name = "sim",
                        const std::string& placement_extra = "") {
  // placement_extra is spliced between hkPerNumaMin and topologySnapshot, so it must be indented
  // four spaces and end in a newline; workloads is appended after "workloads:" and must be
  // indented "  - " list items.
  return "apiVersion: tarnwell.io/v1alpha1\n"
         "kind: SimulationProfile\n"
         "metadata:\n"
         "  name: " +
         name +
         "\n"
         "spec:\n"
         "  backend: podman-run\n"
         "  placement:\n"
         "    strategy: numa_percent_v1\n"
         "    scalePct: 50\n"
         "    hkPerNumaMin: 0\n" +
         placement_extra +
         "    topologySnapshot:\n"
         "      nodes:\n"
         "        node0: 0-7\n"
         "  workloads:\n" +
         workloads;
}

// variants is written raw after "variants: ", so it takes a scalar such as all or a flow list such
// as [base, slow]. Each 4-CPU node at scalePct 50 splits 2/2, which is where the 0-1,4-5 load and
// 2-3,6-7 measurement lists checked later come from.
std::string variant_profile(const std::string& variants, const std::string& runner = "rteval") {
  return "apiVersion: tarnwell.io/v1alpha1\n"
         "kind: RunnerVariantRenderProfile\n"
         "metadata:\n"
         "  name: Profile\n"
         "spec:\n"
         "  runner: " +
         runner +
         "\n"
         "  image: quay.io/t/runner:2\n"
         "  variants: " +
         variants +
         "\n"
         "  placement:\n"
         "    strategy: numa_partitioner\n"
         "    scalePct: 50\n"
         "    topologySnapshot:\n"
         "      nodes:\n"
         "        node1: 4-7\n"
         "        node0: 0-3\n";
}

// One measurement workload and a two-replica load workload. "load1" sorts before "meas", so the
// full rendering lists the load replicas first.
const std::string k_two_workloads =
    "  - name: meas\n"
    "    runner: rteval\n"
    "    role: measurement\n"
    "    image: img/rt:1\n"
    "  - name: load1\n"
    "    runner: stress-ng\n"
    "    role: load\n"
    "    replicas: 2\n"
    "    image: img/stress:1\n";

// Pod names in rendering order, so that tests can compare the order as one vector.
std::vector<std::string> names_of(const std::vector<PlannedPod>& pods) {
  std::vector<std::string> out;
  for (const auto& p : pods)
    out.push_back(p.pod_name);
  return out;
}

// ---- PodEnv ------------------------------------------------------------------------------------

TEST(PodEnv, BehavesAsAnOrderedMap) {
  PodEnv env{{"B", "2"}, {"A", "1"}, {"B", "3"}};  // a later pair with the same name wins
  env.set("C", "");
  env.set("AA", "x");
  // Giving A a new value replaces the pair rather than adding one, so the size stays 4.
  env.set("A", "a much longer value than before");
  EXPECT_EQ(env.size(), 4u);
  EXPECT_EQ(env.to_map(),
            (Env{{"A", "a much longer value than before"}, {"AA", "x"}, {"B", "3"}, {"C", ""}}));
  EXPECT_EQ(env.get("C"), std::optional<std::string_view>(""));
  EXPECT_EQ(env.get("D"), std::nullopt);
  EXPECT_EQ(env.get("0"), std::nullopt);  // sorts before every name

  EXPECT_TRUE(env.erase("AA"));
  EXPECT_FALSE(env.erase("AA"));
  EXPECT_FALSE(env.contains("AA"));
  EXPECT_EQ(env.size(), 3u);

  // The same variables give equal environments, however they were built.
  EXPECT_EQ(env, PodEnv(env.to_map()));
  PodEnv other(Env{{"A", "a much longer value than before"}, {"B", "3"}, {"C", "x"}});
  EXPECT_NE(env, other);
  other.set("C", "");
  EXPECT_EQ(env, other);

  // Values holding any bytes, and a value taken from the environment itself.
  env.set("Z", std::string_view("a\0b", 3));
  // Y is a new name whose value is read from the same environment being written; the check below
  // requires it to end equal to A.
  env.set("Y", *env.get("A"));
  EXPECT_EQ(env.get("Z")->size(), 3u);
  EXPECT_EQ(env.get("Y"), env.get("A"));
  std::vector<std::string> names;
  for (const auto& [name, value] : env)
    names.emplace_back(name);
  // Iteration yields names sorted, not in insertion order: Z was set before Y.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "Y", "Z"}));
  const PodEnv none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

// ---- build_planned_pod -------------------------------------------------------------------------

TEST(BuildPlannedPod, FallbacksWithoutDefaultsOrOverrides) {
  // With no defaults, overrides or container settings, every field not passed comes from
  // PlannedPod's own defaults.
  const PlannedPod pod = build_planned_pod("p", "rteval", "img", PodEnv{{"A", "1"}}, std::nullopt,
                                           std::nullopt, std::nullopt);
  PlannedPod expected;
  expected.pod_name = "p";
  expected.tool_name = "rteval";
  expected.image = "img";
  expected.env = {{"A", "1"}};
  // Equality with a default-built PlannedPod carrying only these four fields shows nothing else
  // was filled in; the lines after it pin what those defaults are.
  EXPECT_EQ(pod, expected);
  EXPECT_EQ(pod.restart_policy, "Never");
  EXPECT_EQ(pod.image_pull_policy, "IfNotPresent");
  EXPECT_FALSE(pod.privileged);
}

// An override that is set replaces the whole default field, even when empty or false. An unset
// override falls back to the default.
TEST(BuildPlannedPod, OverridesWinWholeFieldsThenDefaults) {
  PodConfig defaults;
  defaults.restart_policy = "Always";
  defaults.image_pull_policy = "Never";
  defaults.runtime_class_name = "crun";
  defaults.node_selector = Map{{"zone", "a"}, {"disk", "ssd"}};
  defaults.annotations = Map{{"a", "1"}};
  defaults.privileged = true;
  PodConfig overrides;
  overrides.restart_policy = "OnFailure";
  overrides.annotations = Map{{"b", "2"}};
  overrides.privileged = false;
  overrides.node_selector = Map{};
  ContainerOverrides container;
  container.command = std::vector<std::string>{"/bin/sh"};

  const PlannedPod pod =
      build_planned_pod("p", "rteval", "runner", {}, defaults, overrides, container);
  EXPECT_EQ(pod.restart_policy, "OnFailure");
  EXPECT_EQ(pod.image_pull_policy, "Never");
  EXPECT_EQ(pod.runtime_class_name, "crun");
  EXPECT_EQ(pod.node_selector, Map{});  // an empty override map still replaces the defaults'
  // Annotations come out as {b:2} alone; the default's {a:1} is not merged in.
  EXPECT_EQ(pod.annotations, (Map{{"b", "2"}}));
  // A false override beats a true default, so the choice turns on whether the override is set, not
  // on its value.
  EXPECT_FALSE(pod.privileged);
  EXPECT_EQ(pod.command, std::vector<std::string>{"/bin/sh"});
  // No container args and a "runner" image: the tool is the only argument.
  EXPECT_EQ(pod.args, std::vector<std::string>{"rteval"});

  // An explicitly empty args list stays empty; only unset args get the tool name added.
  container.args = std::vector<std::string>{};
  EXPECT_EQ(build_planned_pod("p", "rteval", "runner", {}, defaults, std::nullopt, container).args,
            std::vector<std::string>{});
}

TEST(BuildPlannedPod, DefaultArgumentsOnlyForImagesNamedRunner) {
  struct Case {
    const char* image;
    const char* base;
  };
  // The base is the last path segment without tag or digest. A registry port is not recognised:
  // "mirror:5000/runner:1" yields "mirror" and gets no default arguments. The match is exact and
  // case-sensitive, so "runner-extra" and "Runner" do not count.
  const std::vector<Case> cases = {
      {"runner", "runner"},
      {"mirror/team/runner:2.1", "runner"},
      {"runner@sha256:abcd", "runner"},
      {"reg.io/runner@sha256:ab:cd", "runner"},
      {"mirror:5000/runner:1", "mirror"},
      {"runner-extra", "runner-extra"},
      {"team/Runner", "Runner"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(image_base_name(c.image), c.base);
    const auto pod =
        build_planned_pod("p", "stress-ng", c.image, {}, std::nullopt, std::nullopt, std::nullopt);
    // Only a base of exactly "runner" makes args the tool name; any other image leaves args unset.
    if (std::string_view(c.base) == "runner")
      EXPECT_EQ(pod.args, std::vector<std::string>{"stress-ng"});
    else
      EXPECT_FALSE(pod.args.has_value());
  }
}

// ---- runner variants and environments ----------------------------------------------------------

TEST(RunnerVariants, WorkloadEnvPrecedence) {
  const auto registry = runner_impl::build_registry();
  // Defaults < PARTITION/PARTITION_TYPE < the variant's variables < the workload's env.
  auto env = resolve_workload_env("rteval", "general_loads_work",
                                  {{"PARTITION", "n"}, {"NOLOADS", "x"}, {"EXTRA", "1"}}, registry);
  ASSERT_TRUE(env.has_value()) << env.error();
  // The workload's PARTITION n beats the partition layer, and its NOLOADS x beats any variant
  // value. ONLYLOAD y comes from the general_loads_work variant, and EXTRA, which no layer knows,
  // passes through unchanged. Variables without a value are still listed with an empty string.
  EXPECT_EQ(*env, (Env{{"BUCKETS", ""},
                       {"DURATION", "1h"},
                       {"EXTRA", "1"},
                       {"INTERVAL", ""},
                       {"MEASUREMENT_MODULE", "timerlat"},
                       {"NOLOADS", "x"},
                       {"ONLYLOAD", "y"},
                       {"PARTITION", "n"},
                       {"PARTITION_TYPE", "CUSTOM"},
                       {"PRIORITY", ""},
                       {"THRESHOLD", "150"},
                       {"VERBOSE", "n"}}));

  // The underscore spelling of the runner is accepted here. With no workload env, PARTITION comes
  // out y from the partition layer.
  auto base = resolve_workload_env("stress_ng", "base", {}, registry);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, (Env{{"DURATION", "1h"},
                        {"LOAD_PERCENT", "100"},
                        {"PARTITION", "y"},
                        {"PARTITION_TYPE", "CUSTOM"},
                        {"TEST_TYPE", "cpu"},
                        {"THREAD_FACTOR", "1"},
                        {"VERBOSE", "n"}}));
}

TEST(RunnerVariants, NamesAndErrors) {
  const auto registry = runner_impl::build_registry();
  // The underscore spelling maps to the registry's hyphenated name, and an unknown name is
  // returned unchanged rather than failing.
  EXPECT_EQ(resolve_tool_name("stress-ng", registry), "stress-ng");
  EXPECT_EQ(resolve_tool_name("stress_ng", registry), "stress-ng");
  EXPECT_EQ(resolve_tool_name("x-y", registry), "x-y");

  // With no list given, all of the runner's variants are returned in the registry's order. A given
  // list is kept as is, duplicates included; duplicates are only rejected at render time.
  EXPECT_EQ(expand_variants("rteval", std::nullopt, registry).value(),
            (std::vector<std::string>{"base", "general_loads_work", "realtime_workloads_work"}));
  EXPECT_EQ(expand_variants("rteval", std::vector<std::string>{"base", "base"}, registry).value(),
            (std::vector<std::string>{"base", "base"}));

  struct Case {
    const char* runner;
    const char* variant;
    std::string error;
  };
  // The "normalized" name in the message turns hyphens into underscores ('x-y' becomes 'x_y').
  // Each runner lists only its own variants, so stress-ng has no realtime_workloads_work.
  const std::vector<Case> cases = {
      {"x-y", "base", "unknown runner 'x-y' (normalized: 'x_y')"},
      {"rteval", "slow",
       "unknown variant 'slow' for runner 'rteval'; available: [base, general_loads_work, "
       "realtime_workloads_work]"},
      {"stress-ng", "realtime_workloads_work",
       "unknown variant 'realtime_workloads_work' for runner 'stress-ng'; available: [base, "
       "general_loads_work]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner + std::string("/") + c.variant);
    auto env = resolve_workload_env(c.runner, c.variant, {}, registry);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error(), c.error);
    // A bad entry after a good one gives the same message resolve_workload_env gives for that
    // runner and variant.
    auto expanded =
        expand_variants(c.runner, std::vector<std::string>{"base", c.variant}, registry);
    ASSERT_FALSE(expanded.has_value());
    EXPECT_EQ(expanded.error(), c.error);
  }
}

// ---- full and template rendering ---------------------------------------------------------------

TEST(Render, AssignsCpusInWorkloadNameOrder) {
  // CPUs 0-7 at scalePct 50 give load 0-3 and measurement 4-7. The two load replicas split the
  // load pool 2 CPUs each (0-1 and 2-3), while the single measurement pod takes all of 4-7. A pod
  // with no part in a pool still gets that variable, set to an empty string.
  auto result = render_from_str(sim_profile(k_two_workloads));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->profile_name, "sim");
  EXPECT_EQ(result->backend, "podman-run");
  ASSERT_EQ(names_of(result->pods),
            (std::vector<std::string>{"sim-load1-r0", "sim-load1-r1", "sim-meas-r0"}));
  const auto& p = result->pods;
  EXPECT_EQ(p[0].env.get("LOAD_CPUS"), "0-1");
  EXPECT_EQ(p[0].env.get("MEASUREMENT_CPUS"), "");
  EXPECT_EQ(p[1].env.get("LOAD_CPUS"), "2-3");
  EXPECT_EQ(p[2].env.get("LOAD_CPUS"), "");
  EXPECT_EQ(p[2].env.get("MEASUREMENT_CPUS"), "4-7");
  EXPECT_EQ(p[0].tool_name, "stress-ng");
  EXPECT_EQ(p[2].tool_name, "rteval");
  EXPECT_EQ(p[2].image, "img/rt:1");

  std::vector<PodYaml> docs;
  for (const auto& pod : result->pods)
    docs.push_back(planned_pod_to_pod_yaml(pod));
  // The YAML is exactly the pods, in order, converted one by one, so the YAML text follows from
  // the pod list.
  EXPECT_EQ(result->yaml, render_multi_doc_yaml(docs).value());
}

TEST(Render, WholeYamlOfOneRunnerPod) {
  // The pod name comes from profile and workload names lowercased, with '_' turned into '-' and an
  // -r0 replica suffix: Demo and Hot_Loop give demo-hot-loop-r0. A mixed role gets both a load
  // list and a measurement list.
  auto result =
      render_from_str(sim_profile("  - name: Hot_Loop\n"
                                  "    runner: stress_ng\n"
                                  "    role: mixed\n"
                                  "    image: reg.io/runner:3\n"
                                  "    env:\n"
                                  "      LOAD_CPUS: '99'\n"
                                  "      PARTITION: n\n"
                                  "      DURATION: 30\n",
                                  "Demo", "    cpusetLimit: 2-7\n"));
  // In the expected text, values that could read back as a number or boolean, such as 30, 100, 1
  // and n, are single-quoted, while 2-4, cpu and CUSTOM are written plain.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The limit leaves CPUs 2-7; 50% of them (3) become measurement CPUs. The workload's own env
  // beats PARTITION=y, the computed CPU lists beat the workload's LOAD_CPUS.
  EXPECT_EQ(result->yaml,
            "---\n"
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  name: demo-hot-loop-r0\n"
            "spec:\n"
            "  restartPolicy: Never\n"
            "  containers:\n"
            "  - name: demo-hot-loop-r0\n"
            "    image: reg.io/runner:3\n"
            "    imagePullPolicy: IfNotPresent\n"
            "    env:\n"
            "    - name: DURATION\n"
            "      value: '30'\n"
            "    - name: LOAD_CPUS\n"
            "      value: 2-4\n"
            "    - name: LOAD_PERCENT\n"
            "      value: '100'\n"
            "    - name: MEASUREMENT_CPUS\n"
            "      value: 5-7\n"
            "    - name: PARTITION\n"
            "      value: 'n'\n"
            "    - name: PARTITION_TYPE\n"
            "      value: CUSTOM\n"
            "    - name: TEST_TYPE\n"
            "      value: cpu\n"
            "    - name: THREAD_FACTOR\n"
            "      value: '1'\n"
            "    - name: VERBOSE\n"
            "      value: 'n'\n"
            "    args:\n"
            "    - stress-ng\n");
}

TEST(Render, TemplatesFollowDocumentOrderWithoutCpus) {
  const std::string workloads =
      "  - name: zeta\n"
      "    runner: rteval\n"
      "    variant: realtime_workloads_work\n"
      "    role: measurement\n"
      "    image: i\n"
      "  - name: alpha\n"
      "    runner: stress-ng\n"
      "    role: load\n"
      "    replicas: 2\n"
      "    image: i\n";
  // The full rendering sorts pods by workload name, so alpha's replicas come before zeta.
  auto full = render_from_str(sim_profile(workloads));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(names_of(full->pods),
            (std::vector<std::string>{"sim-alpha-r0", "sim-alpha-r1", "sim-zeta-r0"}));

  // Templates keep the workloads' document order instead: zeta first, then alpha r0 and r1.
  auto templates = render_template_from_str(sim_profile(workloads));
  ASSERT_TRUE(templates.has_value()) << templates.error().display();
  EXPECT_EQ(templates->profile_name, "sim");
  EXPECT_EQ(templates->backend, "podman-run");
  EXPECT_EQ(templates->placement.scale_pct, 50);
  EXPECT_EQ(templates->placement.hk_per_numa_min, 0u);
  ASSERT_EQ(templates->templates.size(), 3u);
  const auto& t = templates->templates;
  EXPECT_EQ(t[0].pod.pod_name, "sim-zeta-r0");
  EXPECT_EQ(t[0].workload_name, "zeta");
  EXPECT_EQ(t[0].role, WorkloadRole::Measurement);
  // The realtime_workloads_work variant's variables are applied to templates even though no CPUs
  // are.
  EXPECT_EQ(t[0].pod.env.get("NOLOADS"), "y");
  EXPECT_EQ(t[2].pod.pod_name, "sim-alpha-r1");
  EXPECT_EQ(t[2].replica_index, 1u);
  EXPECT_EQ(t[2].role, WorkloadRole::Load);
  for (const auto& tp : t) {
    EXPECT_FALSE(tp.pod.env.contains("LOAD_CPUS")) << tp.pod.pod_name;
    EXPECT_FALSE(tp.pod.env.contains("MEASUREMENT_CPUS")) << tp.pod.pod_name;
  }
  // Apart from the CPU lists, a template pod is the pod the full rendering makes.
  PlannedPod rendered_zeta = full->pods[2];
  rendered_zeta.env.erase("LOAD_CPUS");
  rendered_zeta.env.erase("MEASUREMENT_CPUS");
  EXPECT_EQ(t[0].pod, rendered_zeta);
}

TEST(Render, VariantProfileGivesEveryVariantBothWholePools) {
  // A variant profile makes one pod per variant, named profile and variant with no replica suffix,
  // in variant order. It has no backend, and every pod gets both whole pools across the two nodes.
  // The quay.io/t/runner:2 image has base "runner", so args is the runner name.
  auto result = render_from_str(variant_profile("all"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->profile_name, "Profile");
  EXPECT_FALSE(result->backend.has_value());
  EXPECT_EQ(names_of(result->pods),
            (std::vector<std::string>{"profile-base", "profile-general-loads-work",
                                      "profile-realtime-workloads-work"}));
  for (const auto& pod : result->pods) {
    SCOPED_TRACE(pod.pod_name);
    EXPECT_EQ(pod.env.get("LOAD_CPUS"), "0-1,4-5");
    EXPECT_EQ(pod.env.get("MEASUREMENT_CPUS"), "2-3,6-7");
    EXPECT_EQ(pod.args, std::vector<std::string>{"rteval"});
  }
  EXPECT_EQ(result->pods[1].env.get("ONLYLOAD"), "y");

  // The variant list's order is kept, so base is second with replica_index 1, its position in the
  // list; variant pods have the Mixed role.
  auto templates = render_template_from_str(variant_profile("[realtime_workloads_work, base]"));
  ASSERT_TRUE(templates.has_value()) << templates.error().display();
  ASSERT_EQ(templates->templates.size(), 2u);
  EXPECT_EQ(templates->templates[1].workload_name, "base");
  EXPECT_EQ(templates->templates[1].replica_index, 1u);
  EXPECT_EQ(templates->templates[1].role, WorkloadRole::Mixed);
  EXPECT_FALSE(templates->templates[1].pod.env.contains("LOAD_CPUS"));
}

// One failing profile with the error kind it must produce.
struct ErrorCase {
  const char* label;
  std::string profile;
  SystemRenderError::Kind kind;
  // An empty message means only the kind is checked.
  std::string message;
  bool also_template;  // the template rendering reaches the same error
};

// The cluster form of a render is, pod by pod, kubernetes_pod_from_rendered of the rendered pod:
// replicas of one workload share a written document, so each workload's settings, roles and
// placements must reach only its own pods.
TEST(Render, ClusterFormIsEachRenderedPodsOwn) {
  const std::string workloads =
      "  - name: meas\n"
      "    runner: rteval\n"
      "    role: measurement\n"
      "    replicas: 2\n"
      "    image: img/runner:1\n"
      "    env: {BASE_RUN_DIR: /data, DURATION: 5m}\n"
      "    podOverrides:\n      runtimeClassName: crun\n      annotations: {note: 'a: b'}\n"
      "  - name: both\n"
      "    runner: stress-ng\n"
      "    role: mixed\n"
      "    image: img/runner:1\n"
      "    containerOverrides:\n      command: [sh, -c]\n      args: [run]\n"
      "  - name: load1\n"
      "    runner: stress-ng\n"
      "    role: load\n"
      "    replicas: 3\n"
      "    image: img/stress:1\n";
  // Non-default settings, compared with default-built ones, for both profile kinds.
  KubernetesSettings claim;
  claim.memory = "2Gi";
  claim.results_claim = "rt-results";
  for (const std::string& profile :
       {sim_profile(workloads), variant_profile("[base, realtime_workloads_work]")}) {
    for (const KubernetesSettings& settings : {KubernetesSettings{}, claim}) {
      auto result = render_from_str(profile, settings);
      ASSERT_TRUE(result.has_value()) << result.error().display();
      std::string expected;
      for (const PlannedPod& pod : result->pods)
        expected +=
            "---\n" + serialize_pod_yaml(kubernetes_pod_from_rendered(pod, settings)).value();
      EXPECT_EQ(result->yaml, expected) << profile;
      auto plain = render_from_str(profile);
      ASSERT_TRUE(plain.has_value());
      // Settings only change the written YAML; the pod list is the same as a render without
      // settings.
      EXPECT_EQ(plain->pods, result->pods);
    }
  }
}

TEST(Render, ErrorsByKind) {
  using K = SystemRenderError::Kind;
  const std::string one_load = "  - name: l\n    runner: stress-ng\n    role: load\n    image: i\n";
  const std::string one_meas =
      "  - name: m\n    runner: rteval\n    role: measurement\n    image: i\n";
  // Replaces the 12 characters of "scalePct: 50", so the profile must contain that text as
  // sim_profile writes it.
  auto with_scale = [](std::string p, const std::string& pct) {
    p.replace(p.find("scalePct: 50"), 12, "scalePct: " + pct);
    return p;
  };
  // Cases with also_template false fail only at CPU placement or topology, and the template
  // rendering succeeds on them. Scale 0 leaves no measurement CPUs, scale 100 leaves no load CPUs,
  // and five load replicas exceed the 4-CPU load pool.
  const std::vector<ErrorCase> cases = {
      {"parse", "kind: [", K::ProfileParse, "", true},
      {"topology", sim_profile(one_load, "sim", "    cpusetLimit: 100-200\n"), K::Topology,
       "cpusetLimit filtered out all CPUs; no NUMA nodes remain", false},
      {"no measurement pool", with_scale(sim_profile(one_meas + one_load), "0"),
       K::ProfileValidation,
       "measurement pool is empty but measurement workloads are defined; increase scalePct or "
       "reduce hkPerNumaMin",
       false},
      {"no load pool", with_scale(sim_profile(one_load), "100"), K::ProfileValidation,
       "load pool is empty but load workloads are defined", false},
      {"pool too small",
       sim_profile("  - name: l\n    runner: stress-ng\n    role: load\n    replicas: 5\n"
                   "    image: i\n"),
       K::ProfileValidation, "not enough load CPUs: 5 instances need load CPUs but pool has 4 CPUs",
       false},
      {"unknown runner", sim_profile("  - name: l\n    runner: x\n    role: load\n    image: i\n"),
       K::ProfileValidation, "unknown runner 'x' (normalized: 'x')", true},
      {"unknown workload variant",
       sim_profile(one_load + "  - name: v\n    runner: rteval\n    variant: slow\n"
                              "    role: measurement\n    image: i\n"),
       K::ProfileValidation,
       "unknown variant 'slow' for runner 'rteval'; available: [base, general_loads_work, "
       "realtime_workloads_work]",
       true},
      // One CPU in two nodes would be given to a load and a measurement pod at once.
      {"overlapping snapshot nodes",
       [] {
         std::string p =
             sim_profile("  - name: l\n    runner: stress-ng\n    role: load\n    image: i\n");
         // Replaces the 11 characters of "node0: 0-7\n" with a second node 4-11 whose CPUs 4-7
         // overlap node0.
         p.replace(p.find("node0: 0-7\n"), 11, "node0: 0-7\n        node1: 4-11\n");
         return p;
       }(),
       K::Topology, "topologySnapshot node1: cpu 4 is also listed in node0", false},
      // Pod names that only differ in what sanitising removes, or a variant listed twice, would
      // give two pods of one name.
      {"names equal once sanitised",
       sim_profile(one_load + "  - name: a_b\n    runner: stress-ng\n    role: load\n"
                              "    image: i\n  - name: a-b\n    runner: rteval\n"
                              "    role: measurement\n    image: j\n"),
       K::ProfileValidation,
       "workload[2] 'a-b': pod name 'sim-a-b-r0' is already used by workload[1] 'a_b'", true},
      {"names equal but for case",
       sim_profile("  - name: Web\n    runner: stress-ng\n    role: load\n    replicas: 2\n"
                   "    image: i\n  - name: web\n    runner: stress-ng\n    role: load\n"
                   "    image: i\n"),
       K::ProfileValidation,
       "workload[1] 'web': pod name 'sim-web-r0' is already used by workload[0] 'Web'", true},
      {"variant listed twice", variant_profile("[base, general_loads_work, base]"),
       K::ProfileValidation,
       "variants[2] 'base': pod name 'profile-base' is already used by variants[0] 'base'", true},
      {"unknown variant in list", variant_profile("[base, slow]"), K::ProfileValidation,
       "unknown variant 'slow' for runner 'rteval'; available: [base, general_loads_work, "
       "realtime_workloads_work]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = render_from_str(c.profile);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    auto templ = render_template_from_str(c.profile);
    EXPECT_EQ(!templ.has_value(), c.also_template);
    if (!templ.has_value()) {
      // When the template rendering fails, it must report the identical error, kind and message.
      EXPECT_EQ(templ.error(), result.error());
    }
  }
  auto parse = render_from_str("kind: [");
  // rfind from position 0 returns 0 only when the text starts with the prefix; the parser's own
  // message after it is not pinned.
  EXPECT_EQ(parse.error().display().rfind("profile parse error: failed to parse profile: ", 0), 0u)
      << parse.error().display();
}

// display() puts a fixed label for each kind in front of the message.
TEST(Render, ErrorDisplayAndUnreadableProfile) {
  using K = SystemRenderError::Kind;
  EXPECT_EQ((SystemRenderError{K::Usage, "m"}).display(), "usage error: m");
  EXPECT_EQ((SystemRenderError{K::ProfileParse, "m"}).display(), "profile parse error: m");
  EXPECT_EQ((SystemRenderError{K::ProfileValidation, "m"}).display(),
            "profile validation error: m");
  EXPECT_EQ((SystemRenderError{K::Topology, "m"}).display(), "topology error: m");
  EXPECT_EQ((SystemRenderError{K::Io, "m"}).display(), "I/O error: m");

  // A path that cannot be read is an Io error whose message ends with the system's error text; the
  // template rendering reports the same one.
  auto missing = render_from_path("/nonexistent/p.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (SystemRenderError{K::Io,
                               "cannot read profile '/nonexistent/p.yaml': No such file or "
                               "directory"}));
  EXPECT_EQ(render_template_from_path("/nonexistent/p.yaml").error(), missing.error());
}

}  // namespace
}  // namespace tarnwell::system
