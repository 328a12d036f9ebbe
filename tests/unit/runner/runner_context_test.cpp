/*
 * Tests make_log_function and make_runner_context. The log function appends each message and a
 * line feed to a file and echoes it to a stream. It keeps echoing when the file cannot be written,
 * and with a RunWrites it records the first lost write. The runner context sets plan_only from
 * PLAN_ONLY and routes config edits through the run log, writing files only when plan-only is off.
 */
#include "runner_impl/runner_context.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using tarnwell::testing::slurp;

TEST(LogFunctionTest, AppendsEachMessageWithOneLineFeedAndPrintsIt) {
  tarnwell::testing::TempDir dir;
  const auto log_file = dir.path() / "run.log";
  { std::ofstream(log_file) << "tool output\n"; }
  std::ostringstream out;
  auto log = make_log_function(log_file.string(), out);

  log("first");
  // An empty message still writes one line feed, to the file and to the stream.
  log("");
  log("third line");

  EXPECT_EQ(slurp(log_file), "tool output\nfirst\n\nthird line\n");
  EXPECT_EQ(out.str(), "first\n\nthird line\n");
}

TEST(LogFunctionTest, CreatesLogFileWithModeAllowedByUmask) {
  tarnwell::testing::TempDir dir;
  const auto log_file = dir.path() / "new.log";
  std::ostringstream out;
  // A fixed umask of 022 keeps the resulting mode from depending on the test process's own umask,
  // and the old mask is restored afterwards.
  const mode_t old_mask = ::umask(022);
  make_log_function(log_file.string(), out)("hello");
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(slurp(log_file), "hello\n");
}

TEST(LogFunctionTest, StillPrintsWhenLogDirectoryDisappeared) {
  tarnwell::testing::TempDir dir;
  const auto run_dir = dir.path() / "run";
  std::filesystem::create_directory(run_dir);
  std::ostringstream out;
  auto log = make_log_function((run_dir / "run.log").string(), out);
  log("before");
  // The whole directory vanishes between calls. The later messages must still be printed, and the
  // log must not re-create the directory.
  std::filesystem::remove_all(run_dir);

  log("after");
  log("and on");

  EXPECT_EQ(out.str(), "before\nafter\nand on\n");
  EXPECT_FALSE(std::filesystem::exists(run_dir));
}

// A lost log line is recorded, so the run can fail, and said once on the terminal (the file is
// what failed); every message is still printed.
TEST(LogFunctionTest, LostLinesAreRecordedAndAnnouncedOnce) {
  const struct {
    const char* name;
    std::string log_file;
    std::string error;
  } cases[] = {{"full disk", "/dev/full", "No space left on device"},
               {"directory gone", "/nonexistent-dir/run.log", "No such file or directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writes = std::make_shared<RunWrites>();
    std::ostringstream out;
    auto log = make_log_function(c.log_file, out, writes);
    log("first");
    log("second");
    // The warning comes once, ahead of the first message, and is not repeated for the second.
    EXPECT_EQ(out.str(), "WARNING: Could not write to the log file " + c.log_file + ": " + c.error +
                             "\nfirst\nsecond\n");
    ASSERT_TRUE(writes->first_loss());
    // first_loss holds the path and the system's error text of the first failed write.
    EXPECT_EQ(*writes->first_loss(), std::make_pair(c.log_file, c.error));
  }
}

TEST(RunnerContextTest, PlanOnlyOnlyForExactlyY) {
  struct Case {
    std::optional<std::string> plan_only;
    bool expected;
  };
  const Case cases[] = {
      {"y", true}, {"Y", false}, {"yes", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    shared::EnvMap env{{"A", "1"}};
    if (c.plan_only) {
      env["PLAN_ONLY"] = *c.plan_only;
    }
    RunnerContext ctx = make_runner_context("/r", "/r/analysis", "/r/configs", "/r/run.log",
                                            "rteval", env, std::cout);
    EXPECT_EQ(ctx.plan_only, c.expected) << "PLAN_ONLY=" << c.plan_only.value_or("<unset>");
    // The environment is kept as given, including PLAN_ONLY itself.
    EXPECT_EQ(ctx.env, env);
  }
}

TEST(RunnerContextTest, ConfigEditsGoThroughRunLogAndRespectPlanOnly) {
  tarnwell::testing::TempDir dir;
  const auto log_file = dir.path() / "run.log";
  const auto conf = dir.path() / "tool.conf";
  std::ofstream(conf) << "a=1\n";
  const std::vector<ConfigOp> ops = {
      nlohmann::json::parse(R"({"match_regex":"^a=","replace_line":"a=2"})")};

  ::testing::internal::CaptureStdout();
  RunnerContext planned = make_runner_context(dir.path().string(), "", "", log_file.string(),
                                              "tool", {{"PLAN_ONLY", "y"}}, std::cout);
  // The plan-only context only logs "Would update ..." and leaves the file unchanged. The later
  // real context then changes a=1 to a=2 and logs "Updated ...".
  planned.apply_config_ops(conf.string(), ops);
  RunnerContext real =
      make_runner_context(dir.path().string(), "", "", log_file.string(), "tool", {}, std::cout);
  real.apply_config_ops(conf.string(), ops);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  const std::string expected_log =
      "Would update " + conf.string() + " (plan-only)\nUpdated " + conf.string() + "\n";
  EXPECT_EQ(slurp(conf), "a=2\n");
  // Both messages go to the same run log in call order, and stdout receives the identical text.
  EXPECT_EQ(slurp(log_file), expected_log);
  EXPECT_EQ(printed, expected_log);
}

}  // namespace
}  // namespace tarnwell::runner_impl
