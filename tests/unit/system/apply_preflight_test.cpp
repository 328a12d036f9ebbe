/*
 * Tests the checks run before a staged manifest is applied. check_images_present asks podman,
 * through an executor, whether each pod's image exists. missing_host_cpus and missing_cpus_message
 * compare placed CPUs with a host's online set, check_placement_on_host reads that set under a
 * host root, and empty_manifest_warning flags a stage with no pods. ScriptedExecutor replays
 * canned replies per command and records the commands it was asked, so the tests see both the
 * order and the number of podman calls.
 */
#include "system/apply_preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/scripted_executor.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::ScriptedExecutor;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

// Builds one pod per image, named p0, p1 and so on, so a repeated image gives repeated pods.
StageManifest manifest_with_images(const std::vector<std::string>& images) {
  StageManifest m;
  for (std::size_t i = 0; i < images.size(); ++i) {
    StagedPodEntry pod;
    pod.pod_name = "p" + std::to_string(i);
    pod.image = images[i];
    m.pods.push_back(pod);
  }
  return m;
}

// The exact argv the scripted executor is matched on and recorded with.
std::vector<std::string> exists(const std::string& image) {
  return {"podman", "image", "exists", image};
}

// podman is asked once per distinct image, in first-use order; the first missing image ends the
// check and names the script that builds it.
TEST(ApplyPreflight, ImagesAreAskedForOnceAndAMissingOneIsNamed) {
  struct Case {
    std::vector<ScriptedExecutor::Reply> a_replies;  // for image a
    std::vector<ScriptedExecutor::Reply> b_replies;  // for image b
    std::vector<std::vector<std::string>> asked;
    std::string error;  // empty: all present
  };
  using R = ScriptedExecutor;
  // The manifest lists images a, a, b, a, so at most two commands are asked, a then b. Status 1
  // means the image is absent, and the check stops with the build hint. Any other status, such as
  // 125, or a spawn failure stops it as "cannot check", and in those cases b is never asked.
  for (const Case& c : std::vector<Case>{
           {{R::status(0)}, {R::status(0)}, {exists("a"), exists("b")}, ""},
           {{R::status(0)},
            {R::status(1)},
            {exists("a"), exists("b")},
            "image b is not present; build it with scripts/build-image.sh"},
           {{R::status(1)},
            {R::status(0)},
            {exists("a")},
            "image a is not present; build it with scripts/build-image.sh"},
           {{R::status(125)},
            {R::status(0)},
            {exists("a")},
            "cannot check image a: podman image exists exited with 125"},
           {{R::fails("no podman")},
            {R::status(0)},
            {exists("a")},
            "cannot check image a: execution error: no podman"},
       }) {
    SCOPED_TRACE(c.error);
    ScriptedExecutor executor;
    executor.on(exists("a"), c.a_replies);
    executor.on(exists("b"), c.b_replies);
    auto checked = check_images_present(executor, manifest_with_images({"a", "a", "b", "a"}));
    EXPECT_EQ(executor.commands(), c.asked);
    // An empty expected error means the check must succeed.
    if (c.error.empty())
      EXPECT_TRUE(checked);
    else
      EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(ApplyPreflight, PlacementCpusThisHostLacksAreNamed) {
  // The placed CPUs are 0, 1, 4, 5, then 6, 7, then 4. Against online 0-1 the missing ones come
  // back sorted and once each, so 4 is listed once although it is placed twice.
  const std::vector<CpuAssignment> placed{
      {"load", 0, {0, 1, 4, 5}, {}}, {"rt", 0, {}, {6, 7}}, {"rt", 1, {}, {4}}};
  EXPECT_EQ(missing_host_cpus(placed, {0, 1}), (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(missing_host_cpus(placed, {0, 1, 2, 3, 4, 5, 6, 7}), std::vector<int32_t>{});
  // Both CPU lists in the message are compressed, with runs as ranges (4-7, 0-1) and gaps as
  // commas (0,2). The singular "CPU" is used for a single missing one.
  EXPECT_EQ(missing_cpus_message({4, 5, 6, 7}, {0, 1}),
            "placement uses CPUs 4-7 that this host does not have (online: 0-1); materialize "
            "with this host's topology or a matching snapshot");
  EXPECT_EQ(missing_cpus_message({9}, {0, 2}),
            "placement uses CPU 9 that this host does not have (online: 0,2); materialize with "
            "this host's topology or a matching snapshot");

  TempDir host;
  // With no online file under the host root there is nothing to compare against, so the check
  // passes.
  EXPECT_TRUE(check_placement_on_host(placed, host.path())) << "nothing to check against";
  // Once the online file exists its range list is read, and the result follows its contents: 0-1
  // lacks 4-7, while 0-7 covers every placed CPU.
  write(host.path() / "sys/devices/system/cpu/online", "0-1\n");
  EXPECT_EQ(check_placement_on_host(placed, host.path()).error(),
            missing_cpus_message({4, 5, 6, 7}, {0, 1}));
  write(host.path() / "sys/devices/system/cpu/online", "0-7\n");
  EXPECT_TRUE(check_placement_on_host(placed, host.path()));
}

TEST(ApplyPreflight, AManifestWithoutPodsIsWarnedAbout) {
  // The warning names the stage and is returned only when the manifest has no pods; one pod gives
  // nullopt.
  EXPECT_EQ(empty_manifest_warning(StageManifest{}, "st"),
            "WARNING: stage 'st' lists no pods; nothing will run");
  EXPECT_EQ(empty_manifest_warning(manifest_with_images({"i"}), "st"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::system
