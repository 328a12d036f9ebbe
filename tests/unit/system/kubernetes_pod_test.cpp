/*
 * Tests how a planned pod becomes a Kubernetes Pod document. kubernetes_resources and
 * placed_cpu_count size the CPU request from the union of the load and measurement sets, and
 * role_from_placement names the role. KubernetesSettings, read from the runtime config, supply the
 * memory and an optional results claim. kubernetes_pod_from_rendered and kubernetes_pod_yaml build
 * a PodYaml, which serialize_pod_yaml writes out. KubernetesDocument::of prepares a cluster-shaped
 * PodYaml once, so that append can write it for each pod with only the name and CPU count changed,
 * and that output must equal serializing each pod in full.
 */
#include "system/kubernetes_pod.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/system_runtime_config.hpp"

namespace tarnwell::system {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// label also names the generated test. cpu is the expected request and placed count, and role is
// the expected role.
struct ResourcesCase {
  const char* label;
  shared::CpuSet load;
  shared::CpuSet measurement;
  int64_t cpu;
  WorkloadRole role;
};

class KubernetesResourcesTest : public ::testing::TestWithParam<ResourcesCase> {};

// The request is the size of the placed set, whatever role placed it, counted once per CPU.
TEST_P(KubernetesResourcesTest, CountsThePlacedSet) {
  const ResourcesCase& c = GetParam();
  const Resources r = kubernetes_resources(c.load, c.measurement, KubernetesSettings{});
  EXPECT_EQ(r.cpu, c.cpu);
  EXPECT_EQ(r.memory, "512Mi");
  EXPECT_EQ(role_from_placement(c.load, c.measurement), c.role);
  EXPECT_EQ(placed_cpu_count(c.load, c.measurement), c.cpu);
}

// Sets given out of order or with repeats count as the lists they are written as would.
TEST(KubernetesResources, PlacedCountOfUnsortedSets) {
  // Distinct CPUs are counted across both sets. {3,1,1} and {2,1} share 1, leaving 1, 2 and 3, so
  // 3. {5,4,5} alone gives 2.
  EXPECT_EQ(placed_cpu_count({3, 1, 1}, {2, 1}), 3);
  EXPECT_EQ(placed_cpu_count({}, {5, 4, 5}), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KubernetesResourcesTest,
    ::testing::Values(ResourcesCase{"load", {0, 1, 2}, {}, 3, WorkloadRole::Load},
                      ResourcesCase{"measurement", {}, {4, 6}, 2, WorkloadRole::Measurement},
                      ResourcesCase{"mixed_disjoint", {0, 1}, {2, 3, 4}, 5, WorkloadRole::Mixed},
                      // A variant pod gets both whole pools; a CPU in both counts once.
                      ResourcesCase{"mixed_overlapping", {0, 1, 2}, {2, 3}, 4, WorkloadRole::Mixed},
                      ResourcesCase{"nothing_placed", {}, {}, 0, WorkloadRole::Load}),
    [](const auto& info) { return info.param.label; });

TEST(KubernetesSettings, MemoryAndClaimFromTheRuntimeConfig) {
  // A config without a kubernetes section gives the default settings, whose memory is 512Mi.
  auto none = parse_runtime_config_str("placement:\n  scalePct: 50\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->kubernetes, KubernetesSettings{});
  EXPECT_EQ(none->kubernetes.memory, "512Mi");

  auto set = parse_runtime_config_str("kubernetes:\n  memory: 2Gi\n  resultsClaim: rt-results\n");
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(set->kubernetes.memory, "2Gi");
  EXPECT_EQ(set->kubernetes.results_claim, "rt-results");

  // Memory must be a valid quantity, so "lots" and "1.5Gb" fail. The claim must be a valid name,
  // which "Not_A_Name", with its upper case and underscore, is not. All three fail as
  // ProfileValidation.
  for (const char* bad : {"kubernetes:\n  memory: lots\n", "kubernetes:\n  memory: 1.5Gb\n",
                          "kubernetes:\n  resultsClaim: Not_A_Name\n"}) {
    auto refused = parse_runtime_config_str(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind, SystemRenderError::Kind::ProfileValidation);
  }
}

// Load 0-1 and measurement 2-4 place five CPUs on both roles. PARTITION_TYPE is CUSTOM here so
// that its rewrite to AFFINITY can be seen.
PlannedPod placed_pod() {
  PlannedPod pod;
  pod.pod_name = "sim-lat-r0";
  pod.image = "localhost/runner:1";
  pod.runtime_class_name = "rt";
  pod.node_selector = std::map<std::string, std::string>{{"node-role/rt", "true"}};
  pod.args = std::vector<std::string>{"rteval"};
  pod.env = PodEnv{{"LOAD_CPUS", "0-1"},
                   {"MEASUREMENT_CPUS", "2-4"},
                   {"PARTITION_TYPE", "CUSTOM"},
                   {"BASE_RUN_DIR", "/results"},
                   {"DURATION", "1m"}};
  return pod;
}

TEST(KubernetesPod, ClusterFormOfARenderedPod) {
  // In the cluster form the CPU lists and host paths are dropped, and PARTITION_TYPE becomes
  // AFFINITY. RUNNER_ROLE is mixed because both sets are placed. Requests equal the limits at an
  // integer 5 CPUs. Results go to an emptyDir, and because the pod has no command of its own,
  // --penv is put before the tool args.
  const PodYaml yaml = kubernetes_pod_from_rendered(placed_pod(), KubernetesSettings{});
  auto text = serialize_pod_yaml(yaml);
  ASSERT_TRUE(text.has_value());
  // The CPU lists are the kubelet's to choose; the runner reads its own cpuset.
  EXPECT_THAT(*text, Not(HasSubstr("LOAD_CPUS")));
  EXPECT_THAT(*text, Not(HasSubstr("MEASUREMENT_CPUS")));
  EXPECT_THAT(*text, Not(HasSubstr("hostPath")));
  EXPECT_THAT(*text, HasSubstr("- name: PARTITION_TYPE\n      value: AFFINITY\n"));
  EXPECT_THAT(*text, HasSubstr("- name: RUNNER_ROLE\n      value: mixed\n"));
  EXPECT_THAT(*text, HasSubstr("runtimeClassName: rt\n"));
  EXPECT_THAT(*text, HasSubstr("nodeSelector:\n    node-role/rt: 'true'\n"));
  // Integer CPU requests equal to the limits: a plain 5, not "5" or 5.0.
  EXPECT_THAT(*text, HasSubstr("    resources:\n      requests:\n        cpu: 5\n        memory: "
                               "512Mi\n      limits:\n        cpu: 5\n        memory: 512Mi\n"));
  EXPECT_THAT(*text, HasSubstr("  volumes:\n  - name: results\n    emptyDir: {}\n"));
  EXPECT_THAT(*text, HasSubstr("- name: results\n      mountPath: /results\n"));
  EXPECT_THAT(*text, HasSubstr("    args:\n    - --penv\n    - rteval\n"));

  // Setting a claim replaces the emptyDir with that persistentVolumeClaim, and the memory setting
  // is used for requests and limits.
  KubernetesSettings claim;
  claim.results_claim = "rt-results";
  claim.memory = "1Gi";
  auto claimed = serialize_pod_yaml(kubernetes_pod_from_rendered(placed_pod(), claim));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_THAT(*claimed, HasSubstr("persistentVolumeClaim:\n      claimName: rt-results\n"));
  EXPECT_THAT(*claimed, Not(HasSubstr("emptyDir")));
  EXPECT_THAT(*claimed, HasSubstr("memory: 1Gi\n"));
}

// A profile that sets the command runs its own program: its arguments stay as written.
TEST(KubernetesPod, OwnCommandKeepsItsArguments) {
  PlannedPod pod = placed_pod();
  pod.command = std::vector<std::string>{"/bin/tool"};
  const PodYaml yaml = kubernetes_pod_from_rendered(pod, KubernetesSettings{});
  // With its own command the pod's args get no --penv prefix.
  EXPECT_EQ(yaml.spec.containers.front().args, std::vector<std::string>{"rteval"});
}

struct DocumentCase {
  const char* label;
  PlannedPod pod;
  KubernetesSettings settings;
};

// Returns a copy of placed_pod changed by the callback, so each case differs from the base only in
// what it sets.
PlannedPod with(std::function<void(PlannedPod&)> change) {
  PlannedPod pod = placed_pod();
  change(pod);
  return pod;
}

KubernetesSettings claim_settings(std::string memory) {
  KubernetesSettings s;
  s.memory = std::move(memory);
  s.results_claim = "rt-results";
  return s;
}

// The document written once and filled in per pod is the one written in full for that pod, for
// names that need quoting too, and whatever the pod's settings and texts hold (line breaks,
// lines that look like the ones the fill-ins are found by).
TEST(KubernetesDocument, FilledInIsTheWholeDocument) {
  // The cases put text that resembles the document's own layout into annotations, args and env,
  // and use a memory value, 1e3, that needs quoting. A fill-in located by matching line text would
  // then land in the wrong place.
  const std::vector<DocumentCase> cases = {
      {"plain", placed_pod(), KubernetesSettings{}},
      {"claim, memory written quoted", placed_pod(), claim_settings("1e3")},
      {"annotations, selector, privileged, own command", with([](PlannedPod& p) {
         p.annotations = {{"note", "a\n  containers:\n  - name: x\n"}, {"containers", "x"}};
         p.node_selector = std::map<std::string, std::string>{};
         p.privileged = true;
         p.command = std::vector<std::string>{"/bin/sh", "-c"};
         p.args = std::vector<std::string>{"name: x", "cpu: 0"};
         p.restart_policy = "OnFailure";
       }),
       KubernetesSettings{}},
      {"no args, no runtime class, env that looks like the layout", with([](PlannedPod& p) {
         p.args.reset();
         p.tool_name = "rteval";
         p.runtime_class_name.reset();
         p.env.set("X", "\n    resources:\n      requests:\n        cpu: 0\n");
       }),
       KubernetesSettings{}},
  };
  // The names include ones that must be quoted (yes, 1e3). The CPU counts run from 0 to 1024, so
  // the filled-in number changes width.
  const std::vector<std::pair<std::string, int64_t>> pods = {
      {"sim-lat-r0", 5}, {"sim-lat-r12", 0}, {"yes", 1024}, {"1e3", 7}, {"x", 1}};
  for (const DocumentCase& c : cases) {
    for (WorkloadRole role : {WorkloadRole::Load, WorkloadRole::Measurement}) {
      // The document is built once with 3 CPUs and the case's own pod name. Every append must then
      // match a pod serialized in full with another name and count.
      const auto document =
          KubernetesDocument::of(kubernetes_pod_yaml(c.pod, role, 3, "/results", c.settings));
      ASSERT_TRUE(document.has_value()) << c.label;
      for (const auto& [name, cpus] : pods) {
        PlannedPod named = c.pod;
        named.pod_name = name;
        auto whole =
            serialize_pod_yaml(kubernetes_pod_yaml(named, role, cpus, "/results", c.settings));
        ASSERT_TRUE(whole.has_value());
        std::string filled = "---\n";
        document->append(filled, name, cpus);
        EXPECT_EQ(filled, "---\n" + *whole) << c.label << ", " << name;
        // fixed_size, the part of the document that is the same for every pod, is never larger
        // than any full document.
        EXPECT_LE(document->fixed_size(), whole->size()) << c.label;
      }
    }
  }
}

// A document of another shape is not filled in: it is written in full.
TEST(KubernetesDocument, OnlyTheClusterShape) {
  // Only the shape kubernetes_pod_yaml produces qualifies. The planned_pod_to_pod_yaml form, a
  // renamed container, or a second container each make of return nothing, so such documents are
  // written in full.
  const PodYaml cluster = kubernetes_pod_yaml(placed_pod(), WorkloadRole::Load, 2, "/r", {});
  EXPECT_TRUE(KubernetesDocument::of(cluster).has_value());
  EXPECT_FALSE(KubernetesDocument::of(planned_pod_to_pod_yaml(placed_pod())).has_value());
  PodYaml renamed = cluster;
  renamed.spec.containers.front().name = "other";
  EXPECT_FALSE(KubernetesDocument::of(renamed).has_value());
  PodYaml two = cluster;
  two.spec.containers.push_back(two.spec.containers.front());
  EXPECT_FALSE(KubernetesDocument::of(two).has_value());
}

}  // namespace
}  // namespace tarnwell::system
