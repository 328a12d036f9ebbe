/*
 * Runs real processes through RealCommandExecutor: run returns the exit status and 1 for a child
 * ended by a signal, run_capture also returns trimmed stdout decoded as UTF-8, run_spawn leaves an
 * unreaped child for the caller, and spawn_group starts a child leading its own process group that
 * try_reap polls and wait_child waits for.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "system/system_backends.hpp"

namespace tarnwell::system {
namespace {

TEST(RealCommandExecutor, RunReturnsExitCodeAndOneForSignals) {
  RealCommandExecutor exec;
  EXPECT_EQ(exec.run({"true"}), 0);
  EXPECT_EQ(exec.run({"sh", "-c", "exit 7"}), 7);
  // The shell kills itself with SIGTERM, so there is no exit code and run reports 1.
  EXPECT_EQ(exec.run({"sh", "-c", "kill -TERM $$"}), 1);
}

TEST(RealCommandExecutor, CaptureDecodesAndTrimsStdout) {
  RealCommandExecutor exec;
  auto r = exec.run_capture({"sh", "-c", "printf '  id-1\\377 \\n\\n'; echo noise >&2; exit 4"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status, 4);
  // Byte 0xFF is not valid UTF-8 and becomes U+FFFD, encoded EF BF BD; surrounding spaces and
  // newlines are trimmed, stderr is not captured, and a nonzero exit still succeeds with status 4.
  EXPECT_EQ(r->stdout_text, "id-1\xef\xbf\xbd");
  // Standard input is the null device, so a reader sees end of input at once.
  auto cat = exec.run_capture({"cat"});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->stdout_text, "");
}

TEST(RealCommandExecutor, StartFailuresNameTheProgram) {
  RealCommandExecutor exec;
  const ExecError want_run{ExecError::Kind::Execution,
                           "failed to execute 'tarnwell-missing-tool': No such file or directory"};
  EXPECT_EQ(exec.run({"tarnwell-missing-tool", "x"}).error(), want_run);
  EXPECT_EQ(exec.run_capture({"tarnwell-missing-tool"}).error(), want_run);
  auto spawn = exec.run_spawn({"tarnwell-missing-tool"});
  ASSERT_FALSE(spawn.has_value());
  // Spawn failures say spawn where run and run_capture say execute.
  EXPECT_EQ(spawn.error().display(),
            "execution error: failed to spawn 'tarnwell-missing-tool': No such file or directory");
}

TEST(RealCommandExecutor, SpawnLeavesChildRunningAndUnreaped) {
  RealCommandExecutor exec;
  auto pid = exec.run_spawn({"sleep", "30"});
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  const auto p = static_cast<pid_t>(*pid);
  int status = 0;
  EXPECT_EQ(::waitpid(p, &status, WNOHANG), 0) << "child should still be running";
  ::kill(p, SIGKILL);
  EXPECT_EQ(::waitpid(p, &status, 0), p) << "the caller reaps the detached child";
}

TEST(RealCommandExecutor, SpawnGroupLeadsItsOwnGroupAndIsReaped) {
  RealCommandExecutor exec;
  auto pid = exec.run_spawn({"true"});  // not ours to reap: run_spawn releases it
  ASSERT_TRUE(pid.has_value());
  auto group = exec.spawn_group({"sleep", "30"});
  ASSERT_TRUE(group.has_value()) << group.error().display();
  const auto g = static_cast<pid_t>(*group);
  EXPECT_EQ(::getpgid(g), g);
  EXPECT_NE(::getpgid(g), ::getpgrp());
  // While the child runs, try_reap gives an empty status rather than waiting.
  EXPECT_EQ(exec.try_reap(*group).value(), std::nullopt);
  ::kill(-g, SIGTERM);
  // The SIGTERM went to the whole group through the negative pid.
  EXPECT_EQ(exec.wait_child(*group), 1) << "a signal reports 1, as run does";
  // Reaped: waiting again is an error rather than a stale status.
  EXPECT_FALSE(exec.try_reap(*group).has_value());

  auto ended = exec.spawn_group({"sh", "-c", "exit 6"});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(exec.wait_child(*ended), 6);
  (void)::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
}

TEST(ExecError, DisplayTexts) {
  EXPECT_EQ((ExecError{ExecError::Kind::Usage, "m"}.display()), "usage error: m");
  EXPECT_EQ((ExecError{ExecError::Kind::Io, "m"}.display()), "I/O error: m");
  EXPECT_EQ((ExecError{ExecError::Kind::Execution, "m"}.display()), "execution error: m");
}

}  // namespace
}  // namespace tarnwell::system
