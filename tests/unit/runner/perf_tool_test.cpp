/*
 * Tests the perf helpers. RealPerfProbe runs against small shell scripts written into a temporary
 * directory, which imitate perf's exit status, stdout and stderr, and the tests check both the
 * returned listing and every line sent to the message sink. One test uses the host's real perf and
 * is skipped unless perf is found and the process is root. The pure helpers are checked directly:
 * substring matching in names_missing_from_listing, the per-question listing requests recorded by
 * FakePerf, and the argv built by build_perf_record_prefix.
 */
#include "runner_impl/perf_tool.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe_fakes.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using Strings = std::vector<std::string>;

// Writes an executable shell script standing in for perf.
std::string write_script(const std::filesystem::path& dir, const std::string& body) {
  // Every script is written to this same path, so each call replaces the previous fake; the tests
  // therefore finish with one probe before writing the next script.
  const auto path = dir / "fake-perf";
  tarnwell::testing::write_executable(path, "#!/bin/sh\n" + body);
  return path.string();
}

// Keeps every sink line in arrival order so tests can compare the exact sequence. The lambda
// captures this, so a sink must not outlive its Recorder.
struct Recorder {
  Strings lines;
  shared::MessageSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(RealPerfProbe, ListingAndItsFailures) {
  tarnwell::testing::TempDir tmp;
  Recorder r;

  // This path does not exist. Listing gives nullopt and exactly one not-found line, and the
  // search-path check reports false.
  RealPerfProbe absent((tmp.path() / "no-such-perf").string());
  EXPECT_EQ(absent.perf_list_output({"tracepoint"}, r.sink()), std::nullopt);
  EXPECT_EQ(r.lines, Strings{"ERROR: perf not found while validating events."});
  EXPECT_FALSE(absent.perf_on_search_path());

  r.lines.clear();
  // The script echoes its arguments to stdout, writes noise to stderr and exits 3. A non-zero exit
  // yields nullopt, two fixed lines, then the script's stdout. "args: list tracepoint" shows that
  // "list" is passed first, followed by the requested categories. The stderr text never reaches
  // the sink.
  RealPerfProbe failing(write_script(tmp.path(), "echo \"args: $*\"\necho noise >&2\nexit 3\n"));
  EXPECT_EQ(failing.perf_list_output({"tracepoint"}, r.sink()), std::nullopt);
  EXPECT_EQ(r.lines,
            (Strings{"ERROR: perf list failed; tracing may require elevated privileges.",
                     "Hint: check kernel.perf_event_paranoid settings.", "args: list tracepoint"}));
  EXPECT_TRUE(failing.perf_on_search_path());

  r.lines.clear();
  // On success stdout is returned unchanged, except that the lone 0xFF byte comes back as the
  // UTF-8 replacement character. With no categories the only argument is "list". Stderr output is
  // dropped without logging.
  RealPerfProbe listing(write_script(tmp.path(), "printf 'a:b \\377 %s\\n' \"$*\"\necho x >&2\n"));
  EXPECT_EQ(listing.perf_list_output({}, r.sink()), "a:b \xEF\xBF\xBD list\n");
  EXPECT_TRUE(r.lines.empty());
  // Surrounding spaces are trimmed, and the text is returned even though the script exits 1. A
  // program that does not exist gives an empty string.
  EXPECT_EQ(perf_version_text(write_script(tmp.path(), "echo '  perf version 9  '\nexit 1\n")),
            "perf version 9");
  EXPECT_EQ(perf_version_text((tmp.path() / "nothing").string()), "");
}

TEST(RealPerfProbe, FindsDefaultTierTracepointsOnThisHost) {
  RealPerfProbe perf;
  if (!perf.perf_on_search_path())
    GTEST_SKIP() << "perf not found (scripts/setup.sh installs it)";
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: perf lists tracepoints from tracefs, which only root reads";
  Recorder r;
  // Known scheduler tracepoints must all be found, while the made-up name comes back missing.
  // Neither lookup may log anything. gtest streams the failure message only when the check fails,
  // so front() is reached only when lines is non-empty.
  EXPECT_EQ(missing_tracepoints({"sched:sched_switch", "sched:sched_wakeup"}, perf, r.sink()),
            Strings{});
  EXPECT_EQ(missing_tracepoints({"nosuch:tracepoint_xyz"}, perf, r.sink()),
            Strings{"nosuch:tracepoint_xyz"});
  EXPECT_TRUE(r.lines.empty()) << r.lines.front();
  EXPECT_TRUE(perf_version_text().starts_with("perf version ")) << perf_version_text();
}

TEST(MissingNames, SubstringRule) {
  const std::string listing = "  sched:sched_wakeup_new  [Tracepoint event]\n  cpu-clock\n";
  // The listing contains "sched:sched_wakeup_new" and "cpu-clock". Both "sched:sched_wakeup" and
  // "sched:sched_wakeup_" occur inside the first, the empty name occurs in any text, and
  // "cpu-clock" is present. So only "cycles" is missing, and it is reported once per occurrence,
  // in input order.
  EXPECT_EQ(names_missing_from_listing(
                {"sched:sched_wakeup", "", "cycles", "cpu-clock", "cycles", "sched:sched_wakeup_"},
                listing),
            (Strings{"cycles", "cycles"}));
  // An empty listing contains none of the names, so every name is returned.
  EXPECT_EQ(names_missing_from_listing({"a"}, ""), Strings{"a"});
}

TEST(MissingNames, ListingPerQuestion) {
  testing::FakePerf probe;
  probe.unavailable_line = "unavailable";
  Recorder r;
  // With nothing to look up, no listing is requested at all.
  EXPECT_EQ(missing_tracepoints({}, probe, r.sink()), Strings{});
  EXPECT_TRUE(probe.calls.empty());

  // Here the result echoes every requested name, the empty one included, and the sink receives the
  // fake's unavailable line exactly once.
  EXPECT_EQ(missing_perf_events({"cycles", "", "x"}, probe, r.sink()),
            (Strings{"cycles", "", "x"}));
  EXPECT_EQ(r.lines, Strings{"unavailable"});

  probe.events = probe.tracepoints = "cycles";
  EXPECT_EQ(missing_perf_events({"cycles", "x"}, probe, r.sink()), Strings{"x"});
  EXPECT_EQ(missing_tracepoints({"cycles"}, probe, r.sink()), Strings{});
  // Only three listings were requested: no arguments for each missing_perf_events call, and
  // "tracepoint" for the missing_tracepoints call that had names. The empty-input call made none.
  EXPECT_EQ(probe.calls, (std::vector<Strings>{{}, {}, {"tracepoint"}}));
}

// Event names are trimmed and empty ones dropped, and each kept name gets its own -e. -C and
// --call-graph appear only when given. In both cases the argv ends with "-o path --", so the
// traced command can be appended.
TEST(PerfRecordPrefix, CommandLine) {
  EXPECT_EQ(build_perf_record_prefix({" a:b ", "", "cycles"}, "0,2", "dwarf", "/o/t.data"),
            (Strings{"perf", "record", "-a", "-e", "a:b", "-e", "cycles", "-C", "0,2",
                     "--call-graph", "dwarf", "-o", "/o/t.data", "--"}));
  EXPECT_EQ(build_perf_record_prefix({}, std::nullopt, std::nullopt, "t.data"),
            (Strings{"perf", "record", "-a", "-o", "t.data", "--"}));
}

}  // namespace
}  // namespace tarnwell::runner_impl
