// Plans a traced run against the real perf and runs the planned command around `sleep 1`.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_impl/perf_data.hpp"
#include "runner_impl/perf_tool.hpp"
#include "runner_impl/plans.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "runner_impl/trace_plan.hpp"
#include "shared/host.hpp"
#include "shared/process.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

// This needs root for perf record -a. It resolves the trace settings against the real perf, builds
// a plan around `sleep 1`, writes and validates the trace metadata, runs the planned argv, then
// checks that perf left a complete file with samples.
TEST(TraceRecord, PlannedPerfPrefixRecordsAroundTool) {
  if (geteuid() != 0)
    GTEST_SKIP() << "perf record -a needs root here";
  tarnwell::testing::TempDir tmp;
  const auto analysis = tmp.path() / "analysis";
  std::filesystem::create_directories(analysis);

  std::vector<std::string> logged;
  const auto log = [&](std::string_view l) { logged.emplace_back(l); };
  // SET_HIST_TRACE=y turns tracing on. resolve_hist_conf_from_inputs yields both the configuration
  // for the plan and the trace_info used by the metadata and the final enforcement.
  const shared::EnvMap env = {{"SET_HIST_TRACE", "y"}, {"TRACE_TIER", "med"}};
  const TraceCollection collection{"sleeper", analysis.string(), std::nullopt};
  RealPerfProbe perf;
  auto traced = resolve_hist_conf_from_inputs(env, {0}, {1}, collection, perf, log);
  ASSERT_TRUE(traced) << traced.error();

  CommandPlan plan = build_command_plan_from_parts("sleeper", "", {"sleep", "1"}, {}, traced->conf,
                                                   {0}, {1}, std::nullopt, analysis.string());
  plan.validation_result = validate_command_plan_from_parts(plan);
  // errors[0] is read only when the assertion fails, which is exactly when the vector has an
  // element.
  ASSERT_TRUE(plan.validation_result.errors.empty()) << plan.validation_result.errors[0].message;
  // The tool's last argument stays last, so any perf prefix sits in front of `sleep 1`.
  EXPECT_EQ(plan.final_argv.back(), "1");
  const std::string data = (analysis / "historical-trace-sleeper.data").string();
  EXPECT_EQ(plan.artifact_paths.at("historical"), data);

  // The metadata is written before the run and must record exactly the argv that is executed.
  ASSERT_TRUE(write_trace_metadata_explicit(analysis.string(), env, traced->trace_info,
                                            plan.final_argv, RealClock{}, RealSystemProbe{}));
  const auto manifest =
      nlohmann::json::parse(tarnwell::testing::slurp(analysis / "trace-metadata.json"));
  EXPECT_TRUE(validate_manifest(manifest));
  EXPECT_EQ(manifest["command"]["full_command_argv"], plan.final_argv);

  shared::SpawnRequest request;
  request.argv = plan.final_argv;
  request.stdin_mode = shared::StreamMode::Null;
  request.stdout_mode = shared::StreamMode::Pipe;
  request.stderr_mode = shared::StreamMode::Pipe;
  // The output is captured through pipes and stdin is null, so the run neither reads nor prints on
  // the test's terminal.
  const auto run = shared::run_and_capture(request);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 0) << run->err;
  // The file must start with perf's PERFILE2 magic before the deeper header and record walk.
  EXPECT_EQ(tarnwell::testing::slurp(data).substr(0, 8), "PERFILE2");
  // The header and record walk read real perf output as perf report does.
  const PerfDataInspection inspected = inspect_perf_data(data);
  EXPECT_FALSE(inspected.problem) << *inspected.problem;
  EXPECT_TRUE(inspected.has_sample);
  // The final enforcement must also accept the artifact that the inspection just passed.
  EXPECT_TRUE(enforce_historical_artifact_explicit(env, log, traced->trace_info));
}

}  // namespace
}  // namespace tarnwell::runner_impl
