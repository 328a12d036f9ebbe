/*
 * Tests the artifact stage against real files in temporary directories. copy_results_explicit
 * gathers trace files, trace metadata and the run log into the analysis directory. stage_from_spec
 * applies each StagingRule in turn: it discovers matching entries in a search directory, selects
 * among them, moves or copies them under the run directory, and then runs the rule's cleanup. An
 * ArtifactBaseline captured before the tool runs restricts both passes to entries that are fresh
 * since the capture. The lower-level discover_entries, select_entries, delete_matching_in_dir and
 * copy_dir_recursive are checked on their own. Every check also compares the log lines collected
 * through a LogRecorder.
 */
#include "runner_impl/artifact_stage.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/standard_runners/rteval_runner.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::slurp;
using testing::TempDir;
using testing::write;

// The sink captures this, so the recorder must outlive every call that may still log through it;
// StagingTest keeps it as a member for that reason.
struct LogRecorder {
  std::vector<std::string> messages;
  shared::MessageSink sink() {
    return [this](std::string_view m) { messages.emplace_back(m); };
  }
};

// lutimes sets both access and modification time and does not follow a symlink. An ASSERT inside a
// helper returns only from the helper, so the calling test continues.
void set_mtime(const fs::path& p, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Runs the test body in `dir` and returns to the previous working directory afterwards.
struct CwdGuard {
  // Changes the working directory of the whole process; old is set before the body runs, so the
  // destructor can always restore it.
  explicit CwdGuard(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old); }
  fs::path old;
};

// Names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  // directory_iterator yields names in no fixed order, so they are sorted before tests compare
  // them with ElementsAre.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Results copy pass

struct SwitchCase {
  const char* name;
  shared::EnvMap env;
  std::vector<std::string> expected_messages;  // "{log}" stands for the copied log's target
  // True when the log must end up in analysis/logs and the completion callback must run; the two
  // always match in these cases.
  bool copies;
};

// Only the exact value "y" enables copying. When COPY_RESULTS is present it overrides COPY_RESULT
// and adds a deprecation warning. A disabled switch is checked before PLAN_ONLY, so plan-only mode
// reports nothing in that case.
TEST(CopyResults, SwitchesDecideWhetherToCopy) {
  const std::string deprecated = "WARNING: COPY_RESULTS is deprecated; use COPY_RESULT instead.";
  const std::string skipped = "Skipping results copying (disabled by configuration)";
  const std::string plan = "Would copy results (plan-only)";
  const SwitchCase cases[] = {
      {"both unset", {}, {"Copied artifact to: {log}"}, true},
      {"COPY_RESULT=y", {{"COPY_RESULT", "y"}}, {"Copied artifact to: {log}"}, true},
      {"deprecated name wins",
       {{"COPY_RESULT", "y"}, {"COPY_RESULTS", "n"}},
       {deprecated, skipped},
       false},
      {"deprecated name alone",
       {{"COPY_RESULT", "n"}, {"COPY_RESULTS", "y"}},
       {deprecated, "Copied artifact to: {log}"},
       true},
      {"yes is not y", {{"COPY_RESULT", "yes"}}, {skipped}, false},
      {"Y is not y", {{"COPY_RESULT", "Y"}}, {skipped}, false},
      {"1 is not y", {{"COPY_RESULT", "1"}}, {skipped}, false},
      {"disabled beats plan-only", {{"COPY_RESULT", "n"}, {"PLAN_ONLY", "y"}}, {skipped}, false},
      {"plan-only", {{"PLAN_ONLY", "y"}}, {plan}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string analysis = (tmp.path() / "analysis").string();
    const std::string log_file = (tmp.path() / "rteval-runner.log").string();
    fs::create_directories(analysis);
    write(log_file, "log\n");
    LogRecorder log;
    bool done = false;
    // With enabled set to false no trace artifact is added, so only the log is considered; the
    // last callback is expected to run only when the copy happened.
    copy_results_explicit(c.env, log.sink(), analysis, log_file, {{"enabled", false}},
                          [&] { done = true; });
    std::vector<std::string> expected = c.expected_messages;
    for (auto& m : expected) {
      // The analysis path comes from the TempDir, so the placeholder is filled in here for each
      // case.
      if (m == "Copied artifact to: {log}")
        m = "Copied artifact to: " + analysis + "/logs/rteval-runner.log";
    }
    EXPECT_EQ(log.messages, expected);
    EXPECT_EQ(fs::exists(analysis + "/logs/rteval-runner.log"), c.copies);
    EXPECT_EQ(done, c.copies);
  }
}

// A trace file outside the analysis directory is copied to its top level. Files already there
// named hint-trace-*.dat and trace-metadata.json are only reported, while other .dat names are
// ignored. The log goes to logs/. The messages come in exactly that order.
TEST(CopyResults, GathersTraceFilesManifestAndLog) {
  TempDir tmp;
  const std::string analysis = (tmp.path() / "analysis").string();
  const std::string trace = (tmp.path() / "elsewhere/historical-trace-rteval.data").string();
  write(trace, "perf data");
  write(analysis + "/hint-trace-rteval-timerlat.dat", "hint");
  write(analysis + "/trace-metadata.json", "{}\n");
  write(analysis + "/not-a-hint-trace.dat", "other");
  const std::string log_file = (tmp.path() / "rteval-runner.log").string();
  write(log_file, "the log\n");
  LogRecorder log;
  copy_results_explicit({}, log.sink(), analysis, log_file,
                        {{"enabled", true}, {"artifact_path", trace}});
  EXPECT_THAT(
      log.messages,
      ElementsAre("Copied artifact to: " + analysis + "/historical-trace-rteval.data",
                  "Artifact already present: " + analysis + "/hint-trace-rteval-timerlat.dat",
                  "Artifact already present: " + analysis + "/trace-metadata.json",
                  "Copied artifact to: " + analysis + "/logs/rteval-runner.log"));
  EXPECT_EQ(slurp(analysis + "/historical-trace-rteval.data"), "perf data");
  EXPECT_EQ(slurp(analysis + "/logs/rteval-runner.log"), "the log\n");
}

// The copy must be a file of its own with all the bytes (the log gets more lines after it is
// copied), whichever way the kernel copies: within one file system, or from tmpfs, where the
// bytes are read and written.
TEST(CopyResults, CopyIsAFileOfItsOwnWithAllTheBytesAndTheMode) {
  std::string content;
  // Lines are appended until the content reaches at least 3 MiB (3 × 1024 × 1024 bytes).
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i)
    content += "line " + std::to_string(i) + "\n";
  TempDir tmp;
  const std::string analysis = (tmp.path() / "analysis").string();
  // /dev/shm gives a tmpfs source when it exists; otherwise both passes use ordinary directories.
  TempDir shm_dir(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  for (const fs::path& dir : {tmp.path(), shm_dir.path()}) {
    SCOPED_TRACE(dir.string());
    const std::string source = (dir / "historical-trace-rteval.data").string();
    write(source, content);
    ::chmod(source.c_str(), 0640);
    const std::string target = analysis + "/historical-trace-rteval.data";
    // Because the target starts twice as long, the later equality check shows it is rebuilt rather
    // than partly overwritten.
    write(target, content + content);  // an older, longer copy is replaced whole
    LogRecorder log;
    copy_results_explicit({}, log.sink(), analysis, "",
                          {{"enabled", true}, {"artifact_path", source}});
    EXPECT_THAT(log.messages, ElementsAre("Copied artifact to: " + target));
    // Appending to the source after the copy must leave the target unchanged, which shows the
    // target shares no data with the source.
    std::ofstream(source, std::ios::app) << "written after the copy\n";
    EXPECT_TRUE(slurp(target) == content) << "the copy differs from the source as it was";
    // Mode 0640 on the source must reappear on the target as owner read and write plus group read.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

// A trace entry counts only when enabled is a real boolean true and artifact_path is a string; a
// missing file or log is reported and skipped without an error. With an empty analysis path
// nothing is collected and nothing is logged, not even the missing log.
TEST(CopyResults, MissingArtifactsAndOddTraceSettings) {
  TempDir tmp;
  const std::string analysis = (tmp.path() / "analysis").string();
  fs::create_directories(analysis);
  const std::string missing = (tmp.path() / "historical-trace-rteval.data").string();
  const std::string missing_log = (tmp.path() / "gone.log").string();
  const struct {
    const char* name;
    TraceInfoMap settings;
    std::vector<std::string> expected;
  } cases[] = {
      {"enabled with a missing file",
       {{"enabled", true}, {"artifact_path", missing}},
       {"Artifact not found, skipping: " + missing,
        "Artifact not found, skipping: " + missing_log}},
      {"enabled as a string adds nothing",
       {{"enabled", "true"}, {"artifact_path", missing}},
       {"Artifact not found, skipping: " + missing_log}},
      {"path not a string adds nothing",
       {{"enabled", true}, {"artifact_path", nullptr}},
       {"Artifact not found, skipping: " + missing_log}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    copy_results_explicit({}, log.sink(), analysis, missing_log, c.settings);
    EXPECT_EQ(log.messages, c.expected);
  }
  LogRecorder quiet;
  copy_results_explicit({}, quiet.sink(), "", missing_log,
                        {{"enabled", true}, {"artifact_path", missing}});
  EXPECT_THAT(quiet.messages, IsEmpty()) << "no analysis directory: nothing is collected";
}

// ---------------------------------------------------------------------------------------------
// Staging pass

class StagingTest : public ::testing::Test {
 protected:
  // The run directory and the search directory are siblings under the fixture's TempDir, so
  // staging always crosses from one to the other.
  void SetUp() override {
    run_dir = (tmp.path() / "run-1").string();
    search_dir = (tmp.path() / "work").string();
    fs::create_directories(run_dir);
    fs::create_directories(search_dir);
  }

  // The analysis directory sits inside the run directory; plan_only selects report-only staging.
  RunnerContext context(bool plan_only = false) {
    RunnerContext ctx;
    ctx.run_dir = run_dir;
    ctx.analysis_dir = run_dir + "/analysis";
    ctx.log = log.sink();
    ctx.plan_only = plan_only;
    return ctx;
  }

  // The name "tool" and data_dir_name "data" fill the destination placeholders, so
  // "{data_dir_name}_{tool_name}" becomes "data_tool".
  static RunnerDefinition definition_with(std::vector<StagingRule> rules) {
    RunnerDefinition def;
    def.name = "tool";
    def.data_dir_name = "data";
    def.artifact_staging = ArtifactStagingSpec{std::move(rules)};
    return def;
  }

  // Defaults to directories and Latest selection. Tests give relative destinations, which end up
  // under the run directory.
  StagingRule rule(std::string pattern, std::string destination) const {
    StagingRule r;
    r.search_dir = search_dir;
    r.pattern = std::move(pattern);
    r.destination = std::move(destination);
    r.entry_kind = StagingEntryKind::Dirs;
    r.select = StagingSelect::Latest;
    return r;
  }

  TempDir tmp;
  std::string run_dir, search_dir;
  LogRecorder log;
};

// The stand-in rteval really runs (one second of stress-ng and cyclictest) in a working
// directory that also holds an older result; the built-in rule moves the newest result into the
// run directory and deletes only that result's archive.
TEST_F(StagingTest, StandInResultIsStagedAndItsArchiveCleanedUp) {
  // Holding the guard in an optional lets the test restore the working directory right after
  // staging, before the checks on the file system run.
  std::optional<CwdGuard> in_work_dir(std::in_place, search_dir);
  fs::create_directories("rteval-20200101-1/logs");
  write("rteval-20200101-1.tar.bz2", "old archive");
  // A fixed old modification time keeps the earlier result from being taken as the newest one.
  set_mtime("rteval-20200101-1", 1577836800);
  const std::string standin = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/bin/rteval";
  auto ran = testing::run_command({standin, "--duration", "1", "--loads-cpulist", "0",
                                   "--measurement-cpulist", "0", "--timerlat-stoptrace=1000000"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> produced;
  // The fixture tool writes into the current directory, so the listing of "." shows what it made.
  // Sorting puts the result directory before its .tar.bz2 archive.
  for (const auto& name : listing(".")) {
    if (name.starts_with("rteval-") && name != "rteval-20200101-1" &&
        name != "rteval-20200101-1.tar.bz2") {
      produced.push_back(name);
    }
  }
  ASSERT_EQ(produced.size(), 2u) << "a result directory and its archive";
  const std::string result = produced[0];
  ASSERT_EQ(produced[1], result + ".tar.bz2");

  // The built-in rteval rule searches relative to the working directory, as the "./" prefix in the
  // expected sources shows.
  auto outcome = stage_from_spec(context(), standard_runners::rteval::definition());
  in_work_dir.reset();

  const std::string destination = run_dir + "/rteval_run_results";
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.errors, IsEmpty());
  EXPECT_THAT(outcome.staged[0].sources, ElementsAre("./" + result));
  EXPECT_EQ(outcome.staged[0].destination, destination);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_EQ(outcome.staged[0].rule_index, 0u);
  EXPECT_THAT(log.messages, ElementsAre("Staging '" + result + "' -> " + destination,
                                        "Cleanup: removed ./" + result + ".tar.bz2"));
  EXPECT_TRUE(fs::is_regular_file(destination + "/summary.xml"));
  EXPECT_TRUE(fs::is_regular_file(destination + "/logs/cyclictest.log"));
  // The older result and its archive survive both the move and the archive cleanup.
  EXPECT_THAT(listing(search_dir), ElementsAre("rteval-20200101-1", "rteval-20200101-1.tar.bz2"));
}

// What a working directory shared over time looks like: results of earlier runs stay where they
// are, and only what appeared while this run's tool ran is taken.
TEST_F(StagingTest, WithABaselineOnlyEntriesTheToolMadeAreStagedOrCleanedUp) {
  const std::string old_dir = search_dir + "/rteval-20200101-1";
  fs::create_directories(old_dir);
  write(old_dir + ".tar.bz2", "old archive");
  // Newer than anything the run makes: without a baseline it would be the Latest one.
  write(search_dir + "/rteval-20200101-2.tar.bz2", "touched later");
  set_mtime(search_dir + "/rteval-20200101-2.tar.bz2", 4000000000);
  fs::create_directories(search_dir + "/rteval-20200101-2");
  set_mtime(search_dir + "/rteval-20200101-2", 4000000000);
  // The capture records the search directory before the simulated tool run, so entries made after
  // it count as fresh.
  const ArtifactBaseline baseline = ArtifactBaseline::capture({search_dir});

  fs::create_directories(search_dir + "/rteval-20200101-3/logs");
  write(search_dir + "/rteval-20200101-3.tar.bz2", "this run's archive");

  // The SelectedInSearchDir pattern is expanded with the chosen entry's name; the InSearchDir
  // pattern sweeps the whole search directory. Both spare stale entries, which is why only this
  // run's archive disappears.
  StagingRule r = rule("^rteval-\\d{8}-\\d+$", "results");
  r.cleanup = {
      {StagingCleanupKind::SelectedInSearchDir, "^{selected_name}.*\\.(tar\\.gz|tar\\.bz2)$"},
      {StagingCleanupKind::InSearchDir, "\\.tar\\.bz2$"}};
  auto outcome = stage_from_spec(context(), definition_with({r}), &baseline);

  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].sources, ElementsAre(search_dir + "/rteval-20200101-3"));
  EXPECT_TRUE(fs::is_directory(run_dir + "/results/logs"));
  EXPECT_THAT(listing(search_dir), ElementsAre("rteval-20200101-1", "rteval-20200101-1.tar.bz2",
                                               "rteval-20200101-2", "rteval-20200101-2.tar.bz2"));
  // Each entry that matches a rule but predates the baseline is logged with stale_artifact_warning
  // instead of being staged or removed.
  EXPECT_THAT(log.messages,
              ::testing::Contains(stale_artifact_warning(search_dir + "/rteval-20200101-2")));
  EXPECT_THAT(log.messages, ::testing::Contains(stale_artifact_warning(old_dir + ".tar.bz2")));
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
}

TEST_F(StagingTest, WithABaselineAndOnlyStaleEntriesNothingIsStaged) {
  fs::create_directories(search_dir + "/res-1");
  const ArtifactBaseline baseline = ArtifactBaseline::capture({search_dir});
  // The only match is stale, so the rule reports no matches after the warning and leaves res-1 in
  // place.
  auto outcome = stage_from_spec(context(), definition_with({rule("^res-", "out")}), &baseline);
  EXPECT_THAT(outcome.staged, IsEmpty());
  EXPECT_THAT(log.messages,
              ElementsAre(stale_artifact_warning(search_dir + "/res-1"),
                          "Staging rule 0: no matches for '^res-' in '" + search_dir + "'"));
  EXPECT_TRUE(fs::is_directory(search_dir + "/res-1"));
}

TEST_F(StagingTest, TwoFreshResultsForLatestTakeTheFirstCreated) {
  // Another run in the same working directory made res-2 after this run's tool made res-1.
  const ArtifactBaseline baseline = ArtifactBaseline::capture({search_dir});
  fs::create_directories(search_dir + "/res-1");
  const auto res1_born = birth_time_ns(search_dir + "/res-1");
  // birth_time_ns gives no value where the file system records no creation time, and the test
  // cannot run there.
  if (!res1_born)
    GTEST_SKIP() << "this file system records no creation times";
  // res-2 is made again until the file system's clock shows it born after res-1 (its clock
  // advances in ticks, so the two can share one).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop gives up after five seconds, so a file system with a frozen clock fails the test
  // instead of hanging it.
  for (;;) {
    fs::create_directories(search_dir + "/res-2");
    if (birth_time_ns(search_dir + "/res-2") > res1_born)
      break;
    fs::remove(search_dir + "/res-2");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "creation times never advanced";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  write(search_dir + "/res-1/late", "res-1 written last");

  // Latest takes res-1, the first created, even though both entries are fresh. It logs a warning
  // that res-2 appeared and leaves res-2 where it is.
  auto outcome = stage_from_spec(context(), definition_with({rule("^res-", "out")}), &baseline);
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].sources, ElementsAre(search_dir + "/res-1"));
  EXPECT_TRUE(fs::is_directory(search_dir + "/res-2")) << "the other run's result stays";
  EXPECT_THAT(log.messages, ::testing::Contains(::testing::HasSubstr(
                                "WARNING: Staging rule 0: " + search_dir + "/res-2 appeared")));
}

TEST(ArtifactBaseline, FreshMeansCreatedReplacedOrChangedSinceTheCapture) {
  TempDir tmp;
  const fs::path d = tmp.path();
  write(d / "kept", "same");
  write(d / "rewritten", "old");
  write(d / "replaced", "old");
  write(d / "grown", "old");
  // Old times let the later rewrite show up as a change of modification time.
  set_mtime(d / "rewritten", 1000000000);
  set_mtime(d / "grown", 1000000000);
  const ArtifactBaseline baseline = ArtifactBaseline::capture({d.string()});

  write(d / "created", "new");
  write(d / "rewritten", "new");
  fs::remove(d / "replaced");
  write(d / "replaced", "old");
  write(d / "grown", "older");
  // Restoring the old time leaves size as the only difference: "older" is one byte longer than
  // "old".
  set_mtime(d / "grown", 1000000000);  // same time, but the size tells

  // Unchanged files are stale. Created, rewritten, replaced or resized files are fresh. A path
  // that does not exist is never fresh, and a file in a directory that was not captured always is.
  EXPECT_FALSE(baseline.is_fresh((d / "kept").string()));
  for (const char* name : {"created", "rewritten", "replaced", "grown"})
    EXPECT_TRUE(baseline.is_fresh((d / name).string())) << name;
  EXPECT_FALSE(baseline.is_fresh((d / "absent").string()));
  // Nothing is known against a directory that was not captured.
  fs::create_directories(d / "sub");
  write(d / "sub" / "x", "x");
  EXPECT_TRUE(baseline.is_fresh((d / "sub" / "x").string()));
}

TEST(CopyResults, WithABaselineStaleTraceFilesAreLeftOut) {
  TempDir tmp;
  const std::string analysis = (tmp.path() / "analysis").string();
  write(analysis + "/hint-trace-old.dat", "earlier run");
  write(analysis + "/trace-metadata.json", "{}");
  const std::string log_file = (tmp.path() / "run.log").string();
  write(log_file, "log");
  const ArtifactBaseline baseline = ArtifactBaseline::capture({analysis});
  write(analysis + "/hint-trace-new.dat", "this run");

  LogRecorder log;
  // The empty braces are the trace settings and the completion callback; the baseline is the last
  // argument.
  copy_results_explicit({}, log.sink(), analysis, log_file, {}, {}, &baseline);
  // Files already in the analysis directory at capture time get the stale warning instead of
  // "already present"; the order of these messages is not fixed, so it is not checked.
  EXPECT_THAT(log.messages, ::testing::UnorderedElementsAre(
                                stale_artifact_warning(analysis + "/hint-trace-old.dat"),
                                "Artifact already present: " + analysis + "/hint-trace-new.dat",
                                stale_artifact_warning(analysis + "/trace-metadata.json"),
                                "Copied artifact to: " + analysis + "/logs/run.log"));
}

// Plan-only mode reports how many entries it would stage and names each one. It moves nothing,
// creates no destination and runs no cleanup.
TEST_F(StagingTest, PlanOnlyReportsAndTouchesNothing) {
  fs::create_directories(search_dir + "/res-1");
  fs::create_directories(search_dir + "/res-2");
  write(search_dir + "/res-1.tar.gz", "a");
  StagingRule r = rule("^res-\\d$", "{data_dir_name}_{tool_name}");
  r.select = StagingSelect::AllByName;
  r.cleanup = {{StagingCleanupKind::InSearchDir, "tar"}};
  auto outcome = stage_from_spec(context(true), definition_with({r}));
  const std::string destination = run_dir + "/data_tool";
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].sources, ElementsAre(search_dir + "/res-1", search_dir + "/res-2"));
  EXPECT_EQ(outcome.staged[0].destination, destination);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_THAT(log.messages, ElementsAre("Would stage 2 entries to " + destination + " (plan-only)",
                                        "  - res-1", "  - res-2"));
  EXPECT_THAT(listing(search_dir), ElementsAre("res-1", "res-1.tar.gz", "res-2"));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(StagingTest, RuleLevelFailuresAndEmptyMatches) {
  // The expected text is taken from Regex itself, so the test does not depend on the wording of
  // the regex library.
  const std::string bad_regex_error = shared::Regex::compile("(").error();
  StagingRule missing_dir = rule(".*", "x");
  missing_dir.search_dir = (tmp.path() / "nope").string();
  // Rules are numbered from 0 in definition order, and a failing rule does not stop later ones.
  // Regex and discovery failures go into outcome.errors and the log; an empty match is only
  // logged.
  auto outcome = stage_from_spec(
      context(), definition_with({rule("(", "x"), missing_dir, rule("^nothing$", "x")}));
  EXPECT_THAT(outcome.staged, IsEmpty());
  EXPECT_THAT(outcome.errors,
              ElementsAre("Staging rule 0: invalid regex '(': " + bad_regex_error,
                          "Staging rule 1: discovery failed in '" + missing_dir.search_dir +
                              "': No such file or directory"));
  EXPECT_THAT(log.messages,
              ElementsAre(outcome.errors[0], outcome.errors[1],
                          "Staging rule 2: no matches for '^nothing$' in '" + search_dir + "'"));
  // A definition with no staging spec yields an empty outcome with no errors.
  RunnerDefinition without_rules;
  auto empty = stage_from_spec(context(), without_rules);
  EXPECT_THAT(empty.staged, IsEmpty());
  EXPECT_THAT(empty.errors, IsEmpty());
}

// The existing destination is removed first, so its old file is gone; the source is moved, not
// copied.
TEST_F(StagingTest, MoveReplacesAnExistingDestination) {
  write(search_dir + "/res-1/new.txt", "new");
  write(run_dir + "/out/old.txt", "old");
  auto outcome = stage_from_spec(context(), definition_with({rule("^res-", "out")}));
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_THAT(log.messages, ElementsAre("Staging 'res-1' -> " + run_dir + "/out",
                                        "Destination " + run_dir +
                                            "/out already exists, removing before staging"));
  EXPECT_THAT(listing(run_dir + "/out"), ElementsAre("new.txt"));
  EXPECT_FALSE(fs::exists(search_dir + "/res-1"));
}

// A move into a missing parent fails, because a move does not create parents the way copy mode
// does. The cleanup rules still run: the archive is removed, and the cleanup's invalid regex is
// added to the entry's own errors.
TEST_F(StagingTest, CleanupRunsEvenWhenStagingFailed) {
  fs::create_directories(search_dir + "/res-1");
  write(search_dir + "/res-1.tar.gz", "a");
  StagingRule r = rule("^res-\\d$", "missing/parent/dest");
  r.cleanup = {{StagingCleanupKind::InSearchDir, "\\.tar\\.gz$"},
               {StagingCleanupKind::InSearchDir, "("}};
  auto outcome = stage_from_spec(context(), definition_with({r}));
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].errors,
              ElementsAre("Staging rule 0: failed to stage 'res-1': No such file or directory",
                          "Cleanup: invalid regex '(': " + shared::Regex::compile("(").error()));
  EXPECT_THAT(listing(search_dir), ElementsAre("res-1"));
  EXPECT_TRUE(std::find(log.messages.begin(), log.messages.end(),
                        "Cleanup: removed " + search_dir + "/res-1.tar.gz") != log.messages.end());
}

// A result that could not be staged stays where it is, and so does what a SelectedInSearchDir rule
// ties to it (rteval's archive, then the only other copy of the results); a sweep of the search
// directory spares it too.
TEST_F(StagingTest, CleanupKeepsWhatBelongsToAnEntryWhoseStagingFailed) {
  fs::create_directories(search_dir + "/res-1");
  write(search_dir + "/res-1.tar.bz2", "archive");
  write(search_dir + "/other.tmp", "swept");
  StagingRule r = rule("^res-\\d$", "missing/parent/dest");
  r.cleanup = {{StagingCleanupKind::SelectedInSearchDir, "^{selected_name}.*\\.tar\\.bz2$"},
               {StagingCleanupKind::InSearchDir, "^res-1$|\\.tmp$"}};
  auto outcome = stage_from_spec(context(), definition_with({r}));
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].errors,
              ElementsAre("Staging rule 0: failed to stage 'res-1': No such file or directory"));
  EXPECT_THAT(listing(search_dir), ElementsAre("res-1", "res-1.tar.bz2"));
  EXPECT_THAT(log.messages,
              ElementsAre("Staging 'res-1' -> " + run_dir + "/missing/parent/dest",
                          "Staging rule 0: failed to stage 'res-1': No such file or directory",
                          "Cleanup: keeping what belongs to 'res-1' in '" + search_dir +
                              "': its staging failed",
                          "Cleanup: keeping " + search_dir + "/res-1: its staging failed",
                          "Cleanup: removed " + search_dir + "/other.tmp"));
}

// The selected name is escaped before it goes into the cleanup pattern: its dot matches only a
// literal dot.
TEST_F(StagingTest, SelectedNameIsTakenLiterallyInCleanupPatterns) {
  fs::create_directories(search_dir + "/res.1");
  // res.1.tar.gz and res.1-x.tar.bz2 match the escaped name, resX1.tar.gz does not, and res.1.zip
  // fails the extension part of the pattern.
  for (const char* name : {"res.1.tar.gz", "res.1-x.tar.bz2", "resX1.tar.gz", "res.1.zip"}) {
    write(search_dir + "/" + name, "a");
  }
  StagingRule r = rule("^res", "staged");
  r.cleanup = {
      {StagingCleanupKind::SelectedInSearchDir, "^{selected_name}.*\\.(tar\\.gz|tar\\.bz2)$"},
      {StagingCleanupKind::InDestination, "^drop"}};
  write(search_dir + "/res.1/drop-me", "x");
  write(search_dir + "/res.1/keep-me", "x");
  auto outcome = stage_from_spec(context(), definition_with({r}));
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_THAT(listing(search_dir), ElementsAre("res.1.zip", "resX1.tar.gz"));
  EXPECT_THAT(listing(run_dir + "/staged"), ElementsAre("keep-me"));
}

// Copy mode creates missing parent directories for both a single file and a tree, replaces an
// existing destination tree, and leaves the sources in place.
TEST_F(StagingTest, CopyModeKeepsSourcesAndCreatesParents) {
  write(search_dir + "/report.txt", "file");
  write(search_dir + "/tree/inner.txt", "tree");
  write(run_dir + "/copied-tree/stale.txt", "stale");
  StagingRule file_rule = rule("^report", "deep/er/report.txt");
  file_rule.copy = true;
  file_rule.entry_kind = StagingEntryKind::Files;
  StagingRule tree_rule = rule("^tree$", "copied-tree");
  tree_rule.copy = true;
  auto outcome = stage_from_spec(context(), definition_with({file_rule, tree_rule}));
  ASSERT_EQ(outcome.staged.size(), 2u);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_THAT(outcome.staged[1].errors, IsEmpty());
  EXPECT_EQ(slurp(run_dir + "/deep/er/report.txt"), "file");
  EXPECT_THAT(listing(run_dir + "/copied-tree"), ElementsAre("inner.txt"));
  EXPECT_TRUE(fs::exists(search_dir + "/report.txt"));
  EXPECT_TRUE(fs::exists(search_dir + "/tree/inner.txt"));
}

// /dev/shm is a tmpfs; a rename from there to the test's temporary directory crosses devices.
TEST_F(StagingTest, CrossDeviceMoveFallsBackToCopyAndRemove) {
  struct stat shm {
  }, here{};
  // The test runs only when /dev/shm is on a different device from the temporary directory,
  // compared through st_dev.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const TempDir shm_tmp("/dev/shm");
  const std::string shm_dir = shm_tmp.path().string();
  write(shm_dir + "/res-1/data/result.txt", "moved");
  // A relative symlink inside the tree must arrive as a link with the same target text, not as a
  // copy of the file it points to.
  fs::create_symlink("data/result.txt", shm_dir + "/res-1/link");
  StagingRule r = rule("^res-1$", "moved");
  r.search_dir = shm_dir;
  auto outcome = stage_from_spec(context(), definition_with({r}));
  const std::string destination = run_dir + "/moved";
  // The source is checked before the asserts below, so its state reflects staging alone.
  const bool source_gone = !fs::exists(shm_dir + "/res-1");
  ASSERT_EQ(outcome.staged.size(), 1u);
  EXPECT_THAT(outcome.staged[0].errors, IsEmpty());
  EXPECT_THAT(log.messages, ElementsAre("Staging 'res-1' -> " + destination,
                                        "Cross-device move detected; copying " + shm_dir +
                                            "/res-1 -> " + destination));
  EXPECT_EQ(slurp(destination + "/data/result.txt"), "moved");
  EXPECT_EQ(fs::read_symlink(destination + "/link"), "data/result.txt");
  EXPECT_TRUE(source_gone);
}

// ---------------------------------------------------------------------------------------------
// Discovery and selection

TEST(Discovery, EntryKindFiltersWithoutFollowingLinks) {
  // m-link points to a directory, yet Dirs leaves it out and only Any includes it, which shows
  // entry kinds are judged without following links. Every discovered entry carries a modification
  // time.
  TempDir tmp;
  const fs::path dir = tmp.path();
  write(dir / "m-file", "x");
  fs::create_directories(dir / "m-dir");
  fs::create_symlink(dir / "m-dir", dir / "m-link");
  write(dir / "other", "x");
  const struct {
    StagingEntryKind kind;
    std::vector<std::string> expected;
  } cases[] = {{StagingEntryKind::Files, {"m-file"}},
               {StagingEntryKind::Dirs, {"m-dir"}},
               {StagingEntryKind::Any, {"m-dir", "m-file", "m-link"}}};
  for (const auto& c : cases) {
    auto found = discover_entries(DiscoveryRequest{dir.string(), *shared::Regex::compile("^m-"),
                                                   c.kind, StagingSelect::AllByName});
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& e : select_entries(*found, StagingSelect::AllByName)) {
      names.push_back(e.name);
      EXPECT_EQ(e.path, (dir / e.name).string());
      EXPECT_TRUE(e.modified.has_value());
    }
    EXPECT_EQ(names, c.expected) << static_cast<int>(c.kind);
  }
}

// Ties on time are broken by name, so a and b at time 20 sort as a, b. AllByMtime lists oldest
// first, and Latest takes the last entry of that order, b.
TEST(Selection, OrdersByTimeThenNameOrByName) {
  using namespace std::chrono;
  const auto at = [](int s) { return std::optional(system_clock::time_point(seconds(s))); };
  const std::vector<DiscoveredEntry> entries = {
      {"/d/b", "b", at(20)},
      {"/d/a", "a", at(20)},
      {"/d/c", "c", at(10)},
      {"/d/z", "z", std::nullopt},  // no time: counts as the epoch
  };
  const struct {
    StagingSelect select;
    std::vector<std::string> expected;
  } cases[] = {{StagingSelect::Latest, {"b"}},
               {StagingSelect::AllByMtime, {"z", "c", "a", "b"}},
               {StagingSelect::AllByName, {"a", "b", "c", "z"}}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& e : select_entries(entries, c.select))
      names.push_back(e.name);
    EXPECT_EQ(names, c.expected) << static_cast<int>(c.select);
  }
  // An empty input gives an empty selection, even for Latest.
  EXPECT_THAT(select_entries({}, StagingSelect::Latest), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Cleanup primitive and tree copy

TEST(DeleteMatching, RemovesTreesFilesAndLinksButNotLinkTargets) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  write(dir / "x-tree/sub/file", "x");
  write(dir / "x-file", "x");
  write(tmp.path() / "target/keep", "x");
  fs::create_symlink(tmp.path() / "target", dir / "x-link");
  write(dir / "keep", "x");
  LogRecorder log;
  std::vector<std::string> errors;
  // The matching tree, file and symlink are all removed; the link goes but the directory it points
  // to keeps its file. Removal order is not fixed, so the messages are sorted before comparing.
  delete_matching_in_dir(dir.string(), *shared::Regex::compile("^x-"), log.sink(), errors);
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_THAT(listing(dir), ElementsAre("keep"));
  EXPECT_TRUE(fs::exists(tmp.path() / "target/keep"));
  std::sort(log.messages.begin(), log.messages.end());
  EXPECT_THAT(log.messages, ElementsAre("Cleanup: removed " + (dir / "x-file").string(),
                                        "Cleanup: removed " + (dir / "x-link").string(),
                                        "Cleanup: removed " + (dir / "x-tree").string()));

  // A directory that cannot be read is recorded as an error in the caller's vector, which was
  // still empty at this point, rather than thrown.
  delete_matching_in_dir((tmp.path() / "nope").string(), *shared::Regex::compile("."), log.sink(),
                         errors);
  EXPECT_THAT(errors, ElementsAre("Cleanup: cannot read '" + (tmp.path() / "nope").string() +
                                  "': No such file or directory"));
}

TEST(CopyTree, CopiesFilesDirectoriesAndLinksSkipsOtherTypes) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  write(src / "a.txt", "a");
  write(src / "sub/b.txt", "b");
  fs::create_symlink("sub/b.txt", src / "link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  LogRecorder log;
  // The destination's missing parents are created. The FIFO is skipped with a warning, while
  // files, directories and the symlink, with its target text, are copied.
  auto copied = copy_dir_recursive(src.string(), (tmp.path() / "dst/deeper").string(), log.sink());
  ASSERT_TRUE(copied) << copied.error();
  const fs::path dst = tmp.path() / "dst/deeper";
  EXPECT_THAT(listing(dst), ElementsAre("a.txt", "link", "sub"));
  EXPECT_EQ(slurp(dst / "sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(dst / "link"));
  EXPECT_EQ(fs::read_symlink(dst / "link"), "sub/b.txt");
  EXPECT_THAT(log.messages,
              ElementsAre("Warning: skipping unsupported file type: " + (src / "fifo").string()));

  // A missing source returns an error holding only the system's message text.
  auto missing = copy_dir_recursive((tmp.path() / "nope").string(), (tmp.path() / "dst2").string(),
                                    log.sink());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tarnwell::runner_impl
