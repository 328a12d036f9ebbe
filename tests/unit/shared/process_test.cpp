#include "shared/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

SpawnSpec captured(std::vector<std::string> argv) {
  SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::Null;
  spec.stdout_mode = StreamMode::Pipe;
  spec.stderr_mode = StreamMode::Pipe;
  return spec;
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

TEST(SpawnProcess, CwdEnvironmentAndNullInput) {
  SpawnSpec spec = captured({"sh", "-c", "pwd; echo \"[$FOO]\"; cat; echo \"[${HOME-unset}]\""});
  spec.cwd = "/";
  spec.env = EnvMap{{"FOO", "bar baz"}};  // no PATH: the program is found on ours
  auto r = run_and_capture(spec);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "/\n[bar baz]\n[unset]\n");
}

TEST(SpawnProcess, ChildEnvironmentPathIsUsedForLookup) {
  SpawnSpec spec = captured({"echo", "x"});
  spec.env = EnvMap{{"PATH", "/nonexistent"}};
  auto r = run_and_capture(spec);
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
  SpawnSpec bad_cwd = captured({"true"});
  bad_cwd.cwd = "/nonexistent-dir";
  auto r = run_and_capture(bad_cwd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(spawn_process(SpawnSpec{}).has_value());
  EXPECT_EQ(open_fd_count(), before) << "a failed spawn leaked a descriptor";
}

TEST(SpawnProcess, SignalEndsChildWithReportedOne) {
  SpawnSpec spec;
  spec.argv = {"sleep", "30"};
  auto child = spawn_process(spec);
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
  // ls itself holds one descriptor (3) for the directory it reads.
  auto r = run_and_capture(captured({"ls", "/proc/self/fd"}));
  ::close(stray);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
  EXPECT_EQ(open_fd_count(), before) << "capture left a pipe open";
}

TEST(SpawnProcess, StdinPipeFeedsChild) {
  SpawnSpec spec = captured({"cat"});
  spec.stdin_mode = StreamMode::Pipe;
  spec.stderr_mode = StreamMode::Inherit;
  auto child = spawn_process(spec);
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
    SpawnSpec spec;
    spec.argv = {"true"};
    auto child = spawn_process(spec);
    ASSERT_TRUE(child.has_value());
    ChildProcess moved = std::move(*child);  // ownership moves with the object
    reaped = moved.pid();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(reaped, &status, WNOHANG), -1) << "destructor left a zombie";

  pid_t released = -1;
  {
    SpawnSpec spec;
    spec.argv = {"true"};
    auto child = spawn_process(spec);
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
  EXPECT_EQ(find_program("/etc/passwd", "/bin"), std::nullopt) << "not executable";
  EXPECT_EQ(find_program("bin", "/"), std::nullopt) << "directories are not programs";
  EXPECT_EQ(find_program("", "/bin"), std::nullopt);
}

TEST(ProcessTest, SearchPathKeepsEmptyEntriesInOrder) {
  using Dirs = std::vector<std::string_view>;
  EXPECT_EQ(search_path_dirs("/a:/b"), (Dirs{"/a", "/b"}));
  EXPECT_EQ(search_path_dirs(":/b:"), (Dirs{"", "/b", ""}));
  EXPECT_EQ(search_path_dirs(""), (Dirs{""}));
}

}  // namespace
}  // namespace tarnwell::shared
