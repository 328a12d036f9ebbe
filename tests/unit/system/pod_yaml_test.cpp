/*
 * Checks the pod manifest code by comparing whole output texts. planned_pod_to_pod_yaml turns a
 * PlannedPod into a PodYaml, and serialize_pod_yaml renders it; the expected strings fix its key
 * order, quoting and omitted fields. render_multi_doc_yaml joins several pods into one stream,
 * apply_staging_volumes adds host-path volumes and their mounts to a PodYaml before rendering, and
 * write_pod_files writes one file per pod into a directory. rewrite_pod_name and
 * rewrite_pod_name_beneath change the name in an existing manifest file, refusing symbolic links
 * and leaving the file unchanged on error.
 */
#include "system/pod_yaml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run_command.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write;

// The env entries are given out of order; the rendered manifest lists them sorted by name, and the
// tool name never appears in it.
PlannedPod minimal_pod(std::string name = "sim-a-r0") {
  PlannedPod pod;
  pod.pod_name = std::move(name);
  pod.tool_name = "stress-ng";
  pod.image = "quay.io/x/stress:1";
  pod.env = {{"PARTITION", "y"}, {"MEASUREMENT_CPUS", ""}, {"LOAD_CPUS", "0-3"}};
  return pod;
}

std::string to_text(const PodYaml& pod) {
  auto text = serialize_pod_yaml(pod);
  // EXPECT rather than ASSERT, so a failed render is recorded and the comparison still runs
  // against an empty string.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Scalars YAML could read as something other than a string are single-quoted: the empty value, and
// y, which YAML 1.1 reads as a boolean; the container takes the pod's name.
const char* const k_minimal_yaml =
    "apiVersion: v1\n"
    "kind: Pod\n"
    "metadata:\n"
    "  name: sim-a-r0\n"
    "spec:\n"
    "  restartPolicy: Never\n"
    "  containers:\n"
    "  - name: sim-a-r0\n"
    "    image: quay.io/x/stress:1\n"
    "    imagePullPolicy: IfNotPresent\n"
    "    env:\n"
    "    - name: LOAD_CPUS\n"
    "      value: 0-3\n"
    "    - name: MEASUREMENT_CPUS\n"
    "      value: ''\n"
    "    - name: PARTITION\n"
    "      value: 'y'\n";

struct ManifestCase {
  const char* label;
  // Applied to a fresh minimal_pod before conversion, so each case starts from the same base.
  std::function<void(PlannedPod&)> edit;
  std::string expected;
};

// Key order, omissions and the tool name staying out of the manifest, compared as whole texts.
TEST(PodYaml, PlannedPodManifestTexts) {
  const std::vector<ManifestCase> cases = {
      {"nothing optional: only name, restartPolicy/containers, name/image/policy/env",
       [](PlannedPod&) {}, k_minimal_yaml},
      {"everything set: keys in manifest order, privileged between env and command",
       [](PlannedPod& p) {
         p.restart_policy = "OnFailure";
         p.image_pull_policy = "Always";
         p.runtime_class_name = "rt";
         // Both maps come out sorted by key, arch before zone and a before team, whatever order
         // they were given in; '1' and 'true' are quoted so they stay strings.
         p.node_selector = std::map<std::string, std::string>{{"zone", "b"}, {"arch", "x86"}};
         p.annotations = {{"team", "rt"}, {"a", "1"}};
         p.privileged = true;
         p.command = std::vector<std::string>{"/bin/run"};
         p.args = std::vector<std::string>{"stress-ng", "--fast"};
         p.env = {{"X", "true"}};
       },
       "apiVersion: v1\n"
       "kind: Pod\n"
       "metadata:\n"
       "  name: sim-a-r0\n"
       "  annotations:\n"
       "    a: '1'\n"
       "    team: rt\n"
       "spec:\n"
       "  restartPolicy: OnFailure\n"
       "  runtimeClassName: rt\n"
       "  nodeSelector:\n"
       "    arch: x86\n"
       "    zone: b\n"
       "  containers:\n"
       "  - name: sim-a-r0\n"
       "    image: quay.io/x/stress:1\n"
       "    imagePullPolicy: Always\n"
       "    env:\n"
       "    - name: X\n"
       "      value: 'true'\n"
       "    securityContext:\n"
       "      privileged: true\n"
       "    command:\n"
       "    - /bin/run\n"
       "    args:\n"
       "    - stress-ng\n"
       "    - --fast\n"},
      {"empty node selector is written, empty annotations and false privileged are not",
       [](PlannedPod& p) {
         // An engaged but empty node selector is written as {} and an empty env as [], while empty
         // annotations and a false privileged flag leave no key at all.
         p.node_selector = std::map<std::string, std::string>{};
         p.annotations = {};
         p.privileged = false;
         p.env = {};
       },
       "apiVersion: v1\n"
       "kind: Pod\n"
       "metadata:\n"
       "  name: sim-a-r0\n"
       "spec:\n"
       "  restartPolicy: Never\n"
       "  nodeSelector: {}\n"
       "  containers:\n"
       "  - name: sim-a-r0\n"
       "    image: quay.io/x/stress:1\n"
       "    imagePullPolicy: IfNotPresent\n"
       "    env: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlannedPod pod = minimal_pod();
    c.edit(pod);
    EXPECT_EQ(to_text(planned_pod_to_pod_yaml(pod)), c.expected);
  }
}

TEST(PodYaml, MultiDocumentStreamIntroducesEveryDocument) {
  // An empty list renders as an empty string, with no separator.
  EXPECT_EQ(render_multi_doc_yaml({}).value(), "");
  const auto a = planned_pod_to_pod_yaml(minimal_pod());
  const auto b = planned_pod_to_pod_yaml(minimal_pod("other"));
  // Each document is preceded by ---, and nothing follows the last one.
  EXPECT_EQ(render_multi_doc_yaml({a, b}).value(), "---\n" + to_text(a) + "---\n" + to_text(b));
}

TEST(PodYaml, StagingVolumesComeAfterExistingOnesInManifestOrder) {
  PodYaml pod = planned_pod_to_pod_yaml(minimal_pod());
  pod.spec.containers[0].env.clear();
  pod.spec.containers[0].security_context = SecurityContext{true};
  pod.spec.containers[0].args = std::vector<std::string>{"rteval"};
  pod.spec.volumes.push_back(Volume{"old", HostPath{"/old", "File"}});
  pod.spec.containers[0].volume_mounts.push_back(VolumeMount{"old", "/mnt/old"});
  // The last argument names the runner: the host's /s/configs is mounted at
  // /b/rteval-runner/configs and the whole stage /s at /b, both appended after the existing old
  // volume and mount.
  apply_staging_volumes(pod, "/s", "/b", "rteval");
  EXPECT_EQ(to_text(pod),
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  name: sim-a-r0\n"
            "spec:\n"
            "  restartPolicy: Never\n"
            "  volumes:\n"
            "  - name: old\n"
            "    hostPath:\n"
            "      path: /old\n"
            "      type: File\n"
            "  - name: stage-data\n"
            "    hostPath:\n"
            "      path: /s\n"
            "      type: DirectoryOrCreate\n"
            "  - name: stage-configs\n"
            "    hostPath:\n"
            "      path: /s/configs\n"
            "      type: Directory\n"
            "  containers:\n"
            "  - name: sim-a-r0\n"
            "    image: quay.io/x/stress:1\n"
            "    imagePullPolicy: IfNotPresent\n"
            "    env: []\n"
            "    securityContext:\n"
            "      privileged: true\n"
            "    volumeMounts:\n"
            "    - name: old\n"
            "      mountPath: /mnt/old\n"
            "    - name: stage-data\n"
            "      mountPath: /b\n"
            "    - name: stage-configs\n"
            "      mountPath: /b/rteval-runner/configs\n"
            "    args:\n"
            "    - rteval\n");

  // A pod without containers still gets the two volumes, but no container is created to mount
  // them.
  PodYaml bare;
  bare.metadata.name = "bare";
  apply_staging_volumes(bare, "/s", "/b", "rteval");
  EXPECT_EQ(bare.spec.volumes.size(), 2u);
  EXPECT_TRUE(bare.spec.containers.empty());
}

TEST(PodYaml, WritePodFilesOnePerPodInOrder) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "out" / "nested";
  const auto b = planned_pod_to_pod_yaml(minimal_pod("b"));
  const auto a = planned_pod_to_pod_yaml(minimal_pod("a"));
  fs::create_directories(dir);
  // A file already present is overwritten with the new manifest.
  write(dir / "a.pod.yaml", "old content");

  auto names = write_pod_files({b, a}, dir);
  ASSERT_TRUE(names.has_value()) << names.error();
  // Names come back in input order, not sorted, each being the pod name plus .pod.yaml.
  EXPECT_EQ(*names, (std::vector<std::string>{"b.pod.yaml", "a.pod.yaml"}));
  EXPECT_EQ(slurp(dir / "b.pod.yaml"), to_text(b));
  EXPECT_EQ(slurp(dir / "a.pod.yaml"), to_text(a));
}

TEST(PodYaml, WritePodFilesErrors) {
  testing::TempDir tmp;
  const fs::path blocker = tmp.path() / "file";
  write(blocker, "x");
  // The directory cannot be made below a regular file, so the error carries the system's text for
  // that.
  auto not_a_dir = write_pod_files({}, blocker / "sub");
  ASSERT_FALSE(not_a_dir.has_value());
  EXPECT_EQ(not_a_dir.error(),
            "cannot create output directory " + (blocker / "sub").string() + ": Not a directory");

  // A name that is not one path component never escapes the output directory; files written
  // before the failing one stay.
  const auto good = planned_pod_to_pod_yaml(minimal_pod("good"));
  const auto escaping = planned_pod_to_pod_yaml(minimal_pod("../escape"));
  auto refused = write_pod_files({good, escaping}, tmp.path() / "d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid pod name '../escape': not usable as a file name");
  EXPECT_TRUE(fs::exists(tmp.path() / "d" / "good.pod.yaml"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.pod.yaml"));

  // Two pods with one name would share a file; the second is refused, the first stays.
  auto twice = write_pod_files({good, good}, tmp.path() / "twice");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "duplicate pod name 'good': two pods would be written to the same file");
  EXPECT_TRUE(fs::exists(tmp.path() / "twice" / "good.pod.yaml"));

  // An existing directory where the file should go.
  fs::create_directories(tmp.path() / "e" / "good.pod.yaml");
  auto blocked = write_pod_files({good}, tmp.path() / "e");
  ASSERT_FALSE(blocked.has_value());
  // Only the prefix is pinned, since the rest is the system's message for writing onto a
  // directory.
  EXPECT_EQ(blocked.error().rfind(
                "cannot write " + (tmp.path() / "e" / "good.pod.yaml").string() + ": ", 0),
            0u)
      << blocked.error();
}

TEST(PodYaml, RewritePodNameKeepsEverythingElse) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "p.pod.yaml";
  write(file,
        "# comment\n"
        "kind: Pod\n"
        "apiVersion: v1\n"
        "metadata:\n"
        "  labels:\n"
        "    app: x\n"
        "  name: old\n"
        "  namespace: ns\n"
        "spec:\n"
        "  containers:\n"
        "  - name: c\n"
        "    image: i\n"
        "    env:\n"
        "    - name: NAME\n"
        "      value: '8'\n");
  // The name changes where it stands and other keys keep their order and quoting, but the leading
  // comment is not kept.
  ASSERT_TRUE(rewrite_pod_name(file, "new-name").has_value());
  EXPECT_EQ(slurp(file),
            "kind: Pod\n"
            "apiVersion: v1\n"
            "metadata:\n"
            "  labels:\n"
            "    app: x\n"
            "  name: new-name\n"
            "  namespace: ns\n"
            "spec:\n"
            "  containers:\n"
            "  - name: c\n"
            "    image: i\n"
            "    env:\n"
            "    - name: NAME\n"
            "      value: '8'\n");

  // A metadata mapping without a name gets one at its end; a tag on metadata is looked through.
  write(file, "metadata: !!map\n  uid: u\nspec: {}\n");
  // The !!map tag does not survive, and the new name 'n' is quoted because YAML 1.1 reads a bare n
  // as a boolean.
  ASSERT_TRUE(rewrite_pod_name(file, "n").has_value());
  EXPECT_EQ(slurp(file), "metadata:\n  uid: u\n  name: 'n'\nspec: {}\n");
}

TEST(PodYaml, RewritePodNameErrorsLeaveTheFileAlone) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "p.yaml";
  const std::string shown = file.string();
  struct Case {
    const char* content;
    std::string expected_prefix;
  };
  // The first three lack a metadata mapping (no key, a sequence under it, or a sequence as the
  // whole document) and get one exact message; for broken YAML only the prefix is fixed, as the
  // parser's own text follows.
  const std::vector<Case> cases = {
      {"kind: Pod\nspec: {}\n", shown + ": missing 'metadata' mapping"},
      {"metadata:\n- name: x\n", shown + ": missing 'metadata' mapping"},
      {"- just\n- a list\n", shown + ": missing 'metadata' mapping"},
      {"metadata: [unclosed\n", "invalid YAML in " + shown + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(file, c.content);
    auto r = rewrite_pod_name(file, "n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
    if (c.expected_prefix.ends_with("mapping")) {
      EXPECT_EQ(r.error(), c.expected_prefix);
    }
    // On every error the file keeps its exact content.
    EXPECT_EQ(slurp(file), c.content);
  }
  auto missing = rewrite_pod_name(tmp.path() / "absent.yaml", "n");
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported with the system's text for the failed read.
  EXPECT_EQ(missing.error(),
            "cannot read " + (tmp.path() / "absent.yaml").string() + ": No such file or directory");

  // A link, as the file or as a directory below the stage, is never written through.
  const std::string pod = "metadata:\n  name: old\n";
  fs::create_directories(tmp.path() / "out");
  fs::create_directories(tmp.path() / "stage");
  write(tmp.path() / "out/p.pod.yaml", pod);
  fs::create_symlink(tmp.path() / "out/p.pod.yaml", tmp.path() / "link.yaml");
  // stage/pods points at out, so the path below reaches the real out/p.pod.yaml only by following
  // a link.
  fs::create_symlink(tmp.path() / "out", tmp.path() / "stage/pods");
  auto through_file = rewrite_pod_name(tmp.path() / "link.yaml", "n");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "'" + (tmp.path() / "link.yaml").string() +
                                      "' is a symbolic link; refusing to follow it");
  // The path is taken relative to the stage directory, and the error names the first link met on
  // the way, here the pods directory, with the SymbolicLink kind.
  auto through_dir = rewrite_pod_name_beneath(tmp.path() / "stage", "pods/p.pod.yaml", "n");
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error(),
            (shared::BeneathError{shared::BeneathError::Kind::SymbolicLink,
                                  "'" + (tmp.path() / "stage/pods").string() +
                                      "' is a symbolic link; refusing to follow it"}));
  // Neither refusal touched the real file.
  EXPECT_EQ(slurp(tmp.path() / "out/p.pod.yaml"), pod);
}

}  // namespace
}  // namespace tarnwell::system
