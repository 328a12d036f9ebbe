#include "shared/process.hpp"
#include "shared/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::shared {
namespace {

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

SpawnRequest captured(std::vector<std::string> argv) {
  SpawnRequest request;
  request.argv = std::move(argv);
  request.stdin_mode = StreamMode::Null;
  request.stdout_mode = StreamMode::Pipe;
  request.stderr_mode = StreamMode::Pipe;
  return request;
}

TEST(RunAndCapture, OutputAndExitStatus) {
  auto echo = run_and_capture(captured({"echo", "hello", "world"}));
  ASSERT_TRUE(echo.has_value()) << echo.error();
  EXPECT_EQ(echo->out, "hello world\n");
  EXPECT_EQ(echo->err, "");
  EXPECT_EQ(echo->status.reported(), 0);

  auto sh = run_and_capture(captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(sh.has_value()) << sh.error();
  EXPECT_EQ(sh->out, "out\n");
  EXPECT_EQ(sh->err, "err\n");
  EXPECT_EQ(sh->status.code, 3);
  EXPECT_EQ(sh->status.signal, 0);
  EXPECT_EQ(sh->status.reported(), 3);
}

TEST(RunAndCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // More than a pipe buffer on each stream, interleaved, so a reader draining one stream at a
  // time would block forever.
  auto r = run_and_capture(captured(
      {"/bin/sh", "-c",
       "for i in 1 2 3 4 5 6 7 8; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; "
       "done"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.size(), 2400000u);
  EXPECT_EQ(r->err.size(), 2400000u);
}

// posix_spawn, and fork + exec (taken for a parent-death signal), must give the child the same.
constexpr int k_spawn_paths[] = {0, SIGKILL};

TEST(SpawnProcess, CwdEnvironmentAndNullInput) {
  for (const int death_signal : k_spawn_paths) {
    SpawnRequest request =
        captured({"sh", "-c", "pwd; echo \"[$FOO]\"; cat; echo \"[${HOME-unset}]\""});
    request.cwd = "/";
    request.env = EnvMap{{"FOO", "bar baz"}};  // no PATH: the program is found on ours
    request.parent_death_signal = death_signal;
    auto r = run_and_capture(request);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "/\n[bar baz]\n[unset]\n") << death_signal;
  }
}

// The spawning process ends right after starting `sleep`: with a parent-death signal the sleep
// ends with it, without one it runs on. The intermediate is a forked copy of this test.
TEST(SpawnProcess, ParentDeathSignalEndsTheChildWithItsParent) {
  for (const int death_signal : k_spawn_paths) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::close(fds[0]);
      auto child = spawn_process(
          SpawnRequest{.argv = {"/bin/sleep", "30"}, .parent_death_signal = death_signal});
      pid_t pid = child ? child->release() : -1;
      (void)!::write(fds[1], &pid, sizeof pid);
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(fds[0]);
    ::waitpid(middle, nullptr, 0);
    ASSERT_GT(sleeper, 0);
    // Gone means no longer running: reparented, it may stay a zombie for a while.
    auto running = [sleeper] {
      const std::string text =
          tarnwell::testing::slurp("/proc/" + std::to_string(sleeper) + "/stat");
      const auto close = text.rfind(')');
      return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
    };
    for (int i = 0; i < 100 && running() && death_signal != 0; ++i)
      ::usleep(10 * 1000);
    EXPECT_EQ(running(), death_signal == 0) << death_signal;
    ::kill(sleeper, SIGKILL);
  }
}

TEST(LiveGroupMembers, ZombiesAndOtherGroupsDoNotCount) {
  tarnwell::testing::TempDir proc;
  const auto stat = [&](const std::string& pid, const std::string& text) {
    std::filesystem::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "stat") << text;
  };
  stat("10", "10 (a) tool) S 1 10 10 0");  // a ')' in the command name
  stat("11", "11 (worker) R 10 10 10 0");
  stat("12", "12 (done) Z 10 10 10 0");
  stat("13", "13 (other) S 1 13 13 0");
  stat("self", "14 (x) S 1 10 10 0");  // not a pid directory
  auto members = live_group_members(10, proc.path().string());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<pid_t>{10, 11}));
}

TEST(SpawnProcess, ChildEnvironmentPathIsUsedForLookup) {
  SpawnRequest request = captured({"echo", "x"});
  request.env = EnvMap{{"PATH", "/nonexistent"}};
  auto r = run_and_capture(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(SpawnProcess, MissingProgramsAndBadDirectoriesAreErrors) {
  const std::size_t before = open_fd_count();
  const std::vector<std::string> missing[] = {{"tarnwell-no-such-program"}, {"/nonexistent/prog"}};
  for (const auto& argv : missing) {
    auto r = run_and_capture(captured(argv));
    ASSERT_FALSE(r.has_value()) << argv[0];
    EXPECT_EQ(r.error(), "No such file or directory") << argv[0];
  }
  for (const int death_signal : k_spawn_paths) {
    SpawnRequest bad_cwd = captured({"true"});
    bad_cwd.cwd = "/nonexistent-dir";
    bad_cwd.parent_death_signal = death_signal;
    auto r = run_and_capture(bad_cwd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
  }
  EXPECT_FALSE(spawn_process(SpawnRequest{}).has_value());
  EXPECT_EQ(open_fd_count(), before) << "a failed spawn leaked a descriptor";
}

TEST(SpawnProcess, SignalEndsChildWithReportedOne) {
  SpawnRequest request;
  request.argv = {"sleep", "30"};
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(status->reported(), 1);
}

TEST(SpawnProcess, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor opened without O_CLOEXEC elsewhere in the program must not be inherited.
  const std::size_t before = open_fd_count();
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  for (const int death_signal : k_spawn_paths) {
    // ls itself holds one descriptor (3) for the directory it reads.
    SpawnRequest request = captured({"ls", "/proc/self/fd"});
    request.parent_death_signal = death_signal;
    auto r = run_and_capture(request);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "0\n1\n2\n3\n") << death_signal;
  }
  ::close(stray);
  EXPECT_EQ(open_fd_count(), before) << "capture left a pipe open";
}

TEST(SpawnProcess, StdinPipeFeedsChild) {
  SpawnRequest request = captured({"cat"});
  request.stdin_mode = StreamMode::Pipe;
  request.stderr_mode = StreamMode::Inherit;
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(::write(child->stdin_pipe().get(), "abc", 3), 3);
  child->stdin_pipe().reset();
  std::string out;
  char buf[16];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(child->wait()->reported(), 0);
}

TEST(ChildProcess, DestructorReapsAndReleaseDoesNot) {
  pid_t reaped = -1;
  {
    SpawnRequest request;
    request.argv = {"true"};
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    ChildProcess moved = std::move(*child);  // ownership moves with the object
    reaped = moved.pid();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(reaped, &status, WNOHANG), -1) << "destructor left a zombie";

  pid_t released = -1;
  {
    SpawnRequest request;
    request.argv = {"true"};
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    released = child->release();
  }
  EXPECT_EQ(::waitpid(released, &status, 0), released) << "released child must stay ours";
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(FindProgram, SearchesPathEntries) {
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(find_program("sh", "/nonexistent"), std::nullopt);
  EXPECT_EQ(find_program("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(find_program("/etc/passwd", "/bin"), "/etc/passwd") << "no permission check";
  EXPECT_EQ(find_program("bin", "/"), std::nullopt) << "directories are not programs";
  EXPECT_EQ(find_program("", "/bin"), std::nullopt);
}

// The one PATH lookup answers as the required-tools check does: a regular file is found whether or
// not it is executable, and starting it then says why it cannot run instead of running another
// copy further down the path.
// The tools check and the start of a program walk PATH alike, but only the check counts a file
// that may not be executed: starting passes over it to the next copy, as execvp does.
TEST(FindProgram, ANonExecutableFileIsFoundButTheExecutableCopyIsStarted) {
  tarnwell::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "a");
  std::filesystem::create_directories(tmp.path() / "b");
  for (const char* dir : {"a", "b"})
    std::ofstream(tmp.path() / dir / "tool") << "#!/bin/sh\nexit 7\n";
  std::filesystem::permissions(tmp.path() / "a/tool", std::filesystem::perms::owner_read);
  std::filesystem::permissions(tmp.path() / "b/tool", std::filesystem::perms::owner_all);
  const std::string path = (tmp.path() / "a").string() + ":" + (tmp.path() / "b").string();
  EXPECT_EQ(find_program("tool", path), (tmp.path() / "a/tool").string());
  EXPECT_EQ(find_executable("tool", path), (tmp.path() / "b/tool").string());
  SpawnRequest request;
  request.argv = {"tool"};
  request.env = EnvMap{{"PATH", path}};
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->code, 7) << "the copy in b ran";

  request.env = EnvMap{{"PATH", (tmp.path() / "a").string()}};
  EXPECT_FALSE(spawn_process(request).has_value()) << "only a file we may not execute";
}

TEST(ProcessTest, SearchPathKeepsEmptyEntriesInOrder) {
  using Dirs = std::vector<std::string_view>;
  EXPECT_EQ(search_path_dirs("/a:/b"), (Dirs{"/a", "/b"}));
  EXPECT_EQ(search_path_dirs(":/b:"), (Dirs{"", "/b", ""}));
  EXPECT_EQ(search_path_dirs(""), (Dirs{""}));
}

}  // namespace
}  // namespace tarnwell::shared
