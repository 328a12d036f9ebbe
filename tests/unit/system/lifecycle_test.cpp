// Run ids, the pre-run cleanup over a scripted backend, and the termination handler.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_executor.hpp"
#include "system/lifecycle_adapters.hpp"
#include "system/lifecycle_manager.hpp"
#include "system/lifecycle_naming.hpp"
#include "system/lifecycle_terminator.hpp"

namespace tarnwell::system {
namespace {

using testing::ScriptedExecutor;
using Argv = std::vector<std::string>;

// display formats each kind differently. IllegalTransition gives the run id and both states joined
// by an arrow, and collision names the id and state. backend prefixes the ExecError's own display,
// and Io prints only the message. The aggregate's field order is kind, run id, from state, to
// state, message.
TEST(LifecycleTexts, StatesAndErrors) {
  EXPECT_EQ(run_state_text(RunState::EMPTY), "EMPTY");
  EXPECT_EQ(run_state_text(RunState::REMOVED), "REMOVED");
  EXPECT_EQ(run_state_text(RunState::UNKNOWN), "UNKNOWN");
  LifecycleError illegal{LifecycleError::Kind::IllegalTransition, "r", RunState::CREATED,
                         RunState::REMOVED, ""};
  EXPECT_EQ(illegal.display(), "illegal transition for 'r': CREATED \u2192 REMOVED");
  EXPECT_EQ(LifecycleError::collision("qz-x", RunState::RUNNING).display(),
            "collision: 'qz-x' already exists in state RUNNING");
  EXPECT_EQ(LifecycleError::backend(ExecError{ExecError::Kind::Execution, "m"}).display(),
            "backend error: execution error: m");
  EXPECT_EQ((LifecycleError{LifecycleError::Kind::Io, "", {}, {}, "disk"}.display()),
            "I/O error: disk");
}

// An id is "qz-", a lowercase slug of the name (each run of other characters becomes one hyphen),
// the backend and the slot, joined by hyphens, and never longer than 63 characters.
TEST(FormatRunId, ShortAndShortenedNames) {
  struct Case {
    std::string name, backend;
    uint32_t slot;
    std::string want;
  };
  // Length trace: "qz-" (3) plus 48 name characters plus "-kube-play-0" (12) makes exactly 63, so
  // the id stays whole. A 49-character name would make 64, so the slug is cut to 39 and a hyphen
  // plus an 8-character hash bring it back to 63. The two long names differ only in case yet get
  // different hashes, so the hash does not come from the slug alone.
  const std::string a48(48, 'a'), a49(49, 'a');
  const Case cases[] = {
      {"My Sim", "kube-play", 0, "qz-my-sim-kube-play-0"},
      {"my_sim!", "kube-play", 0, "qz-my-sim-kube-play-0"},  // short: punctuation does not matter
      {"x", "taskset", 12, "qz-x-taskset-12"},
      {"Very Long Simulation Name For Testing The Run Identifier Truncation Logic", "kube-play", 0,
       "qz-very-long-simulation-name-for-testing-t-0d92ca26-kube-play-0"},
      {"VERY LONG SIMULATION NAME FOR TESTING THE RUN IDENTIFIER TRUNCATION LOGIC", "kube-play", 0,
       "qz-very-long-simulation-name-for-testing-t-17282fad-kube-play-0"},
      // 63 characters stay as they are; 64 are shortened.
      {a48, "kube-play", 0, "qz-" + a48 + "-kube-play-0"},
      {a49, "kube-play", 0, "qz-" + std::string(39, 'a') + "-8f9bec6a-kube-play-0"},
      // A cut right after a word leaves no hyphen before the hash.
      {std::string(38, 'a') + "-" + std::string(20, 'b'), "kube-play", 0,
       "qz-" + std::string(38, 'a') + "-14270e49-kube-play-0"},
  };
  for (const auto& c : cases) {
    const std::string id = format_run_id(c.name, c.backend, c.slot);
    EXPECT_EQ(id, c.want) << c.name;
    // In the last case the cut keeps 38 a's and the hyphen after them; that trailing hyphen is
    // dropped before one hyphen and the hash are added, giving 3 + 38 + 1 + 8 + 12 = 62
    // characters.
    EXPECT_LE(id.size(), 63u) << c.name;
  }
  EXPECT_EQ(format_run_id(a48, "kube-play", 0).size(), 63u);
  EXPECT_EQ(compute_run_ids("S", "taskset", 3),
            (Argv{"qz-s-taskset-0", "qz-s-taskset-1", "qz-s-taskset-2"}));
  EXPECT_TRUE(compute_run_ids("S", "taskset", 0).empty());
}

// A kube-play backend whose slots are in the given states (EMPTY = absent).
struct CleanupFixture {
  explicit CleanupFixture(std::vector<RunState> states) {
    // The table is indexed by each RunState's underlying value, so its entries must follow the
    // enum's order for each state to be scripted as an inspect text that reads back as that state.
    static const char* texts[] = {"", "created", "running", "exited", "", "paused"};
    for (uint32_t i = 0; i < states.size(); ++i) {
      const std::string id = format_run_id("sim", "kube-play", i);
      const bool present = states[i] != RunState::EMPTY;
      // An absent slot answers exists with status 1; inspect is scripted for every slot, but only
      // present ones should be asked.
      ex.on({"podman", "pod", "exists", id}, {ScriptedExecutor::status(present ? 0 : 1)});
      ex.on({"podman", "pod", "inspect", "--format", "{{.State}}", id},
            {ScriptedExecutor::status(0, texts[static_cast<int>(states[i])])});
    }
    count = static_cast<uint32_t>(states.size());
  }
  std::expected<void, LifecycleError> run(bool force) {
    return pre_run_cleanup(adapter, "sim", "kube-play", count, force,
                           [this](std::string_view t) { err += t; });
  }
  std::vector<std::string> removed() const {
    std::vector<std::string> out;
    for (const auto& c : ex.commands())
      if (c.size() == 5 && c[1] == "pod" && c[2] == "rm")
        out.push_back(c[4]);
    return out;
  }
  ScriptedExecutor ex;
  KubePlayAdapter adapter{ex};
  uint32_t count = 0;
  std::string err;
};

TEST(PreRunCleanup, LeftoversRemovedFreeSlotsSkipped) {
  // CREATED and STOPPED slots count as leftovers that are removed without force, each reported by
  // an INFO block naming the id and state.
  CleanupFixture f({RunState::CREATED, RunState::EMPTY, RunState::STOPPED});
  ASSERT_TRUE(f.run(false).has_value());
  EXPECT_EQ(f.removed(), (Argv{"qz-sim-kube-play-0", "qz-sim-kube-play-2"}));
  EXPECT_EQ(f.err,
            "INFO: Cleaning up previous simulation artifact\n  run_id: qz-sim-kube-play-0\n"
            "  state: CREATED\n  Removing... \ndone.\n"
            "INFO: Cleaning up previous simulation artifact\n  run_id: qz-sim-kube-play-2\n"
            "  state: STOPPED\n  Removing... \ndone.\n");
  // An absent slot is not inspected.
  for (const auto& c : f.ex.commands())
    EXPECT_FALSE(c[2] == "inspect" && c.back() == "qz-sim-kube-play-1");
}

TEST(PreRunCleanup, ActiveSlotCollidesWithoutForce) {
  // An UNKNOWN slot is treated like a RUNNING one. Without force, cleanup stops at it with a
  // collision naming that slot and its state.
  for (RunState active : {RunState::RUNNING, RunState::UNKNOWN}) {
    CleanupFixture f({RunState::STOPPED, active, RunState::STOPPED});
    auto r = f.run(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LifecycleError::collision("qz-sim-kube-play-1", active));
    // Slots before the collision are already cleaned; the ones after are not touched.
    EXPECT_EQ(f.removed(), Argv{"qz-sim-kube-play-0"});
  }
}

TEST(PreRunCleanup, ForceRemovesActiveSlotsWithWarning) {
  // With force, each active slot is still removed, and a WARNING line takes the place of the INFO
  // block.
  CleanupFixture f({RunState::RUNNING, RunState::UNKNOWN});
  ASSERT_TRUE(f.run(true).has_value());
  EXPECT_EQ(f.removed(), (Argv{"qz-sim-kube-play-0", "qz-sim-kube-play-1"}));
  EXPECT_EQ(f.err,
            "WARNING: Forcing removal of RUNNING resource: qz-sim-kube-play-0\n"
            "WARNING: Forcing removal of UNKNOWN resource: qz-sim-kube-play-1\n");
}

TEST(PreRunCleanup, PresentButInspectFailsCountsAsFree) {
  // The pod vanished between `exists` and `inspect`: the failed inspect reads as EMPTY.
  ScriptedExecutor ex;
  // Nothing scripts `pod exists`, so the slot reads as present; only the inspect fails, with
  // status 125.
  ex.on({"podman", "pod", "inspect", "--format", "{{.State}}", "qz-sim-kube-play-0"},
        {ScriptedExecutor::status(125)});
  KubePlayAdapter adapter{ex};
  std::string err;
  ASSERT_TRUE(pre_run_cleanup(adapter, "sim", "kube-play", 1, false, [&](std::string_view t) {
                err += t;
              }).has_value());
  EXPECT_EQ(err, "");
}

TEST(PreRunCleanup, AdapterErrorsAreReturned) {
  ScriptedExecutor ex;
  // The executor failing on the very first exists aborts cleanup with that error wrapped as a
  // backend error, even though force is set.
  ex.on({"podman", "container", "exists", "qz-sim-podman-run-0"},
        {ScriptedExecutor::fails("failed to execute 'podman': No such file or directory")});
  PodmanRunAdapter adapter{ex};
  auto r = pre_run_cleanup(adapter, "sim", "podman-run", 2, true, [](std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "backend error: execution error: failed to execute 'podman': No such file or "
            "directory");
}

TEST(PreRunCleanup, FreshTasksetBackendDoesNothing) {
  ScriptedExecutor ex;
  TasksetAdapter adapter{ex};
  // A taskset adapter with no stored runs answers for all four slots without calling the executor.
  ASSERT_TRUE(
      pre_run_cleanup(adapter, "sim", "taskset", 4, false, [](std::string_view) {}).has_value());
  EXPECT_TRUE(ex.calls().empty());
}

// The registry is process-wide. Registering an id twice keeps one entry, and deregistering an
// unknown id is ignored. The test ends with the registry empty so no entry carries into other
// tests.
TEST(Terminator, RegistryKeepsOneEntryPerRunId) {
  terminator_register("a");
  terminator_register("b");
  terminator_register("a");
  EXPECT_EQ(terminator_run_ids(), (Argv{"a", "b"}));
  terminator_deregister("a");
  terminator_deregister("missing");
  EXPECT_EQ(terminator_run_ids(), Argv{"b"});
  terminator_deregister("b");
  EXPECT_TRUE(terminator_run_ids().empty());
}

// The flag is process-wide and never cleared, so the signal paths run in death-test children.
TEST(TerminatorDeathTest, FirstSignalSetsFlagSecondExitsWith128PlusSignal) {
  // In the child, the first SIGINT only records itself and execution continues. The second exits
  // with 128 + SIGINT, which is 130. Exit codes 3 and 4 mark which earlier step failed.
  EXPECT_EXIT(
      {
        if (!install_terminator())
          std::_Exit(3);
        ::raise(SIGINT);
        if (terminator_first_signal() != SIGINT)
          std::_Exit(4);
        ::raise(SIGINT);
        std::_Exit(5);  // not reached
      },
      ::testing::ExitedWithCode(130), "");
  // Calling the handler directly behaves the same way, and the exit code follows the second
  // signal, SIGTERM, not the first, SIGHUP.
  EXPECT_EXIT(
      {
        terminator_signal_handler(SIGHUP);
        terminator_signal_handler(SIGTERM);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace tarnwell::system
