// Pods confined and given real-time priority with real podman: a kube-play pod played through
// play_confined_pod (from a materialized Pod YAML of a measurement pod that is not privileged)
// and a podman-run container created with the confinement arguments. Inside, the container sees
// only its cpuset and a cyclictest runs at SCHED_FIFO 80 (checked from the host with chrt while it
// runs). On a host without RT group scheduling only the cpuset is checked. The budget given to
// podman's cgroup is put back afterwards; every pod, container and image is removed.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "shared/fs.hpp"
#include "shared/text.hpp"
#include "support/run_command.hpp"
#include "system/materialized_pod.hpp"
#include "system/pod_confinement.hpp"
#include "system/pod_yaml.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::TempDir;

// Prints the CPUs the container may use, then measures for 3 s at SCHED_FIFO 80.
const std::vector<std::string> k_probe{
    "/bin/sh", "-c",
    "while read l; do case \"$l\" in Cpus_allowed_list*) echo \"$l\";; esac; done "
    "< /proc/self/status; cyclictest -m -p 80 -D 3 -i 1000 -q; echo \"cyclictest=$?\""};

class PodConfinementE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CONTAINERS_CONF",
             (std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf").c_str(), 1);
    m_tag = "rtc-" + std::to_string(::getpid());
    m_image = "localhost/tarnwell-e2e-" + m_tag + ":test";
    const CommandResult built =
        run_command({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh", "--binary",
                     TARNWELL_BINARY, "--tag", m_image, "--test"});
    ASSERT_EQ(built.status, 0) << built.err;
    m_rt = has_rt_group_scheduling(shared::k_cpu_cgroup_root);
    auto budget = prepare_rt_budget(shared::k_cpu_cgroup_root, 2);
    ASSERT_TRUE(budget.has_value()) << budget.error();
    m_budget = *budget;
  }

  void TearDown() override {
    for (const auto& c : m_containers)
      run_command({"podman", "rm", "-f", c});
    for (const auto& p : m_pods)
      run_command({"podman", "pod", "rm", "-f", p});
    run_command({"podman", "rmi", "-f", m_image});
    if (m_budget.change) {
      const fs::path file =
          fs::path(shared::k_cpu_cgroup_root) / m_budget.change->cgroup / "cpu.rt_runtime_us";
      // cgroupfs takes no rename; podman frees the removed pods' cgroups a moment later.
      const std::string before = std::to_string(m_budget.change->before_us);
      for (int attempt = 0; attempt < 50; ++attempt) {
        std::ofstream(file) << before;
        auto now = shared::read_file(file);
        if (now && shared::trim_white_space(*now) == before)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // While the container's cyclictest runs: the scheduling policy of each of its threads as chrt
  // prints it, joined; "" when it was not found within a few seconds.
  std::string cyclictest_policies(const std::string& container) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const CommandResult pid =
          run_command({"podman", "inspect", "--format", "{{.State.Pid}}", container});
      const std::string shell(shared::trim_white_space(pid.out));
      auto children = shared::read_file("/proc/" + shell + "/task/" + shell + "/children");
      if (pid.status != 0 || shell == "0" || !children)
        continue;
      const std::string child(shared::trim_white_space(*children));
      if (child.empty() || child.find(' ') != std::string::npos)
        continue;
      std::string out;
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + child + "/task", ec))
        out += run_command({"chrt", "-p", task.path().filename().string()}).out;
      if (out.find("SCHED_FIFO") != std::string::npos)
        return out;
    }
    return "";
  }

  void expect_confined_and_realtime(const std::string& logs, const std::string& policies) {
    std::cout << "container output:\n" << logs << "chrt of cyclictest's threads:\n" << policies;
    EXPECT_NE(logs.find("Cpus_allowed_list:\t1\n"), std::string::npos) << logs;
    if (!m_rt)
      return;
    EXPECT_EQ(logs.find("Unable to change scheduling policy"), std::string::npos) << logs;
    EXPECT_NE(logs.find("cyclictest=0"), std::string::npos) << logs;
    EXPECT_NE(policies.find("policy: SCHED_FIFO"), std::string::npos) << policies;
    EXPECT_NE(policies.find("priority: 80"), std::string::npos) << policies;
  }

  std::string m_tag, m_image;
  bool m_rt = false;
  RtBudget m_budget;
  std::vector<std::string> m_pods, m_containers;
  RealCommandExecutor m_exec;
  TempDir m_tmp;
};

TEST_F(PodConfinementE2E, KubePlayPodGetsItsCpusetAndSchedFifo) {
  StagedPodEntry entry;
  entry.pod_name = m_tag + "-m";
  entry.runner_name = "rteval";
  entry.image = m_image;
  entry.role = "measurement";
  PlannedPod planned = materialized_planned_pod(
      entry, PodEnv{{"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "1"}}, nullptr);
  planned.command = k_probe;
  planned.args.reset();
  PodYaml yaml = materialized_pod_yaml(planned, "1", true);
  ASSERT_FALSE(yaml.spec.containers[0].security_context->privileged);
  const fs::path file = m_tmp.path() / "m.pod.yaml";
  ASSERT_TRUE(shared::write_file_atomic(file, *serialize_pod_yaml(yaml)));

  m_pods.push_back(entry.pod_name);
  const shared::EnvMap env{{"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "1"}};
  const PodConfinement c = pod_confinement(env, true, m_budget);
  ASSERT_EQ(c.cpuset, "0-1");
  // Measured on CPU 1 only, so the check below sees the update and not podman's default.
  auto status = play_confined_pod(m_exec, file.string(), entry.pod_name, {},
                                  PodConfinement{"1", c.rt_runtime_us, c.cpu_cgroup_root});
  ASSERT_TRUE(status.has_value()) << status.error().display();
  ASSERT_EQ(*status, 0);

  const std::string container = entry.pod_name + "-" + entry.pod_name;
  const std::string policies = cyclictest_policies(container);
  run_command({"podman", "wait", container});
  const CommandResult logs = run_command({"podman", "logs", container});
  expect_confined_and_realtime(logs.out + logs.err, policies);
}

TEST_F(PodConfinementE2E, PodmanRunContainerGetsSchedFifo) {
  const std::string container = m_tag + "-c";
  m_containers.push_back(container);
  const PodConfinement c = pod_confinement({{"MEASUREMENT_CPUS", "1"}}, true, m_budget);
  std::vector<std::string> create{"podman",       "create",         "--name",        container,
                                  "--privileged", "--pids-limit=0", "--cpuset-cpus", c.cpuset};
  for (const auto& arg : podman_create_confinement_args(c))
    create.push_back(arg);
  create.insert(create.end(), {"--entrypoint", k_probe[0], m_image, k_probe[1], k_probe[2]});
  const CommandResult created = run_command(create);
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_EQ(run_command({"podman", "start", container}).status, 0);
  const std::string policies = cyclictest_policies(container);
  run_command({"podman", "wait", container});
  const CommandResult logs = run_command({"podman", "logs", container});
  expect_confined_and_realtime(logs.out + logs.err, policies);
}

}  // namespace
}  // namespace tarnwell::system
