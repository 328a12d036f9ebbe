// Renders a profile with the real binary and hands the generated manifests to real podman, which
// proves they are Kubernetes Pod YAML that `podman kube play` accepts as written.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandOptions;
using tarnwell::testing::CommandResult;
using tarnwell::testing::lines_of;
using tarnwell::testing::run_command;
using tarnwell::testing::TempDir;

// Each test gets a fresh TempDir, a one-file image tagged with the process id, and a profile name
// carrying the same tag. TearDown undoes only what the test recorded: the pods pushed onto m_pods
// and the image once m_image_created is set.
class RenderPodman : public ::testing::Test {
 protected:
  // The order matters here. The environment is copied first and CONTAINERS_CONF is set before any
  // command runs, so tar, podman and the tarnwell binary all see the fixture's containers.conf. If
  // tar or import fails, the ASSERT returns from SetUp before m_image_created is set, so TearDown
  // never tries to remove an image that was not made.
  void SetUp() override {
    m_env = tarnwell::testing::current_environment();
    m_env["CONTAINERS_CONF"] = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf";
    // Unique per process so concurrent runs (plain and sanitizer builds) never collide.
    m_tag = std::to_string(::getpid());
    // Example: with pid 4242 the image is localhost/tarnwell-e2e-4242/runner:1 and the profile is
    // render-e2e-4242. Its pods are then named render-e2e-4242-stress-r0 and
    // render-e2e-4242-latency-r0.
    m_image = "localhost/tarnwell-e2e-" + m_tag + "/runner:1";
    m_profile_name = "render-e2e-" + m_tag;

    // Images cannot be pulled here: import a one-file root file system. The containers are only
    // created, never started, so the image needs no programs.
    std::ofstream(m_tmp.path() / "marker") << "tarnwell\n";
    // With -C the archive holds just "marker" at its root. The imported image therefore has a
    // /marker file, which the latency workload later names as its command.
    const CommandResult tar =
        podless({"tar", "-C", m_tmp.path().string(), "-cf", rootfs().string(), "marker"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    const CommandResult imported = podless({"podman", "import", rootfs().string(), m_image});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // This is reached only after a successful import, so the rmi in TearDown runs only for an
    // image this test created.
    m_image_created = true;
  }

  // The results of these removals are ignored, so cleanup never fails a test. A pod whose play
  // failed is still in m_pods and gets an rm attempt like the rest.
  void TearDown() override {
    for (const auto& pod : m_pods)
      podless({"podman", "pod", "rm", "-f", pod});
    if (m_image_created)
      podless({"podman", "rmi", "-f", m_image});
  }

  // Every external command goes through here with the fixture's environment. This is how the
  // CONTAINERS_CONF override reaches podman as well as the binary under test.
  CommandResult podless(const std::vector<std::string>& argv) {
    return run_command(argv, CommandOptions{m_env, std::nullopt, ""});
  }
  // The archive sits in m_tmp, so it goes away with the test's directory.
  fs::path rootfs() const { return m_tmp.path() / "rootfs.tar"; }

  // Writes a profile named m_profile_name over CPUs 0-3 split in half; `spec_extra` goes first
  // inside spec, `workloads` are the items of spec.workloads.
  fs::path write_profile(const std::string& file_name, const std::string& spec_extra,
                         const std::string& workloads) {
    // The caller's text is pasted in verbatim. spec_extra must already be indented two spaces and
    // end in a newline, and workloads must be list items indented to sit under "  workloads:". The
    // fixed topologySnapshot keeps the rendered CPU sets independent of the host. With scalePct
    // 50, the first test expects LOAD_CPUS=0-2 for the load pod and MEASUREMENT_CPUS=3 for the
    // measurement pod.
    const fs::path path = m_tmp.path() / file_name;
    std::ofstream(path) << "apiVersion: tarnwell.io/v1alpha1\n"
                           "kind: SimulationProfile\n"
                           "metadata:\n"
                           "  name: "
                        << m_profile_name << "\nspec:\n"
                        << spec_extra
                        << "  placement:\n"
                           "    strategy: numa_percent_v1\n"
                           "    scalePct: 50\n"
                           "    topologySnapshot:\n"
                           "      nodes:\n"
                           "        node0: 0-3\n"
                           "  workloads:\n"
                        << workloads;
    return path;
  }

  // This directory holds the marker, rootfs.tar, the profiles and the rendered pod files for the
  // test's lifetime.
  TempDir m_tmp;
  std::map<std::string, std::string> m_env;
  std::string m_tag, m_image, m_profile_name;
  bool m_image_created = false;
  // These are pod names to force-remove in TearDown, pushed before each play so that a failed play
  // is still cleaned up.
  std::vector<std::string> m_pods;
};

// The profile lists two workloads, stress first, each given the imported image. Only the latency
// workload overrides its command and args. podDefaults adds an annotation, so the rendered files
// carry it when podman reads them.
TEST_F(RenderPodman, GeneratedPodFilesPlayInPodman) {
  const fs::path profile = write_profile("profile.yaml",
                                         "  podDefaults:\n"
                                         "    annotations:\n"
                                         "      tarnwell.io/purpose: e2e\n",
                                         "  - name: stress\n"
                                         "    runner: stress-ng\n"
                                         "    role: load\n"
                                         "    image: " +
                                             m_image +
                                             "\n"
                                             "    env:\n"
                                             "      DURATION: 5s\n"
                                             "  - name: latency\n"
                                             "    runner: rteval\n"
                                             "    role: measurement\n"
                                             "    image: " +
                                             m_image +
                                             "\n"
                                             "    containerOverrides:\n"
                                             "      command: [/marker]\n"
                                             "      args: ['--duration', '1m']\n");

  const std::string out_dir = (m_tmp.path() / "pods").string();
  // With --out-dir the binary writes one file per workload, named
  // {profile}-{workload}-r0.pod.yaml, and reports each path on stderr.
  const CommandResult render =
      podless({TARNWELL_BINARY, "system", "render", profile.string(), "--out-dir", out_dir});
  ASSERT_EQ(render.status, 0) << render.err;
  const std::string latency = m_profile_name + "-latency-r0";
  const std::string stress = m_profile_name + "-stress-r0";
  // The "wrote" lines come in latency, stress order even though the profile lists stress first.
  // Nothing goes to stdout.
  EXPECT_EQ(render.err, "wrote " + out_dir + "/" + latency + ".pod.yaml\nwrote " + out_dir + "/" +
                            stress + ".pod.yaml\n");
  EXPECT_EQ(render.out, "");

  // --start=false only creates the pod and its containers. This is what lets an image with no
  // programs work.
  for (const auto& pod : {latency, stress}) {
    SCOPED_TRACE(pod);
    m_pods.push_back(pod);
    const CommandResult play =
        podless({"podman", "kube", "play", "--start=false", out_dir + "/" + pod + ".pod.yaml"});
    ASSERT_EQ(play.status, 0) << play.out << play.err;
  }

  // podman names a kube-play container "{pod}-{container}"; the container is named like the pod.
  // The environment comes back in no fixed order, so it is compared sorted. Without an
  // entrypoint podman reports the whole command, program included, as the arguments.
  const auto inspect = [&](const std::string& pod) {
    // The format prints each environment entry on its own line, then one last line of
    // Path|Args|Status. Sorting all but the final line orders the environment while keeping that
    // summary last. The empty check keeps end() - 1 from being taken on an empty vector.
    const CommandResult r =
        podless({"podman", "container", "inspect", pod + "-" + pod, "--format",
                 "{{range .Config.Env}}{{println .}}{{end}}{{.Path}}|{{json .Args}}|"
                 "{{.State.Status}}"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    if (!lines.empty())
      std::sort(lines.begin(), lines.end() - 1);
    return lines;
  };
  // DURATION is the only entry the profile gave. The rest come from rendering: LOAD_CPUS=0-2 and
  // an empty MEASUREMENT_CPUS, because this is the load role. With no override, the program is
  // stress-ng and the whole command ["stress-ng"] shows up as Args. "created" confirms the
  // container was never started.
  EXPECT_EQ(inspect(stress),
            (std::vector<std::string>{"DURATION=5s", "LOAD_CPUS=0-2", "LOAD_PERCENT=100",
                                      "MEASUREMENT_CPUS=", "PARTITION=y", "PARTITION_TYPE=CUSTOM",
                                      "TEST_TYPE=cpu", "THREAD_FACTOR=1", "VERBOSE=n",
                                      "stress-ng|[\"stress-ng\"]|created"}));
  // The profile gave this workload no env, yet DURATION=1h and the other rteval settings appear,
  // so they come from rendering. The measurement role gets MEASUREMENT_CPUS=3 and an empty
  // LOAD_CPUS. The command override shows up as Path /marker, with its args kept as separate
  // elements.
  EXPECT_EQ(inspect(latency),
            (std::vector<std::string>{
                "BUCKETS=", "DURATION=1h", "INTERVAL=", "LOAD_CPUS=", "MEASUREMENT_CPUS=3",
                "MEASUREMENT_MODULE=timerlat", "NOLOADS=n", "ONLYLOAD=n", "PARTITION=y",
                "PARTITION_TYPE=CUSTOM", "PRIORITY=", "THRESHOLD=150", "VERBOSE=n",
                "/marker|[\"--duration\",\"1m\"]|created"}));

  // Inspecting the latency pod alone is enough to show that each rendered pod holds a single
  // runner container.
  const CommandResult pod_info =
      podless({"podman", "pod", "inspect", latency, "--format", "{{.NumContainers}}"});
  ASSERT_EQ(pod_info.status, 0) << pod_info.err;
  EXPECT_EQ(pod_info.out, "2\n");  // the infra container and the runner
}

// Values that YAML 1.1 readers turn into dates, numbers, booleans or merge keys when written
// plain. podman reads Pod YAML with go-yaml v2 and re-stringifies what it typed (2024-01-31
// became 2024-01-31T00:00:00Z, y became true), so every value must come back out of the created
// container exactly as the profile gave it.
TEST_F(RenderPodman, TrickyEnvValuesReachTheContainerUnchanged) {
  // The list includes the empty string and values with newlines, tabs, quotes, backslashes and
  // leading or trailing spaces. These test quoting, not just YAML typing.
  const std::vector<std::string> values = {"2024-01-31",
                                           "2001-12-14t21:59:43.10-05:00",
                                           "2001-12-14 21:59:43.10 -5",
                                           "2024-1-5",
                                           "2024-1-5T1:2:3Z",
                                           "<<",
                                           "=",
                                           "y",
                                           "n",
                                           "Y",
                                           "yes",
                                           "NO",
                                           "on",
                                           "Off",
                                           "true",
                                           "False",
                                           "~",
                                           "null",
                                           "",
                                           "1_000",
                                           "0b1",
                                           "0x10",
                                           "0X1F",
                                           "0o17",
                                           "017",
                                           "08",
                                           "0_x1",
                                           "-_1",
                                           "+1",
                                           "1e5",
                                           "1_e5",
                                           ".5",
                                           "+.5",
                                           "12:30",
                                           "1:30.5",
                                           "190:20:30",
                                           ".inf",
                                           "-.Inf",
                                           ".NaN",
                                           "1.0",
                                           "- a",
                                           "a: b",
                                           "#x",
                                           "a #x",
                                           " lead",
                                           "trail ",
                                           "multi\nline",
                                           "tab\there",
                                           "it's",
                                           "\"dq\"",
                                           "back\\slash",
                                           "[a",
                                           "{a",
                                           "&a",
                                           "*a",
                                           "!a",
                                           "|",
                                           ">",
                                           "%a",
                                           "@a",
                                           "`a",
                                           "---",
                                           "...",
                                           "caf\xc3\xa9 \xe2\x9c\x93",
                                           "1.2.3"};
  // The profile writes each value as a JSON string, which is a YAML double-quoted scalar.
  std::string env;
  std::map<std::string, std::string> want;
  // Example: values[0] becomes the line `      TRICKY_100: "2024-01-31"`. Starting at 100 gives
  // every name three digits for up to 900 values, so the name alone identifies the entry. dump()
  // escapes newlines, tabs, quotes and backslashes, and writes "" for the empty value.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = "TRICKY_" + std::to_string(100 + i);
    // Six spaces of indent put each entry under the workload's "    env:" key.
    env += "      " + name + ": " + nlohmann::json(values[i]).dump() + "\n";
    want[name] = values[i];
  }
  // There is no spec_extra, so the profile has no podDefaults. Only the tricky env differs from a
  // plain load workload.
  const fs::path profile = write_profile("tricky.yaml", "",
                                         "  - name: tricky\n"
                                         "    runner: stress-ng\n"
                                         "    role: load\n"
                                         "    image: " +
                                             m_image + "\n    env:\n" + env);

  const std::string file = (m_tmp.path() / "tricky.pod.yaml").string();
  // --out-file writes the single pod to the given path instead of a directory. The pod name is
  // still {profile}-{workload}-r0.
  const CommandResult render =
      podless({TARNWELL_BINARY, "system", "render", profile.string(), "--out-file", file});
  ASSERT_EQ(render.status, 0) << render.err;

  const std::string pod = m_profile_name + "-tricky-r0";
  // The pod is recorded before play so TearDown removes it even if play fails.
  m_pods.push_back(pod);
  const CommandResult play = podless({"podman", "kube", "play", "--start=false", file});
  ASSERT_EQ(play.status, 0) << play.out << play.err;

  // The JSON array keeps each "NAME=value" entry whole. The line-based format in the other test
  // would split the value "multi\nline" across two lines.
  const CommandResult inspect = podless(
      {"podman", "container", "inspect", pod + "-" + pod, "--format", "{{json .Config.Env}}"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  std::map<std::string, std::string> got;
  // Splitting at the first '=' keeps any '=' inside the value. Example: values[6] "=" comes back
  // as "TRICKY_106==" and yields name TRICKY_106, value "=". Entries without the TRICKY_ prefix,
  // such as the generated runner variables, are skipped.
  for (const std::string entry : nlohmann::json::parse(inspect.out)) {
    const auto eq = entry.find('=');
    if (entry.starts_with("TRICKY_") && eq != std::string::npos)
      got[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Every sent name is checked, so a dropped variable fails as well as a changed one. "nothing"
  // for a missing entry is distinct from '' for an empty value that did arrive.
  for (const auto& [name, value] : want) {
    const auto it = got.find(name);
    EXPECT_TRUE(it != got.end() && it->second == value)
        << name << ": sent '" << value << "', got "
        << (it == got.end() ? std::string("nothing") : "'" + it->second + "'");
  }
}

}  // namespace
