// Stages a profile, materializes it on this host's real NUMA topology, and hands the result to
// the real consumers: podman kube play takes the Pod YAML, and the runner reads the staged
// configuration file.

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared/cpu.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandOptions;
using tarnwell::testing::CommandResult;
using tarnwell::testing::lines_of;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;

// The host's CPUs as the NUMA nodes list them.
std::string host_cpus() {
  // Only node* directories that have a cpulist contribute. Each list has its trailing newline
  // stripped before parsing, and a list that does not parse adds nothing. The CPUs are
  // concatenated in the order directory_iterator yields the nodes, then formatted as one range
  // string, which the tests compare against what materialize chose.
  std::vector<int32_t> all;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/node")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("node") || !fs::exists(e.path() / "cpulist"))
      continue;
    std::string text = slurp(e.path() / "cpulist");
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    auto cpus = tarnwell::shared::parse_cpu_list(text);
    if (cpus)
      all.insert(all.end(), cpus->begin(), cpus->end());
  }
  return tarnwell::shared::format_cpu_range(all);
}

// Unlike the render tests, SetUp imports no image. Only a test that calls import_image gets one,
// and only then does TearDown remove it.
class StagePodman : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env = tarnwell::testing::current_environment();
    m_env["CONTAINERS_CONF"] = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf";
    // The tag serves as the stage name in one test and the profile name in the other. Either way
    // it also prefixes every pod name, so concurrent processes use separate stages and pods.
    m_tag = fmt::format("stage-podman-{}", ::getpid());
    m_image = fmt::format("localhost/tarnwell-e2e-{}/runner:1", m_tag);
  }
  void TearDown() override {
    for (const auto& pod : m_pods)
      run({"podman", "pod", "rm", "-f", pod});
    if (m_image_created)
      run({"podman", "rmi", "-f", m_image});
  }
  CommandResult run(const std::vector<std::string>& argv) {
    return run_command(argv, CommandOptions{m_env, std::nullopt, ""});
  }
  // m_image_created is set only after podman import succeeds. A failed tar or import leaves
  // TearDown with no image to remove.
  void import_image() {
    std::ofstream(m_tmp.path() / "marker") << "tarnwell\n";
    const fs::path tar = m_tmp.path() / "rootfs.tar";
    ASSERT_EQ(run({"tar", "-C", m_tmp.path().string(), "-cf", tar.string(), "marker"}).status, 0);
    const CommandResult imported = run({"podman", "import", tar.string(), m_image});
    ASSERT_EQ(imported.status, 0) << imported.err;
    m_image_created = true;
  }

  TempDir m_tmp;
  std::map<std::string, std::string> m_env;
  std::string m_tag, m_image;
  bool m_image_created = false;
  std::vector<std::string> m_pods;
};

// The shipped smoke template, found through TARNWELL_SYSTEM_REGISTRY_ROOT, placed on this host.
TEST_F(StagePodman, ShippedSmokeTemplateMaterializesOnThisHostsSysfs) {
  // Pointing the registry root at the source tree is what lets "registry stage" find the
  // smoke-stress-ng template.
  m_env["TARNWELL_SYSTEM_REGISTRY_ROOT"] = std::string(TARNWELL_SOURCE_DIR) + "/system_registry";
  const std::string stages = (m_tmp.path() / "stages").string();
  CommandResult r = run({TARNWELL_BINARY, "system", "registry", "stage", "smoke-stress-ng",
                         "--stage-root", stages, "--stage-name", m_tag});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path stage = fs::path(stages) / m_tag;
  // The stage directory is stages/<tag> because of --stage-name. Materialize reports each pod's
  // CPU sets on stderr.
  r = run({TARNWELL_BINARY, "system", "materialize", "--from-stage", stage.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // scalePct 0: every CPU of the host goes to the one load pod.
  EXPECT_EQ(r.err, "  cpu-load: LOAD_CPUS=" + host_cpus() + " MEASUREMENT_CPUS=\n");
  // The config file keeps its env as "- name: X\n  value: Y" pairs. This checks that LOAD_CPUS was
  // written there with the same host range.
  EXPECT_NE(slurp(stage / "configs/smoke-stress-ng-cpu-load-r0.config.yaml")
                .find("- name: LOAD_CPUS\n  value: " + host_cpus() + "\n"),
            std::string::npos);
}

// This profile has no topologySnapshot, so materialize places the pods on the host's own NUMA
// topology. The expected CPU values are therefore read back from the staged config files rather
// than written here.
TEST_F(StagePodman, MaterializedPodsPlayInPodmanAndTheRunnerReadsTheirConfigs) {
  import_image();
  const fs::path profile = m_tmp.path() / "profile.yaml";
  tarnwell::testing::write(profile, fmt::format(R"(apiVersion: tarnwell.io/v1alpha1
kind: SimulationProfile
metadata:
  name: {0}
spec:
  placement:
    strategy: numa_percent_v1
    scalePct: 100
  workloads:
  - name: load
    runner: stress-ng
    role: load
    image: {1}
    env:
      DURATION: 5s
  - name: lat
    runner: rteval
    role: measurement
    image: {1}
)",
                                                m_tag, m_image));
  const std::string stages = (m_tmp.path() / "stages").string();
  // /var/log/tarnwell is the in-container base directory that the mount checks below expect.
  CommandResult r = run({TARNWELL_BINARY, "system", "stage", profile.string(), "--stage-root",
                         stages, "--container-base-dir", "/var/log/tarnwell"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path stage = fs::path(stages) / m_tag;
  r = run({TARNWELL_BINARY, "system", "materialize", stage.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  // This reads a value straight from the staged YAML text up to the end of its line. It returns
  // "<absent>" when the key is missing, so the has() checks fail instead of matching an empty
  // value. Example: "- name: LOAD_CPUS\n  value: '0'" gives 0, and "value: ''" gives the empty
  // string.
  const auto config_value = [&](const std::string& pod, const std::string& name) {
    const std::string text = slurp(stage / "configs" / (pod + ".config.yaml"));
    const std::string key = "- name: " + name + "\n  value: ";
    const auto at = text.find(key);
    if (at == std::string::npos)
      return std::string("<absent>");
    std::string value =
        text.substr(at + key.size(), text.find('\n', at + key.size()) - at - key.size());
    // Quoted where the plain form would read as a number ('0') or nothing ('').
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    return value;
  };

  for (const auto& [workload, runner] :
       std::vector<std::pair<std::string, std::string>>{{"load", "stress-ng"}, {"lat", "rteval"}}) {
    const std::string pod = m_tag + "-" + workload + "-r0";
    SCOPED_TRACE(pod);
    m_pods.push_back(pod);
    const CommandResult play = run({"podman", "kube", "play", "--start=false",
                                    (stage / "pods" / (pod + ".pod.yaml")).string()});
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    // Go's println separates its arguments with spaces, so each mount prints as "MOUNT <source>
    // <destination>", matching the strings checked below.
    const CommandResult inspect =
        run({"podman", "container", "inspect", pod + "-" + pod, "--format",
             "{{range .Config.Env}}{{println .}}{{end}}"
             "{{range .Mounts}}{{println \"MOUNT\" .Source .Destination}}{{end}}"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    const std::vector<std::string> lines = lines_of(inspect.out);
    const auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // The container's environment must agree with the staged file, CPU values included. The
    // configs must also be mounted where this runner looks for them under the base directory.
    EXPECT_TRUE(has("CONFIG_NAME=" + pod + ".config.yaml")) << inspect.out;
    EXPECT_TRUE(has("RUNNER=" + runner)) << inspect.out;
    EXPECT_TRUE(has("LOAD_CPUS=" + config_value(pod, "LOAD_CPUS"))) << inspect.out;
    EXPECT_TRUE(has("MEASUREMENT_CPUS=" + config_value(pod, "MEASUREMENT_CPUS"))) << inspect.out;
    EXPECT_TRUE(has("MOUNT " + stage.string() + " /var/log/tarnwell")) << inspect.out;
    EXPECT_TRUE(
        has("MOUNT " + stage.string() + "/configs /var/log/tarnwell/" + runner + "-runner/configs"))
        << inspect.out;
  }
  // With scalePct 100 the load pod must receive at least one CPU. An empty value would make the
  // checks that follow vacuous.
  EXPECT_NE(config_value(m_tag + "-load-r0", "LOAD_CPUS"), "");

  // The runner side reads the staged file and plans on the materialized CPUs.
  const std::string load_cpus = config_value(m_tag + "-load-r0", "LOAD_CPUS");
  // The planned output must show the config's CPU list twice. It appears expanded as a YAML list,
  // e.g. LOAD_CPUS 0-3 gives "  load_cpus: [0, 1, 2, 3]", and unchanged as the --taskset argument.
  r = run({TARNWELL_BINARY, "runner", "stress-ng", "--config",
           (stage / "configs" / (m_tag + "-load-r0.config.yaml")).string(), "--plan",
           "--output-dir", (m_tmp.path() / "runs").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto cpus = tarnwell::shared::parse_cpu_list(load_cpus);
  ASSERT_TRUE(cpus);
  EXPECT_NE(r.out.find(fmt::format("  load_cpus: [{}]\n", fmt::join(*cpus, ", "))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--taskset\", \"" + load_cpus + "\""), std::string::npos) << r.out;
}

}  // namespace
