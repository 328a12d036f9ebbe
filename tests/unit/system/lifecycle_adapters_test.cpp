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

// Each case pairs an inspect exit status and output with the state state_from_inspect must give.
// The text matches regardless of case and surrounding whitespace. "configured" counts as CREATED,
// and "exited", "stopped" and "dead" count as STOPPED. Any other text, empty included, gives
// UNKNOWN, and a nonzero status gives EMPTY even when the text says running.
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

  // names_from_ps splits on line breaks, trims spaces and carriage returns, and drops blank lines;
  // a nonzero status or empty output yields no names.
  EXPECT_EQ(podman::names_from_ps({0, " qz-a \n\n qz-b\r\n"}), (Argv{"qz-a", "qz-b"}));
  EXPECT_TRUE(podman::names_from_ps({1, "qz-a"}).empty());
  EXPECT_TRUE(podman::names_from_ps({0, ""}).empty());
}

// What the pre-run cleanup runs for each podman backend.
TEST(PodmanAdapters, CleanupCommandLines) {
  // Only the probes below are scripted: `container exists c` and both `rm` commands have no reply
  // set, and the expectations treat them as succeeding with status 0.
  ScriptedExecutor ex;
  ex.on({"podman", "pod", "exists", "p"}, {ScriptedExecutor::status(1)});
  ex.on({"podman", "pod", "inspect", "--format", "{{.State}}", "p"},
        {ScriptedExecutor::status(0, "Running")});
  ex.on({"podman", "inspect", "--format", "{{.State.Status}}", "c"},
        {ScriptedExecutor::status(0, "exited")});
  KubePlayAdapter pods(ex);
  EXPECT_EQ(pods.exists("p"), false);
  EXPECT_EQ(pods.status("p"), RunState::RUNNING);
  EXPECT_TRUE(pods.remove("p").has_value());
  PodmanRunAdapter containers(ex);
  EXPECT_EQ(containers.exists("c"), true);
  EXPECT_EQ(containers.status("c"), RunState::STOPPED);
  EXPECT_TRUE(containers.remove("c").has_value());
  // Status-only checks and removals go through Run, while state reads go through Capture because
  // they need the output. Kube-play uses the `pod` subcommands and `{{.State}}`; podman-run uses
  // `container exists`, plain `inspect` with `{{.State.Status}}`, and `rm -f`.
  EXPECT_EQ(ex.calls(),
            (std::vector<Call>{
                {Op::Run, {"podman", "pod", "exists", "p"}},
                {Op::Capture, {"podman", "pod", "inspect", "--format", "{{.State}}", "p"}},
                {Op::Run, {"podman", "pod", "rm", "-f", "p"}},
                {Op::Run, {"podman", "container", "exists", "c"}},
                {Op::Capture, {"podman", "inspect", "--format", "{{.State.Status}}", "c"}},
                {Op::Run, {"podman", "rm", "-f", "c"}},
            }));
}

TEST(PodmanRunAdapter, NonBlockingStartIsReapedAndSignalledAsAGroup) {
  ScriptedExecutor ex;
  // The reply's third field, 77, is the pid of the spawned group. on_reap scripts successive
  // try-reap results for it: first still running (nullopt), then exit code 4.
  ex.on({"podman", "start", "--attach", "c"}, {ScriptedExecutor::Reply{0, "", 77, {}}});
  ex.on_reap(77, {std::nullopt, 4});
  PodmanRunAdapter a(ex);
  ASSERT_TRUE(a.start_nowait("c").has_value());
  EXPECT_EQ(a.poll_exit("c").value(), std::optional<int32_t>());
  // The signal goes out as `kill -2 -- -77`: the negative pid addresses the whole process group,
  // and `--` keeps it from being read as an option.
  ASSERT_TRUE(a.forward_signal("c", SIGINT).has_value());
  EXPECT_EQ(a.poll_exit("c").value(), std::optional<int32_t>(4));
  // Reaped: later signals go nowhere and the run id is no longer started.
  ASSERT_TRUE(a.forward_signal("c", SIGINT).has_value());
  // The call list below shows that neither the second signal nor this poll reaches the executor.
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
  TasksetAdapter a{ex};
  // The spawn is scripted on whatever build_taskset_argv produces for this command, so the test
  // follows that function rather than restating the argv.
  const TasksetCommand command{"2-3", "tarnwell", "stress-ng", "/c.yaml", {"--", "--foo"}};

  // Creates and starts run id "r" as process 50.
  void start() {
    ex.on(build_taskset_argv(command), {ScriptedExecutor::Reply{0, "", 50, {}}});
    a.create("r", command);
    ASSERT_TRUE(a.start_nowait("r").has_value());
  }
};

TEST(TasksetAdapter, LifecycleOfOneProcess) {
  TasksetFixture f;
  // Until create stores a command, the run id reads as EMPTY and absent, and start_nowait fails
  // with an error naming the id.
  EXPECT_EQ(f.a.status("r"), RunState::EMPTY);
  EXPECT_EQ(f.a.exists("r"), false);
  EXPECT_EQ(f.a.start_nowait("r").error().display(), "backend error: no config stored for 'r'");
  f.start();
  EXPECT_EQ(f.ex.calls().back(), (Call{Op::SpawnGroup, build_taskset_argv(f.command)}));
  EXPECT_EQ(f.a.process_group("r"), std::optional<uint32_t>(50));
  EXPECT_EQ(f.a.status("r"), RunState::RUNNING);

  // Once the runner ended it is reaped: a zombie never reads as running.
  f.ex.on_reap(50, {0});
  f.ex.on({"kill", "-0", "--", "-50"}, {ScriptedExecutor::status(1)});
  EXPECT_EQ(f.a.status("r"), RunState::STOPPED);
  EXPECT_EQ(f.a.poll_exit("r").value(), std::optional<int32_t>(0));
  // remove forgets the run id entirely, so status falls back to EMPTY rather than STOPPED.
  ASSERT_TRUE(f.a.remove("r").has_value());
  EXPECT_EQ(f.a.exists("r"), false);
  EXPECT_EQ(f.a.status("r"), RunState::EMPTY);
}

TEST(TasksetAdapter, ForwardSignalReachesALiveGroupOnly) {
  TasksetFixture f;
  f.start();
  ASSERT_TRUE(f.a.forward_signal("r", SIGTERM).has_value());
  EXPECT_EQ(f.ex.commands().back(), (Argv{"kill", "-15", "--", "-50"}));
  f.ex.on_reap(50, {3});
  f.ex.on({"kill", "-0", "--", "-50"}, {ScriptedExecutor::status(1)});
  // Once `kill -0` fails for the group, forwarding runs only that check, sends nothing and still
  // reports success; wait_exit then returns the scripted exit code 3.
  const auto before = f.ex.commands().size();
  ASSERT_TRUE(f.a.forward_signal("r", SIGTERM).has_value());
  EXPECT_EQ(f.ex.commands().size(), before + 1) << "only the group check, no signal";
  EXPECT_EQ(f.a.wait_exit("r"), 3);
}

TEST(MakeBackendAdapter, OnePerBackend) {
  ScriptedExecutor ex;
  ex.on({"podman", "pod", "exists", "x"}, {ScriptedExecutor::status(1)});
  // Only the two podman adapters reach the executor. The taskset adapter answers from its own
  // stored runs without a command, and podman-run reads the unscripted `container exists` as
  // present.
  EXPECT_EQ(make_backend_adapter(Backend::KubePlay, ex)->exists("x"), false);
  EXPECT_EQ(make_backend_adapter(Backend::PodmanRun, ex)->exists("x"), true);
  EXPECT_EQ(make_backend_adapter(Backend::Taskset, ex)->exists("x"), false);
  EXPECT_EQ(ex.commands(), (std::vector<Argv>{{"podman", "pod", "exists", "x"},
                                              {"podman", "container", "exists", "x"}}));
}

}  // namespace
}  // namespace tarnwell::system
