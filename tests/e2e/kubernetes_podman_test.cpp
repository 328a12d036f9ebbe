// The cluster target with podman standing in for the kubelet: a runner container given a cpuset
// (podman run --cpuset-cpus) measures on the CPUs of that cpuset, and the Pod YAML of
// `--target kubernetes` is accepted by `podman kube play` and by a schema of the Pod fields.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandOptions;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using ::testing::HasSubstr;

// Each test builds its own runner image in SetUp, and TearDown removes the containers, pods and
// image recorded in the members below. Podman is therefore left clean even when an assertion stops
// a test halfway.
class KubernetesPodman : public ::testing::Test {
 protected:
  // Every podman call sees the caller's environment plus CONTAINERS_CONF pointing at the fixture
  // file. If the image build fails, the ASSERT returns from SetUp and the test body is skipped;
  // m_image_built stays false, so TearDown does not try to remove an image that was never made.
  void SetUp() override {
    m_env = tarnwell::testing::current_environment();
    m_env["CONTAINERS_CONF"] = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf";
    // The process id keeps image, container and pod names apart from those of any other test
    // process running at the same time.
    m_tag = std::to_string(::getpid());
    m_image = "localhost/tarnwell-k8s-e2e-" + m_tag + ":test";
    const CommandResult built = run({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh",
                                     "--binary", TARNWELL_BINARY, "--tag", m_image, "--test"});
    ASSERT_EQ(built.status, 0) << built.err;
    m_image_built = true;
  }

  // Exit statuses are ignored here, so a name that was recorded but never created does not break
  // cleanup. Containers and pods go before the image they were made from.
  void TearDown() override {
    for (const auto& c : m_containers)
      run({"podman", "rm", "-f", c});
    for (const auto& p : m_pods)
      run({"podman", "pod", "rm", "-f", p});
    if (m_image_built)
      run({"podman", "rmi", "-f", m_image});
  }

  // Every command goes through this wrapper so that it gets m_env; the other two options are left
  // unset.
  CommandResult run(const std::vector<std::string>& argv) {
    return run_command(argv, CommandOptions{m_env, std::nullopt, ""});
  }

  // Runs stress-ng in the runner image on `cpuset` with AFFINITY partitioning and returns the
  // analysis directory of the run.
  fs::path run_on(const std::string& cpuset, const std::string& role, CommandResult& out) {
    // One results directory per cpuset, so two runs in one test never share output. It is mounted
    // at /var/log/tarnwell, which makes the run's files readable on the host after the container
    // exits.
    const fs::path results = m_tmp.path() / ("out-" + cpuset);
    fs::create_directories(results);
    const std::string name = "k8s-e2e-" + m_tag + "-" + cpuset;
    // The name is recorded before podman run, so TearDown removes the container even when the run
    // fails.
    m_containers.push_back(name);
    // --cpuset-cpus limits the container to those CPUs. AFFINITY partitioning must find them from
    // inside, and the tests check this in the log. The settings go in as -e variables; --penv and
    // stress-ng are the arguments passed to the image.
    out = run({"podman",
               "run",
               "--name",
               name,
               "--privileged",
               "--cpuset-cpus",
               cpuset,
               "-v",
               results.string() + ":/var/log/tarnwell",
               "-e",
               "PARTITION_TYPE=AFFINITY",
               "-e",
               "RUNNER_ROLE=" + role,
               "-e",
               "DURATION=3s",
               "-e",
               "GEN_REPORT=n",
               "-e",
               "COPY_RESULT=n",
               "-e",
               "RUN_ID=one",
               m_image,
               "--penv",
               "stress-ng"});
    // This path follows the run layout <base>/stress-ng-runner/single/run-<RUN_ID>/analysis, so
    // RUN_ID=one gives run-one. It is returned even after a failed run, and callers check the
    // status first.
    return results / "stress-ng-runner/single/run-one/analysis";
  }

  // Two load replicas plus one measurement workload make the three pod files that play_and_check
  // expects. The metadata name carries the tag, and the pod file names are built from it. The
  // fixed topologySnapshot (node0: 0-7) gives placement a topology to use.
  fs::path write_profile() {
    const fs::path path = m_tmp.path() / "profile.yaml";
    std::ofstream(path) << "apiVersion: tarnwell.io/v1alpha1\n"
                           "kind: SimulationProfile\n"
                           "metadata:\n"
                           "  name: k8s-e2e-"
                        << m_tag
                        << "\nspec:\n"
                           "  podDefaults:\n"
                           "    nodeSelector:\n"
                           "      tarnwell.io/rt: 'true'\n"
                           "  placement:\n"
                           "    strategy: numa_percent_v1\n"
                           "    scalePct: 50\n"
                           "    topologySnapshot:\n"
                           "      nodes:\n"
                           "        node0: 0-7\n"
                           "  workloads:\n"
                           "  - name: stress\n"
                           "    runner: stress-ng\n"
                           "    role: load\n"
                           "    replicas: 2\n"
                           "    image: "
                        << m_image
                        << "\n"
                           "  - name: lat\n"
                           "    runner: stress-ng\n"
                           "    role: measurement\n"
                           "    image: "
                        << m_image << "\n";
    return path;
  }

  // Plays every pod file of `dir` stopped, then checks them against the Pod field schema.
  void play_and_check(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".yaml")
        files.push_back(entry.path().string());
    // Exactly three: two stress replicas and one lat pod from write_profile.
    ASSERT_EQ(files.size(), 3u);
    for (const auto& file : files) {
      SCOPED_TRACE(file);
      // Two stem() calls strip ".yaml" and then ".pod", so "k8s-e2e-<tag>-lat-r0.pod.yaml" gives
      // the pod name. The inspect below takes the container name to be that name twice, joined
      // with "-".
      const std::string pod = fs::path(file).stem().stem().string();
      // The pod is recorded before the play, so TearDown removes it even if the play fails.
      m_pods.push_back(pod);
      // --start=false creates the pod and its container without running them; only the fields
      // podman reads are checked.
      const CommandResult play = run({"podman", "kube", "play", "--start=false", file});
      ASSERT_EQ(play.status, 0) << play.out << play.err;
      // The container got the pod's CPU limit and memory as podman reads them.
      const CommandResult inspect =
          run({"podman", "container", "inspect", pod + "-" + pod, "--format",
               "{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}}"});
      ASSERT_EQ(inspect.status, 0) << inspect.err;
      // 536870912 is 512 * 1024 * 1024 bytes. The leading space means the match is on the second
      // field, Memory; NanoCpus is not checked.
      EXPECT_THAT(inspect.out, HasSubstr(" 536870912")) << "512Mi";
    }
    // The checker gets all the files in one call and must report three documents with none failed.
    std::vector<std::string> check{std::string(TARNWELL_SOURCE_DIR) +
                                   "/tests/fixtures/k8s_pod_check.py"};
    check.insert(check.end(), files.begin(), files.end());
    const CommandResult schema = run(check);
    EXPECT_EQ(schema.status, 0) << schema.out << schema.err;
    EXPECT_THAT(schema.out, HasSubstr("checked 3 documents, 0 failed"));
  }

  TempDir m_tmp;
  std::map<std::string, std::string> m_env;
  std::string m_tag, m_image;
  bool m_image_built = false;
  std::vector<std::string> m_containers, m_pods;
};

// One CPU: everything runs on it, with the WARNING; the plan-free run log names the source.
TEST_F(KubernetesPodman, OneCpuCpusetRunsOnlyThere) {
  CommandResult r;
  // With cpuset "1" the container has a single CPU, so load and measurement share it, and AFFINITY
  // warns about that.
  const fs::path analysis = run_on("1", "mixed", r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Partitioning CPUs by AFFINITY:"));
  EXPECT_THAT(r.out, HasSubstr("CPUs from sched_getaffinity, cross-checked with "));
  EXPECT_THAT(r.out, HasSubstr("WARNING: AFFINITY: only CPU 1 is available"));
  EXPECT_THAT(r.out, HasSubstr("Measurement CPUs: [1]"));
  const auto residency = nlohmann::json::parse(slurp(analysis / "cpu-residency.json"));
  ASSERT_TRUE(residency["processes"].contains("stress-ng")) << residency.dump(2);
  // No other CPU is allowed, so every process, tarnwell included, must be seen only on CPU 1.
  for (const auto& [name, process] : residency["processes"].items())
    EXPECT_EQ(process["cpu_list"], "1") << name;
  EXPECT_EQ(residency["runner"]["cpu_list"], "1") << residency["runner"].dump(2);
}

// Two CPUs: the measurement side is CPU 1; the runner's own threads go to CPU 0 once the tool
// runs, and the mixed run's load is there too.
TEST_F(KubernetesPodman, TwoCpuCpusetKeepsTheLowestForTheRunner) {
  CommandResult r;
  // Of "0-1", the lowest CPU goes to load and the runner, and the rest to measurement.
  const fs::path analysis = run_on("0-1", "mixed", r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Load CPUs: [0]"));
  EXPECT_THAT(r.out, HasSubstr("Measurement CPUs: [1]"));
  const auto residency = nlohmann::json::parse(slurp(analysis / "cpu-residency.json"));
  EXPECT_EQ(residency["runner"]["cpu_list"], "0") << residency["runner"].dump(2);
  for (const auto& [name, process] : residency["processes"].items()) {
    // tarnwell is skipped because its threads may be sampled before they move off CPU 1. The
    // runner entry above covers them once the tool runs.
    if (name != "tarnwell") {
      EXPECT_EQ(process["cpu_list"], "0") << name;
    }
  }
}

TEST_F(KubernetesPodman, RenderedAndStagedClusterPodsPlay) {
  const fs::path profile = write_profile();
  const fs::path pods = m_tmp.path() / "pods";
  const CommandResult render = run({TARNWELL_BINARY, "system", "render", profile.string(),
                                    "--target", "kubernetes", "--out-dir", pods.string()});
  ASSERT_EQ(render.status, 0) << render.err;
  // The file name is the profile name, the workload name and the replica index r0.
  const std::string lat = slurp(pods / ("k8s-e2e-" + m_tag + "-lat-r0.pod.yaml"));
  EXPECT_THAT(lat, HasSubstr("value: AFFINITY"));
  EXPECT_THAT(lat, HasSubstr("nodeSelector:\n    tarnwell.io/rt: 'true'\n"));
  play_and_check(pods);
  // The rendered pods are removed and the list emptied, so the staged set played next is tracked
  // and cleaned up on its own.
  for (const auto& p : m_pods)
    run({"podman", "pod", "rm", "-f", p});
  m_pods.clear();

  const fs::path root = m_tmp.path() / "stages";
  const CommandResult stage = run({TARNWELL_BINARY, "system", "stage", profile.string(), "--target",
                                   "kubernetes", "--stage-root", root.string()});
  ASSERT_EQ(stage.status, 0) << stage.err;
  // Staging writes pods under <stage-root>/<profile name>/pods.
  play_and_check(root / ("k8s-e2e-" + m_tag) / "pods");
}

}  // namespace
