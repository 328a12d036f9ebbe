/*
 * Checks SignalForwarder, which while it lives catches termination signals sent to this process
 * and passes the first one on to the process group named by forward_to. It also checks the signal
 * state that spawn_process gives a child. The tests signal the test process itself, so the
 * forwarder must exist before each kill. Each child leads its own group, so its pid is also the
 * group id. A second signal escalates to SIGKILL, and ending the forwarder puts the earlier signal
 * actions back.
 */
#include "shared/signal_forward.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shared/host.hpp"
#include "shared/process.hpp"

namespace tarnwell::shared {
namespace {

// new_process_group makes the child lead a new group whose id equals its pid, which is the value
// forward_to takes.
ChildProcess spawn_in_group(std::vector<std::string> argv) {
  auto child = spawn_process(SpawnRequest{.argv = std::move(argv), .new_process_group = true});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(SignalForwarder, FirstSignalIsPassedOnToTheGroupAndWeSurvive) {
  for (const int sig : {SIGTERM, SIGQUIT}) {
    SignalForwarder forwarder;
    ChildProcess child = spawn_in_group({"/bin/sleep", "30"});
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    forwarder.forward_to(child.pid());
    // The forwarder catches the signal, so the test process lives on while the child's group
    // receives it.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, sig);
    EXPECT_EQ(forwarder.first_signal(), sig);
    // Only one signal came, so there is no escalation.
    EXPECT_FALSE(forwarder.escalated());
  }
}

// One forwarder for a whole run: the tool's group, then the report's. A group set after the
// signal came gets it too (the caller should not have started it, but if it did, it stops).
TEST(SignalForwarder, EveryGroupInTurnGetsTheFirstSignal) {
  SignalForwarder forwarder;
  ChildProcess tool = spawn_in_group({"/bin/sleep", "30"});
  forwarder.forward_to(tool.pid());
  ::kill(::getpid(), SIGHUP);
  auto tool_status = tool.wait();
  // stop_forwarding lets go of the tool's group, but the signal already seen stays recorded, so
  // the report's group gets it as soon as forward_to names it.
  forwarder.stop_forwarding();
  ChildProcess report = spawn_in_group({"/bin/sleep", "30"});
  forwarder.forward_to(report.pid());
  auto report_status = report.wait();
  ASSERT_TRUE(tool_status && report_status);
  EXPECT_EQ(tool_status->signal, SIGHUP);
  EXPECT_EQ(report_status->signal, SIGHUP);
  EXPECT_FALSE(forwarder.escalated());
}

TEST(SignalForwarder, SecondSignalKillsAToolThatIgnoresTheFirst) {
  SignalForwarder forwarder;
  // The shell says "ready" once it ignores SIGINT, so the first signal cannot end it.
  auto started = spawn_process(
      SpawnRequest{.argv = {"/bin/sh", "-c", "trap '' INT; echo ready; exec sleep 30"},
                   .stdout_mode = StreamMode::Pipe,
                   .new_process_group = true});
  ASSERT_TRUE(started) << started.error();
  ChildProcess child = std::move(*started);
  forwarder.forward_to(child.pid());
  std::string line;
  char c = 0;
  // Reading up to "ready" makes sure the trap is in place before signalling; otherwise the first
  // SIGINT could end the shell and no escalation would be seen.
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n')
    line.push_back(c);
  ASSERT_EQ(line, "ready");
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGINT);
  auto status = child.wait();
  ASSERT_TRUE(status);
  // The second SIGINT makes the forwarder send SIGKILL, which the trap cannot stop.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(forwarder.first_signal(), SIGINT);
  EXPECT_TRUE(forwarder.escalated());
}

TEST(SignalForwarder, SignalBeforeTheGroupIsKnownIsPassedOnWhenItIs) {
  SignalForwarder forwarder;
  ::kill(::getpid(), SIGHUP);
  // The SIGHUP came while no group was known; it is held and delivered once forward_to names the
  // group.
  ChildProcess child = spawn_in_group({"/bin/sleep", "30"});
  forwarder.forward_to(child.pid());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGHUP);
}

TEST(SignalForwarder, IgnoredSignalStaysIgnoredAndPreviousActionsComeBack) {
  struct sigaction ignore {
  }, before{}, after{};
  ignore.sa_handler = SIG_IGN;
  // SIGHUP is ignored before the forwarder starts; the forwarder leaves it ignored, so the kill
  // below records nothing and first_signal stays 0.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  {
    SignalForwarder forwarder;
    ::kill(::getpid(), SIGHUP);
    EXPECT_EQ(forwarder.first_signal(), 0);
  }
  ::sigaction(SIGTERM, nullptr, &after);
  // Once the forwarder is gone, SIGTERM's action is the default again.
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  ::sigaction(SIGHUP, &before, nullptr);
}

// The child's view of its signals: blocked and ignored masks from /proc (bit n-1 is signal n).
TEST(SpawnProcess, ChildGetsAnEmptyMaskAndDefaultActionsBack) {
  struct sigaction ignore {
  }, old_pipe{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGQUIT, &ignore, &old_quit);  // ignored for us and on purpose for the child too
  // The parent blocks SIGTERM and SIGINT and ignores SIGPIPE. Each child must start with nothing
  // blocked and SIGPIPE back at default, while the ignored SIGQUIT is passed on.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // posix_spawn, and fork + exec (taken for a parent-death signal).
  for (const int death_signal : {0, SIGKILL}) {
    SCOPED_TRACE(death_signal);
    auto captured = run_and_capture(SpawnRequest{.argv = {"/bin/cat", "/proc/self/status"},
                                                 .stdout_mode = StreamMode::Pipe,
                                                 .parent_death_signal = death_signal});
    ASSERT_TRUE(captured) << captured.error();
    // The line's hex mask is parsed after "Name:", and stoull skips the tab before it; a missing
    // line gives all bits set, so the checks below fail.
    auto field = [&](const std::string& name) {
      std::istringstream in(captured->out);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":"))
          return std::stoull(line.substr(name.size() + 1), nullptr, 16);
      }
      return ~0ULL;
    };
    EXPECT_EQ(field("SigBlk"), 0u);
    EXPECT_EQ(field("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
    // Bit SIGQUIT-1 still set shows that the ignore survived exec on both spawn paths.
    EXPECT_NE(field("SigIgn") & (1ULL << (SIGQUIT - 1)), 0u);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace
}  // namespace tarnwell::shared
