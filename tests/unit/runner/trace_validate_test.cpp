/*
 * Exercises trace_validate_json, which takes CLI args, a process environment map, a fixed clock, a
 * fixed system and a fake perf, writes one JSON manifest to its stdout sink and messages to its
 * stderr sink, and returns a status. The validate helper runs it, checks that the manifest is a
 * single newline-terminated JSON document that passes validate_manifest, and returns the status,
 * the parsed document and the stderr text. The cases cover best-effort tracepoints being dropped,
 * strict mode, a missing perf, profile and addon errors that stop before perf runs, trace-mode
 * checks, and misspelt environment keys that give status 2.
 */
#include "runner_impl/trace_validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/probe_fakes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::runner_impl {
namespace {

using ::testing::ElementsAre;

using testing::FakePerf;
using testing::FixedClock;
using testing::FixedSystem;

// Only the sched tracepoints are listed, so any kmem tracepoint the defaults ask for is reported
// as missing.
const std::string k_sched =
    "sched:sched_switch [Tracepoint event]\nsched:sched_wakeup [Tracepoint event]\n"
    "sched:sched_wakeup_new [Tracepoint event]\n";
// Adds both kmem tracepoints, so every default tracepoint is listed and nothing is dropped.
const std::string k_all_tracepoints =
    k_sched + "kmem:mm_page_alloc [Tracepoint event]\nkmem:mm_page_free [Tracepoint event]\n";

// Bundles the returned status, the parsed manifest and everything written to the stderr sink.
struct Outcome {
  int32_t status;
  nlohmann::json doc;
  std::string err;
};

// penv defaults to true, so process environment keys are honoured; with false they are ignored
// with a warning, as the strict-mode test shows.
Outcome validate(FakePerf& perf, const shared::EnvMap& process_env, bool penv = true) {
  TraceCliArgs cli;
  cli.penv = penv;
  FixedClock clock;
  FixedSystem system;
  std::string out, err;
  const int32_t status = trace_validate_json(
      cli, process_env, clock, system, perf, [&](std::string_view s) { out += s; },
      [&](std::string_view s) { err += s; });
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // nlohmann::json::parse throws on malformed text, so output that is not one JSON document fails
  // the test here.
  auto doc = nlohmann::json::parse(out);
  // validate_manifest runs a second time only when the first check fails, to stream its error
  // text.
  EXPECT_TRUE(validate_manifest(doc).has_value()) << validate_manifest(doc).error();
  return {status, doc, err};
}

// Returns an empty list when the manifest has no "errors" key, which is how passing runs report,
// as the first test asserts.
std::vector<std::string> error_codes(const nlohmann::json& doc) {
  std::vector<std::string> codes;
  if (doc.contains("errors")) {
    for (const auto& e : doc["errors"])
      codes.push_back(e["code"]);
  }
  return codes;
}

// The two kmem tracepoints are best-effort: each is dropped with reason missing_tracepoint and a
// stderr warning, yet status stays 0 and the final event list holds the three sched tracepoints.
TEST(TraceValidate, DefaultsOnHostWithoutKmemDropBestEffortAndPass) {
  FakePerf perf;
  perf.tracepoints = k_sched;
  const auto r = validate(perf, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.doc["ok"], true);
  EXPECT_EQ(r.doc["exit_code"], 0);
  EXPECT_FALSE(r.doc.contains("errors"));
  EXPECT_EQ(r.doc["mode"], "validate");
  EXPECT_EQ(r.doc["environment"]["trace_mode"], "os");
  EXPECT_EQ(r.err,
            "WARNING: Dropping missing best-effort tracepoints:\n"
            "  - kmem:mm_page_alloc\n"
            "  - kmem:mm_page_free\n");
  EXPECT_EQ(r.doc["dropped"]["missing_best_effort"],
            nlohmann::json::parse(R"([{"event":"kmem:mm_page_alloc","reason":"missing_tracepoint"},
                                      {"event":"kmem:mm_page_free","reason":"missing_tracepoint"}])"));
  EXPECT_EQ(r.doc["resolved"]["final_perf_event_list"],
            nlohmann::json({"sched:sched_switch", "sched:sched_wakeup", "sched:sched_wakeup_new"}));
}

// TRACE_STRICT=y turns missing best-effort tracepoints into an error: status 1, an empty
// final_perf_event_list, while final_tracepoints_enabled still names the two required sched
// tracepoints.
TEST(TraceValidate, StrictNeedsPenvToTakeEffect) {
  FakePerf perf;
  perf.tracepoints = k_sched;
  const auto strict = validate(perf, {{"TRACE_STRICT", "y"}});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.doc["ok"], false);
  EXPECT_THAT(error_codes(strict.doc), ElementsAre("E_MISSING_BEST_EFFORT_STRICT"));
  EXPECT_EQ(strict.doc["errors"][0]["message"],
            "Missing best-effort tracepoints (strict): kmem:mm_page_alloc, kmem:mm_page_free");
  EXPECT_EQ(strict.doc["resolved"]["final_perf_event_list"], nlohmann::json::array());
  EXPECT_EQ(strict.doc["resolved"]["final_tracepoints_enabled"],
            nlohmann::json({"sched:sched_switch", "sched:sched_wakeup"}));

  FakePerf perf2;
  perf2.tracepoints = k_sched;
  // With penv false the same key has no effect: status is 0 and stderr opens with the ignored-keys
  // warning.
  const auto ignored = validate(perf2, {{"TRACE_STRICT", "y"}}, /*penv=*/false);
  EXPECT_EQ(ignored.status, 0);
  EXPECT_THAT(ignored.err,
              ::testing::StartsWith("WARNING: Ignoring process env keys: TRACE_STRICT."));
}

// With no listing every tracepoint is missing: the two required sched ones become one error and
// status 1, and the other three are dropped as best-effort, giving three dropped entries.
TEST(TraceValidate, AbsentPerfMakesRequiredTracepointsMissing) {
  FakePerf perf;  // no listing at all
  const auto r = validate(perf, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(error_codes(r.doc), ElementsAre("E_MISSING_REQUIRED_TRACEPOINTS"));
  EXPECT_EQ(r.err,
            "ERROR: perf not found while validating events.\n"
            "ERROR: perf not found while validating events.\n"
            "ERROR: Missing required tracepoints:\n"
            "  - sched:sched_switch\n"
            "  - sched:sched_wakeup\n"
            "WARNING: Dropping missing best-effort tracepoints:\n"
            "  - sched:sched_wakeup_new\n"
            "  - kmem:mm_page_alloc\n"
            "  - kmem:mm_page_free\n");
  EXPECT_EQ(r.doc["dropped"]["missing_best_effort"].size(), 3u);
}

// An unknown profile stops validation before perf is called, so perf.calls stays empty, the
// requested profile and tier are null and no required tracepoints are resolved.
TEST(TraceValidate, ResolutionErrorsStopBeforePerfRuns) {
  FakePerf perf;
  perf.tracepoints = k_all_tracepoints;
  const auto profile = validate(perf, {{"TRACE_PROFILE", "other"}});
  EXPECT_EQ(profile.status, 1);
  EXPECT_TRUE(perf.calls.empty());
  EXPECT_THAT(error_codes(profile.doc), ElementsAre("E_PROFILE_RESOLUTION"));
  EXPECT_EQ(profile.doc["errors"][0]["message"], "Unknown TRACE_PROFILE: other");
  EXPECT_TRUE(profile.doc["requested"]["trace_profile"].is_null());
  EXPECT_TRUE(profile.doc["requested"]["trace_tier"].is_null());
  EXPECT_EQ(profile.doc["resolved"]["required_tracepoints"], nlohmann::json::array());

  const auto addons = validate(perf, {{"TRACE_ADDONS", "nope1,nope2"}});
  // Each unknown addon gives its own E_PROFILE_RESOLUTION error, in the order the names were
  // listed.
  EXPECT_THAT(error_codes(addons.doc), ElementsAre("E_PROFILE_RESOLUTION", "E_PROFILE_RESOLUTION"));
  EXPECT_EQ(addons.doc["errors"][0]["message"], "Unknown TRACE_ADDON: nope1");
  EXPECT_EQ(addons.doc["errors"][1]["message"], "Unknown TRACE_ADDON: nope2");
}

// plain_listing is loaded into perf.events; first_message is compared only when codes is
// non-empty.
struct ModeCase {
  const char* name;
  shared::EnvMap env;
  std::optional<std::string> plain_listing;
  int32_t status;
  std::vector<std::string> codes;
  std::string first_message;
};

class TraceValidateModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TraceValidateModes, ReportsTheExpectedVerdict) {
  const auto& c = GetParam();
  FakePerf perf;
  perf.tracepoints = k_all_tracepoints;
  perf.events = c.plain_listing;
  const auto r = validate(perf, c.env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(error_codes(r.doc), c.codes);
  if (!c.codes.empty()) {
    EXPECT_EQ(r.doc["errors"][0]["message"], c.first_message);
  }
}

// The mode is compared case-insensitively and reported lowercased ("Kernel" becomes "kernel");
// user mode with a listing that lacks cycles has no event to use; PERF_USER_EVENT in the default
// os mode is rejected; a probe missing from the listing is an error; PERF_CALLGRAPH alone passes
// with status 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceValidateModes,
    ::testing::Values(ModeCase{"UnknownMode",
                               {{"TRACE_MODE", "Kernel"}},
                               "",
                               1,
                               {"E_INVALID_TRACE_MODE"},
                               "Unknown TRACE_MODE: kernel"},
                      ModeCase{"UserWithoutAnyEvent",
                               {{"TRACE_MODE", "user"}},
                               "instructions\n",
                               1,
                               {"E_USERSPACE_CONFIG"},
                               "TRACE_MODE=user requires userspace sampling or probes"},
                      ModeCase{"UserEventInOsMode",
                               {{"PERF_USER_EVENT", "cycles"}},
                               "cycles\n",
                               1,
                               {"E_USERSPACE_CONFIG"},
                               "Userspace tracing requires TRACE_MODE=os+user or TRACE_MODE=user"},
                      ModeCase{"UnlistedProbe",
                               {{"TRACE_MODE", "os+user"}, {"PERF_PROBES", "probe_libc:malloc"}},
                               "cycles\n",
                               1,
                               {"E_MISSING_USERSPACE_EVENTS"},
                               "Missing perf userspace events/probes: probe_libc:malloc"},
                      ModeCase{"CallgraphIsRecordedNotChecked",
                               {{"TRACE_MODE", "os+user"}, {"PERF_CALLGRAPH", "stack"}},
                               "cycles\n",
                               0,
                               {},
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With TRACE_MODE=user and no PERF_USER_EVENT the final event list becomes just "cycles", matched
// by the "cycles OR cpu-cycles" line, while the requested event is recorded as the empty string.
TEST(TraceValidate, UserModeDefaultsToCyclesAndRecordsTheModeAsGiven) {
  FakePerf perf;
  perf.tracepoints = k_all_tracepoints;
  perf.events = "cycles OR cpu-cycles [Hardware event]\n";
  const auto user = validate(perf, {{"TRACE_MODE", "user"}});
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.doc["resolved"]["final_perf_event_list"], nlohmann::json({"cycles"}));
  EXPECT_EQ(user.doc["requested"]["perf_user_event_requested"], "");

  const auto kernel = validate(perf, {{"TRACE_MODE", "Kernel"}});
  // The requested section keeps the mode exactly as given, capital K included, even though the
  // error message shows it lowercased.
  EXPECT_EQ(kernel.doc["requested"]["trace_mode"], "Kernel");
}

// A near-miss key gives status and exit_code 2 rather than 1, names the closest known key, writes
// only that one ERROR line to stderr and never calls perf.
TEST(TraceValidate, NearMissProcessVariableIsAConfigError) {
  FakePerf perf;
  perf.tracepoints = k_all_tracepoints;
  const auto r = validate(perf, {{"TRACE_TIEER", "max"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.doc["ok"], false);
  EXPECT_EQ(r.doc["exit_code"], 2);
  EXPECT_THAT(error_codes(r.doc), ElementsAre("E_CONFIG_ERROR"));
  const std::string message =
      "Unexpected process environment variable(s): TRACE_TIEER (did you mean: TRACE_TIER)";
  EXPECT_EQ(r.doc["errors"][0]["message"], message);
  EXPECT_EQ(r.err, "ERROR: " + message + "\n");
  EXPECT_TRUE(perf.calls.empty());
}

}  // namespace
}  // namespace tarnwell::runner_impl
