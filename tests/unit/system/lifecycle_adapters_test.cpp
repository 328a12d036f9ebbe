// The three backend adapters and the podman output readers, through a scripted executor.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/scripted_executor.hpp"
#include "system/lifecycle_adapters.hpp"
#include "system/podman_tool.hpp"

namespace tarnwell::system {
namespace {

using testing::ScriptedExecutor;
using Argv = std::vector<std::string>;
using Op = ScriptedExecutor::Op;
using Call = ScriptedExecutor::Call;

TEST(PodmanTool, StateTextsAndNameLists) {
  struct Case {
    int32_t status;
    std::string text;
    RunState want;
  };
  const Case cases[] = {
      {0, "running", RunState::RUNNING}, {0, " Running\n", RunState::RUNNING},
      {0, "created", RunState::CREATED}, {0, "Configured", RunState::CREATED},
      {0, "exited", RunState::STOPPED},  {0, "STOPPED", RunState::STOPPED},
      {0, "dead", RunState::STOPPED},    {0, "paused", RunState::UNKNOWN},
      {0, "", RunState::UNKNOWN},        {125, "running", RunState::EMPTY},
  };
  for (const auto& c : cases)
    EXPECT_EQ(podman::state_from_inspect({c.status, c.text}), c.want) << c.text << c.status;

  EXPECT_EQ(podman::names_from_ps({0, " qz-a \n\n qz-b\r\n"}), (Argv{"qz-a", "qz-b"}));
  EXPECT_TRUE(podman::names_from_ps({1, "qz-a"}).empty());
  EXPECT_TRUE(podman::names_from_ps({0, ""}).empty());
}

TEST(KubePlayAdapter, CommandLines) {
  ScriptedExecutor ex;
  KubePlayAdapter a(ex, {"--network", "host"}, 1000, 30, [](uint64_t) {});
  EXPECT_EQ(a.backend_id(), "kube-play");
  EXPECT_EQ(a.resource_kind(), "pod");
  ex.on({"podman", "pod", "ps", "--format", "{{.Name}}", "--filter", "name=qz-s"},
        {ScriptedExecutor::status(0, "qz-s-kube-play-0\nqz-s-kube-play-1\n")});
  ex.on({"podman", "pod", "exists", "p"}, {ScriptedExecutor::status(1)});

  auto handle = a.create("p", {{"pod_yaml_path", "/s/pods/x.pod.yaml"}}, {"--replace"});
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(*handle, (RunHandle{"p", "kube-play", "p"}));
  EXPECT_TRUE(a.stop("p", 7).has_value());
  EXPECT_TRUE(a.remove("p").has_value());
  EXPECT_EQ(a.exists("p"), false);
  EXPECT_EQ(a.list("qz-s"), (Argv{"qz-s-kube-play-0", "qz-s-kube-play-1"}));
  EXPECT_EQ(
      ex.calls(),
      (std::vector<Call>{
          {Op::Run,
           {"podman", "kube", "play", "/s/pods/x.pod.yaml", "--network", "host", "--replace"}},
          {Op::Run, {"podman", "pod", "stop", "p"}},
          {Op::Run, {"podman", "pod", "rm", "-f", "p"}},
          {Op::Run, {"podman", "pod", "exists", "p"}},
          {Op::Capture, {"podman", "pod", "ps", "--format", "{{.Name}}", "--filter", "name=qz-s"}},
      }));
}

TEST(KubePlayAdapter, CreateErrors) {
  ScriptedExecutor ex;
  KubePlayAdapter a(ex, {}, 1000, 30, [](uint64_t) {});
  EXPECT_EQ(a.create("p", {}, {}).error().display(), "backend error: missing 'pod_yaml_path'");
  ex.on({"podman", "kube", "play", "f"}, {ScriptedExecutor::status(125)});
  EXPECT_EQ(a.create("p", {{"pod_yaml_path", "f"}}, {}).error().display(),
            "backend error: podman kube play exited with code 125");
}

TEST(KubePlayAdapter, StartPollsUntilRunning) {
  const Argv inspect{"podman", "pod", "inspect", "--format", "{{.State}}", "p"};
  struct Case {
    std::vector<ScriptedExecutor::Reply> states;
    uint32_t polls;
    std::string error;  // "" = success
    std::size_t sleeps;
  };
  const auto s = [](const char* text) { return ScriptedExecutor::status(0, text); };
  const Case cases[] = {
      {{s("Created"), s("Degraded"), s("Running")}, 30, "", 2},
      {{s("Created")}, 3, "backend error: pod 'p' did not reach Running within timeout", 3},
      {{s("Running")}, 0, "backend error: pod 'p' did not reach Running within timeout", 0},
      {{s("Created"), ScriptedExecutor::status(125)}, 30, "backend error: pod 'p' not found", 1},
      {{s("Exited")}, 30, "backend error: pod 'p' exited before reaching Running", 0},
      {{ScriptedExecutor::fails("x")}, 30, "backend error: execution error: x", 0},
  };
  for (const auto& c : cases) {
    ScriptedExecutor ex;
    ex.on(inspect, c.states);
    std::vector<uint64_t> slept;
    KubePlayAdapter a(ex, {}, 250, c.polls, [&](uint64_t ms) { slept.push_back(ms); });
    auto r = a.start("p");
    EXPECT_EQ(r.has_value() ? "" : r.error().display(), c.error);
    EXPECT_EQ(slept, std::vector<uint64_t>(c.sleeps, 250)) << c.error;
  }
}

TEST(PodmanRunAdapter, CreateBuildsCommandFromConfigKeys) {
  ScriptedExecutor ex;
  PodmanRunAdapter a(ex, {"--net=host"});
  const ConfigMap config{{"image", "IMG"},  {"cpuset", "2-3"},      {"FOO", "foo"},
                         {"BAR", "b=r"},    {"_volume_b", "/b:/b"}, {"_volume_a", "/a:/a"},
                         {"_arg_2", "two"}, {"_arg_1", "one"},      {"_other", "ignored"}};
  ASSERT_TRUE(a.create("ID", config, {"--rm"}).has_value());
  EXPECT_EQ(ex.commands().at(0), (Argv{"podman",
                                       "create",
                                       "--name",
                                       "ID",
                                       "--privileged",
                                       "--pids-limit=0",
                                       "--cpuset-cpus",
                                       "2-3",
                                       "-v",
                                       "/a:/a",
                                       "-v",
                                       "/b:/b",
                                       "-e",
                                       "BAR=b=r",
                                       "-e",
                                       "FOO=foo",
                                       "--net=host",
                                       "--rm",
                                       "IMG",
                                       "one",
                                       "two"}));

  ScriptedExecutor bare;
  PodmanRunAdapter b(bare, {});
  ASSERT_TRUE(b.create("ID", {{"image", "IMG"}}, {}).has_value());
  EXPECT_EQ(bare.commands().at(0),
            (Argv{"podman", "create", "--name", "ID", "--privileged", "--pids-limit=0", "IMG"}));
  EXPECT_EQ(b.create("ID", {{"cpuset", "1"}}, {}).error().display(),
            "backend error: missing 'image' in config");
  bare.on({"podman", "create", "--name", "ID", "--privileged", "--pids-limit=0", "IMG"},
          {ScriptedExecutor::status(125)});
  EXPECT_EQ(b.create("ID", {{"image", "IMG"}}, {}).error().display(),
            "backend error: podman create exited with code 125");
}

TEST(PodmanRunAdapter, OtherCommandLines) {
  ScriptedExecutor ex;
  PodmanRunAdapter a(ex, {});
  ex.on({"podman", "start", "--attach", "c"}, {ScriptedExecutor::status(4)});
  ex.on({"podman", "inspect", "--format", "{{.State.Status}}", "c"},
        {ScriptedExecutor::status(0, "exited")});
  EXPECT_TRUE(a.start("c").has_value()) << "the container's status is not the adapter's business";
  EXPECT_TRUE(a.stop("c", 0).has_value());
  EXPECT_TRUE(a.remove("c").has_value());
  EXPECT_EQ(a.status("c"), RunState::STOPPED);
  EXPECT_EQ(a.exists("c"), true);
  EXPECT_TRUE(a.list("qz").value().empty());
  EXPECT_EQ(ex.commands(),
            (std::vector<Argv>{
                {"podman", "start", "--attach", "c"},
                {"podman", "stop", "--time", "0", "c"},
                {"podman", "rm", "-f", "c"},
                {"podman", "inspect", "--format", "{{.State.Status}}", "c"},
                {"podman", "container", "exists", "c"},
                {"podman", "ps", "-a", "--format", "{{.Names}}", "--filter", "name=qz"},
            }));
}

TEST(PodmanRunAdapter, NonBlockingStartIsReapedAndSignalledAsAGroup) {
  ScriptedExecutor ex;
  ex.on({"podman", "start", "--attach", "c"}, {ScriptedExecutor::Reply{0, "", 77, {}}});
  ex.on_reap(77, {std::nullopt, 4});
  PodmanRunAdapter a(ex, {});
  ASSERT_TRUE(a.start_nowait("c").has_value());
  EXPECT_EQ(a.poll_exit("c").value(), std::optional<int32_t>());
  ASSERT_TRUE(a.forward_signal("c", SIGINT).has_value());
  EXPECT_EQ(a.poll_exit("c").value(), std::optional<int32_t>(4));
  // Reaped: later signals go nowhere and the run id is no longer started.
  ASSERT_TRUE(a.forward_signal("c", SIGINT).has_value());
  EXPECT_FALSE(a.poll_exit("c").has_value());
  EXPECT_EQ(ex.calls(), (std::vector<Call>{
                            {Op::SpawnGroup, {"podman", "start", "--attach", "c"}},
                            {Op::TryReap, {}, 77},
                            {Op::Run, {"kill", "-2", "--", "-77"}},
                            {Op::TryReap, {}, 77},
                        }));
}

struct TasksetFixture {
  ScriptedExecutor ex;
  std::vector<uint64_t> slept;
  TasksetAdapter a{ex, {"--", "--foo"}, 1000, [this](uint64_t ms) { slept.push_back(ms); }};

  // Creates and starts run id "r" as process 50.
  void start() {
    ex.on({"taskset", "-c", "2-3", "tarnwell", "runner", "stress-ng", "--config", "/c.yaml", "--",
           "--foo"},
          {ScriptedExecutor::Reply{0, "", 50, {}}});
    ASSERT_TRUE(
        a.create("r", {{"cpuset", "2-3"}, {"runner_name", "stress-ng"}, {"config_path", "/c.yaml"}},
                 {})
            .has_value());
    ASSERT_TRUE(a.start("r").has_value());
  }
};

TEST(TasksetAdapter, LifecycleOfOneProcess) {
  TasksetFixture f;
  EXPECT_EQ(f.a.backend_id(), "taskset");
  EXPECT_EQ(f.a.resource_kind(), "process");
  EXPECT_EQ(f.a.status("r"), RunState::EMPTY);
  EXPECT_EQ(f.a.exists("r"), false);
  EXPECT_EQ(f.a.start("r").error().display(), "backend error: no config stored for 'r'");
  f.start();
  EXPECT_EQ(f.ex.calls().back(), (Call{Op::SpawnGroup,
                                       {"taskset", "-c", "2-3", "tarnwell", "runner", "stress-ng",
                                        "--config", "/c.yaml", "--", "--foo"}}));
  EXPECT_EQ(f.a.status("r"), RunState::RUNNING);
  EXPECT_TRUE(f.a.list("").value().empty());

  // Once the runner ended it is reaped: a zombie never reads as running.
  f.ex.on_reap(50, {0});
  f.ex.on({"kill", "-0", "--", "-50"}, {ScriptedExecutor::status(1)});
  EXPECT_EQ(f.a.status("r"), RunState::STOPPED);
  EXPECT_EQ(f.a.poll_exit("r").value(), std::optional<int32_t>(0));
  ASSERT_TRUE(f.a.remove("r").has_value());
  EXPECT_EQ(f.a.exists("r"), false);
  EXPECT_EQ(f.a.status("r"), RunState::EMPTY);
}

TEST(TasksetAdapter, MissingKeysGiveEmptyArguments) {
  ScriptedExecutor ex;
  TasksetAdapter a(ex, {}, 1000, [](uint64_t) {});
  ASSERT_TRUE(a.create("r", {}, {}).has_value());
  EXPECT_EQ(a.status("r"), RunState::CREATED);
  ASSERT_TRUE(a.start("r").has_value());
  EXPECT_EQ(ex.commands().back(),
            (Argv{"taskset", "-c", "", "tarnwell", "runner", "", "--config", ""}));
}

TEST(TasksetAdapter, StopWithTimeoutZeroChecksOnceThenKillsTheGroup) {
  TasksetFixture f;
  f.start();
  ASSERT_TRUE(f.a.stop("r", 0).has_value());
  std::vector<Call> after_start(f.ex.calls().begin() + 1, f.ex.calls().end());
  EXPECT_EQ(after_start, (std::vector<Call>{
                             {Op::TryReap, {}, 50},
                             {Op::Run, {"kill", "--", "-50"}},
                             {Op::TryReap, {}, 50},  // the one check
                             {Op::TryReap, {}, 50},
                             {Op::Run, {"kill", "-9", "--", "-50"}},
                             {Op::WaitChild, {}, 50},
                         }));
  EXPECT_EQ(f.slept, std::vector<uint64_t>{1000});
  // Forgotten afterwards; the configuration stays.
  EXPECT_EQ(f.a.status("r"), RunState::CREATED);
  EXPECT_TRUE(f.a.stop("r", 5).has_value());
}

TEST(TasksetAdapter, StopEndsWhenTheGroupIsGone) {
  TasksetFixture f;
  f.start();
  // Running, then the runner ends after SIGTERM, a helper of its group lingers one poll longer.
  f.ex.on_reap(50, {std::nullopt, std::nullopt, 143});
  f.ex.on({"kill", "-0", "--", "-50"}, {ScriptedExecutor::status(0), ScriptedExecutor::status(1)});
  ASSERT_TRUE(f.a.stop("r", 10).has_value());
  EXPECT_EQ(f.slept.size(), 2u);
  for (const auto& c : f.ex.commands())
    EXPECT_NE(c, (Argv{"kill", "-9", "--", "-50"}));
}

TEST(TasksetAdapter, ForwardSignalReachesALiveGroupOnly) {
  TasksetFixture f;
  f.start();
  ASSERT_TRUE(f.a.forward_signal("r", SIGTERM).has_value());
  EXPECT_EQ(f.ex.commands().back(), (Argv{"kill", "-15", "--", "-50"}));
  f.ex.on_reap(50, {3});
  f.ex.on({"kill", "-0", "--", "-50"}, {ScriptedExecutor::status(1)});
  const auto before = f.ex.commands().size();
  ASSERT_TRUE(f.a.forward_signal("r", SIGTERM).has_value());
  EXPECT_EQ(f.ex.commands().size(), before + 1) << "only the group check, no signal";
  EXPECT_EQ(f.a.wait_exit("r"), 3);
}

TEST(MakeBackendAdapter, ApplyDefaultsPerBackend) {
  ScriptedExecutor ex;
  std::vector<uint64_t> slept;
  const auto sleeper = [&](uint64_t ms) { slept.push_back(ms); };
  for (const char* name : {"kube-play", "podman-run", "taskset"}) {
    auto adapter = make_backend_adapter(name, ex, sleeper);
    ASSERT_NE(adapter, nullptr) << name;
    EXPECT_EQ(adapter->backend_id(), name);
  }
  EXPECT_EQ(make_backend_adapter("docker", ex), nullptr);

  // kube-play: 30 polls, 1000 ms apart.
  ex.on({"podman", "pod", "inspect", "--format", "{{.State}}", "p"},
        {ScriptedExecutor::status(0, "Created")});
  EXPECT_FALSE(make_backend_adapter("kube-play", ex, sleeper)->start("p").has_value());
  EXPECT_EQ(slept, std::vector<uint64_t>(30, 1000));
}

}  // namespace
}  // namespace tarnwell::system
