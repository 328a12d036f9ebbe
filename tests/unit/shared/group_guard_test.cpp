#include "shared/group_guard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/process.hpp"
#include "support/run_command.hpp"

namespace tarnwell::shared {
namespace {

using tarnwell::testing::slurp;

// A process group of two sleeps (a shell and its background child), as a tool and its worker.
ChildProcess start_group() {
  auto child = spawn_process(SpawnRequest{.argv = {"/bin/sh", "-c", "sleep 30 & exec sleep 30"},
                                          .new_process_group = true});
  EXPECT_TRUE(child) << child.error();
  for (int i = 0; i < 200 && live_group_members(child->pid()).size() < 2; ++i)
    ::usleep(10 * 1000);
  EXPECT_EQ(live_group_members(child->pid()).size(), 2u);
  return std::move(*child);
}

bool group_ends_within_a_second(pid_t group) {
  for (int i = 0; i < 100; ++i) {
    if (live_group_members(group).empty())
      return true;
    ::usleep(10 * 1000);
  }
  return false;
}

// The guard's owner is a forked copy of this test that ends without a word, as a SIGKILLed
// tarnwell would; the group it guarded must end with it.
TEST(GroupGuard, OwnerThatEndsUnannouncedTakesTheGroupWithIt) {
  ChildProcess group = start_group();
  const pid_t owner = ::fork();
  if (owner == 0) {
    auto guard = GroupGuard::start(group.pid());
    if (!guard)
      ::_exit(2);
    (void)guard->pid();
    ::kill(::getpid(), SIGKILL);  // no destructor, no dismiss
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the guard could not be started";
  EXPECT_TRUE(group_ends_within_a_second(group.pid()));
  auto ended = group.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

TEST(GroupGuard, DismissedGuardLeavesTheGroupAlone) {
  ChildProcess group = start_group();
  {
    auto guard = GroupGuard::start(group.pid());
    ASSERT_TRUE(guard) << guard.error();
    const pid_t watcher = guard->pid();
    EXPECT_EQ(::getpgid(watcher), watcher) << "the watcher leads a group of its own";
    guard->dismiss();
    // Exiting or exited (init reaps it when it gets to it).
    std::string stat;
    for (int i = 0; i < 100; ++i) {
      stat = slurp("/proc/" + std::to_string(watcher) + "/stat");
      if (stat.empty() || stat.find(") Z ") != std::string::npos)
        break;
      ::usleep(10 * 1000);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
  ::usleep(100 * 1000);
  EXPECT_EQ(live_group_members(group.pid()).size(), 2u);
  ::kill(-group.pid(), SIGKILL);
}

}  // namespace
}  // namespace tarnwell::shared
