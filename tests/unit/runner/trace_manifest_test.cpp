/*
 * Exercises the trace-metadata manifest: writing it from a planner-style TraceInfoMap, building
 * its payload from ManifestInputs, checking it against the embedded schema, plus the
 * historical-artifact check, the UTC formatter and the real system probe. The writer tests feed
 * traced_info(), a FixedClock and a FixedSystem probe into write_trace_metadata_explicit, compare
 * the file byte for byte with expected_run_manifest, then re-parse it and run validate_manifest.
 * The validator tests start from valid_manifest, apply one edit per case and require the exact
 * first error, which pins the order in which checks run. The filesystem failures are forced by
 * putting a regular file or a directory where the writer needs the other kind.
 */
#include "runner_impl/trace_manifest.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe_fakes.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

using testing::FixedClock;

// A system probe with the given kernel release and perf version.
testing::FixedSystem system_probe(std::string release, std::string perf) {
  // The probe's release and perf texts are what the manifest records as environment.uname_r and
  // environment.perf_version.
  testing::FixedSystem system;
  system.release = std::move(release);
  system.perf = std::move(perf);
  return system;
}

// Mirrors an enabled planner result with 16 keys: events holds both required tracepoints plus the
// one best-effort tracepoint that survived, while the other two best-effort names sit in
// tracepoints_dropped.
TraceInfoMap traced_info() {
  return {
      {"artifact_path", "/runs/a/historical-trace-rteval.data"},
      {"backend", "perf"},
      {"enabled", true},
      {"events", {"sched:sched_switch", "sched:sched_wakeup", "kmem:mm_page_alloc"}},
      {"events_override_raw", ""},
      {"prefix", {"perf", "record", "--"}},
      {"reason", "perf required (perf-only backend)"},
      {"trace_addons", json::array()},
      {"trace_cpus", "0,1"},
      {"trace_profile", "generic"},
      {"trace_strict", false},
      {"trace_tier", "min"},
      {"tracepoints_best_effort",
       {"sched:sched_wakeup_new", "kmem:mm_page_alloc", "kmem:mm_page_free"}},
      {"tracepoints_dropped", {"sched:sched_wakeup_new", "kmem:mm_page_free"}},
      {"tracepoints_missing_required", json::array()},
      {"tracepoints_required", {"sched:sched_switch", "sched:sched_wakeup"}},
  };
}

// Top-level and nested keys come out sorted, with two-space indent and a trailing line feed. The
// only varying part is trace_metadata_path, spliced in from the caller. With an empty env map, the
// requested fields take their defaults: empty raw strings, callgraph "off" and trace mode "os".
// Each dropped name becomes an object with reason missing_tracepoint. The map's events fill both
// final_perf_event_list and final_tracepoints_enabled.
std::string expected_run_manifest(const std::string& manifest_path) {
  return R"({
  "artifacts": {
    "historical_artifact_path": "/runs/a/historical-trace-rteval.data",
    "trace_metadata_path": ")" +
         manifest_path + R"("
  },
  "command": {
    "full_command_argv": [
      "perf",
      "record",
      "--",
      "rteval",
      "-v"
    ],
    "perf_prefix_argv": [
      "perf",
      "record",
      "--"
    ]
  },
  "dropped": {
    "missing_best_effort": [
      {
        "event": "sched:sched_wakeup_new",
        "reason": "missing_tracepoint"
      },
      {
        "event": "kmem:mm_page_free",
        "reason": "missing_tracepoint"
      }
    ],
    "missing_required": []
  },
  "environment": {
    "perf_version": "perf version 6.1",
    "trace_mode": "os",
    "uname_r": "6.1.0-rt"
  },
  "hashes": {
    "resolved_event_list_sha256": "8e949dbc69969f5e0eca7d4640a9bdd094a765006789563a5b0f6df93c66af11"
  },
  "mode": "run",
  "requested": {
    "events_override_raw": "",
    "perf_callgraph": "off",
    "perf_probes_raw": "",
    "perf_user_event_requested": "",
    "trace_addons": [],
    "trace_mode": "os",
    "trace_profile": "generic",
    "trace_strict": false,
    "trace_tier": "min"
  },
  "resolved": {
    "best_effort_tracepoints_requested": [
      "sched:sched_wakeup_new",
      "kmem:mm_page_alloc",
      "kmem:mm_page_free"
    ],
    "final_perf_event_list": [
      "sched:sched_switch",
      "sched:sched_wakeup",
      "kmem:mm_page_alloc"
    ],
    "final_tracepoints_enabled": [
      "sched:sched_switch",
      "sched:sched_wakeup",
      "kmem:mm_page_alloc"
    ],
    "required_tracepoints": [
      "sched:sched_switch",
      "sched:sched_wakeup"
    ],
    "trace_cpus": "0,1"
  },
  "schema_version": 1,
  "timestamp_utc": "2026-01-02T03:04:05Z"
}
)";
}

// Nothing exists under run/analysis yet, so the writer must create both directory levels before
// writing trace-metadata.json there.
TEST(WriteTraceMetadata, WritesPrettyDocumentWithFinalLineFeed) {
  tarnwell::testing::TempDir tmp;
  const auto dir = tmp.path() / "run" / "analysis";
  const auto path = (dir / "trace-metadata.json").string();
  std::ofstream(tmp.path() / "stale") << "";
  const Strings argv = {"perf", "record", "--", "rteval", "-v"};

  // The empty env map selects every requested default. argv is recorded whole as
  // full_command_argv, while perf_prefix_argv comes from the map's prefix entry.
  ASSERT_TRUE(write_trace_metadata_explicit(dir.string(), {}, traced_info(), argv, FixedClock{},
                                            system_probe("6.1.0-rt", "perf version 6.1")));
  const std::string text = tarnwell::testing::slurp(path);
  EXPECT_EQ(text, expected_run_manifest(path));
  EXPECT_TRUE(validate_manifest(json::parse(text)));

  // A second write replaces the file; environment texts are recorded as given.
  ASSERT_TRUE(write_trace_metadata_explicit(
      dir.string(), {{"TRACE_MODE", " OS "}, {"PERF_CALLGRAPH", "Stack"}, {"PERF_PROBES", "p:x"}},
      traced_info(), argv, FixedClock{}, system_probe("", "")));
  // TRACE_MODE " OS " is neither trimmed nor lowercased, and it lands in both requested and
  // environment. The empty probe texts also pass through as empty strings rather than null.
  const json doc = json::parse(tarnwell::testing::slurp(path));
  EXPECT_EQ(doc["requested"]["trace_mode"], " OS ");
  EXPECT_EQ(doc["environment"]["trace_mode"], " OS ");
  EXPECT_EQ(doc["requested"]["perf_callgraph"], "Stack");
  EXPECT_EQ(doc["requested"]["perf_probes_raw"], "p:x");
  EXPECT_EQ(doc["environment"]["uname_r"], "");
}

// A non-boolean enabled value counts as disabled. The call still reports success, yet it writes
// nothing.
TEST(WriteTraceMetadata, DisabledWritesNothing) {
  tarnwell::testing::TempDir tmp;
  const auto dir = tmp.path() / "analysis";
  TraceInfoMap info = traced_info();
  info["enabled"] = "true";  // only the boolean counts
  EXPECT_TRUE(write_trace_metadata_explicit(dir.string(), {}, info, {}, FixedClock{},
                                            system_probe("", "")));
  // Not even the analysis directory is created when tracing is off.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Shows how the builder coerces wrong types. Non-string events are dropped (3 and null go, "a:b"
// stays), a numeric profile becomes null and a string strict flag becomes false. The prefix keeps
// only its string items. A missing artifact_path becomes null and a missing trace_cpus becomes an
// empty string.
TEST(WriteTraceMetadata, OddlyTypedMapStillYieldsValidDocument) {
  tarnwell::testing::TempDir tmp;
  const TraceInfoMap info = {{"enabled", true},
                             {"events", {"a:b", 3, nullptr}},
                             {"trace_profile", 7},
                             {"trace_strict", "y"},
                             {"prefix", {"perf", false}}};
  // The temp root already exists, so no directory creation is needed and the manifest lands
  // directly in it.
  ASSERT_TRUE(write_trace_metadata_explicit(tmp.path().string(), {}, info, {"t"}, FixedClock{},
                                            system_probe("", "")));
  const json doc = json::parse(tarnwell::testing::slurp(tmp.path() / "trace-metadata.json"));
  EXPECT_TRUE(validate_manifest(doc));
  EXPECT_EQ(doc["resolved"]["final_perf_event_list"], json({"a:b"}));
  EXPECT_EQ(doc["requested"]["trace_profile"], nullptr);
  EXPECT_EQ(doc["requested"]["trace_strict"], false);
  EXPECT_EQ(doc["command"]["perf_prefix_argv"], json({"perf"}));
  EXPECT_EQ(doc["artifacts"]["historical_artifact_path"], nullptr);
  EXPECT_EQ(doc["resolved"]["trace_cpus"], "");
}

// The analysis path runs through a regular file, so creating the directory fails. Only the prefix
// is checked because the system error text follows it.
TEST(WriteTraceMetadata, FileSystemFailures) {
  tarnwell::testing::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "";
  const auto r =
      write_trace_metadata_explicit((tmp.path() / "file" / "sub").string(), {}, traced_info(), {},
                                    FixedClock{}, system_probe("", ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create analysis dir: ")) << r.error();

  // A directory already occupies the manifest's file name, so the directory step succeeds but
  // opening the file for writing fails.
  std::filesystem::create_directories(tmp.path() / "a" / "trace-metadata.json");
  const auto w = write_trace_metadata_explicit((tmp.path() / "a").string(), {}, traced_info(), {},
                                               FixedClock{}, system_probe("", ""));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to write manifest: ")) << w.error();
}

// Builds ManifestInputs directly, bypassing the map, with a non-tracepoint event ("cycles") in
// both the enabled and the final lists, and one missing required name.
ManifestInputs os_user_inputs() {
  ManifestInputs in;
  in.mode = "validate";
  in.trace_mode = "os+user";
  in.enabled_tracepoints = {"sched:sched_switch", "cycles"};
  in.final_events = {"sched:sched_switch", "cycles"};
  in.missing_required = {"x:y"};
  return in;
}

TEST(ManifestPayload, UserspaceEventsAndHashAcrossHosts) {
  const json a =
      build_trace_manifest_payload(FixedClock{}, system_probe("5.14", "perf 5"), os_user_inputs());
  const json b =
      build_trace_manifest_payload(FixedClock{}, system_probe("6.8", "perf 6"), os_user_inputs());
  EXPECT_EQ(a["resolved"]["final_perf_event_list"], json({"sched:sched_switch", "cycles"}));
  // Even though the inputs list "cycles" as enabled, the builder keeps only sched:sched_switch
  // here, while final_perf_event_list keeps both events in order.
  EXPECT_EQ(a["resolved"]["final_tracepoints_enabled"], json({"sched:sched_switch"}));
  // printf 'sched:sched_switch\ncycles' | sha256sum
  EXPECT_EQ(a["hashes"]["resolved_event_list_sha256"],
            "50c5bcca9098f35a45da16549356baf1e9e6ef0b0d13127022d8db4f64449571");
  // The event-list hash depends only on the resolved events. Hosts that differ in kernel release
  // and perf version give the same hash but different environment objects.
  EXPECT_EQ(a["hashes"], b["hashes"]);
  EXPECT_NE(a["environment"], b["environment"]);
  EXPECT_EQ(a["dropped"]["missing_required"],
            json::parse(R"([{"event":"x:y","reason":"missing_tracepoint"}])"));
  // With no artifact path or command given, artifacts is an empty object, command holds empty
  // arrays and an unset profile is null.
  EXPECT_EQ(a["artifacts"], json::object());
  EXPECT_EQ(a["command"], json::parse(R"({"full_command_argv":[],"perf_prefix_argv":[]})"));
  EXPECT_EQ(a["requested"]["trace_profile"], nullptr);
  EXPECT_TRUE(validate_manifest(a));
  // printf '' | sha256sum
  EXPECT_EQ(resolved_event_list_sha256({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ManifestSchema, EmbeddedSchemaNamesTheDialect) {
  // The schema is parsed from embedded text. Re-parsing trace_manifest_schema_text() must give the
  // same object as the cached schema.
  const json& schema = trace_manifest_schema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "trace-metadata manifest");
  EXPECT_EQ(schema["required"], json({"schema_version", "mode", "timestamp_utc"}));
  EXPECT_EQ(json::parse(trace_manifest_schema_text()), schema);
}

// Adds the optional result fields so cases can corrupt them. errors starts with one entry, so an
// appended entry is reported at index 1.
json valid_manifest() {
  json doc = build_trace_manifest_payload(FixedClock{}, system_probe("r", "p"), os_user_inputs());
  doc["ok"] = false;
  doc["exit_code"] = 1;
  doc["errors"] = json::parse(R"([{"code":"E_X","message":"m"}])");
  return doc;
}

// Each case edits a fresh copy. validate_manifest returns std::unexpected holding only the first
// failure, as a dotted path with [i] for array items. Type names in the messages read int, str,
// list and NoneType.
TEST(ValidateManifest, ReportsFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"root not an object", [](json& d) { d = json::array(); },
       "manifest: expected object at root"},
      {"mode outside enum", [](json& d) { d["mode"] = "debug"; },
       R"(manifest.mode: value '"debug"' not in enum ["show","validate","run"])"},
      {"mode of wrong type", [](json& d) { d["mode"] = 1; },
       R"(manifest.mode: expected type "string", got int)"},
      {"unknown top-level key", [](json& d) { d["extra"] = 1; }, "manifest: unknown key 'extra'"},
      {"required key missing", [](json& d) { d.erase("timestamp_utc"); },
       "manifest: missing required key 'timestamp_utc'"},
      {"required checked before unknown keys",
       [](json& d) {
         // mode is missing and 'aaa' is unknown. The required-key check runs first, so mode is
         // reported even though 'aaa' would sort earlier.
         d.erase("mode");
         d["aaa"] = 1;
       },
       "manifest: missing required key 'mode'"},
      {"string given for boolean", [](json& d) { d["requested"]["trace_strict"] = "yes"; },
       R"(manifest.requested.trace_strict: expected type "boolean", got str)"},
      {"type list", [](json& d) { d["requested"]["trace_profile"] = json::array(); },
       R"(manifest.requested.trace_profile: expected type ["string","null"], got list)"},
      {"fractional integer", [](json& d) { d["schema_version"] = 1.5; },
       R"(manifest.schema_version: expected type "integer", got int)"},
      {"integer written with a fraction", [](json& d) { d["exit_code"] = json::parse("1.0"); },
       R"(manifest.exit_code: expected type "integer", got int)"},
      {"null where object", [](json& d) { d["hashes"] = nullptr; },
       R"(manifest.hashes: expected type "object", got NoneType)"},
      {"array where object", [](json& d) { d["environment"] = json::array(); },
       R"(manifest.environment: expected type "object", got list)"},
      {"unknown nested key", [](json& d) { d["environment"]["kernel"] = "x"; },
       "manifest.environment: unknown key 'kernel'"},
      {"dropped item without reason",
       [](json& d) { d["dropped"]["missing_required"][0].erase("reason"); },
       "manifest.dropped.missing_required[0]: missing required key 'reason'"},
      {"array item of wrong type",
       [](json& d) { d["resolved"]["final_perf_event_list"][1] = nullptr; },
       R"(manifest.resolved.final_perf_event_list[1]: expected type "string", got NoneType)"},
      {"error entry with extra key",
       [](json& d) { d["errors"].push_back(json::parse(R"({"code":"c","message":"m","x":1})")); },
       "manifest.errors[1]: unknown key 'x'"},
      {"ok of wrong type", [](json& d) { d["ok"] = 0; },
       R"(manifest.ok: expected type "boolean", got int)"},
      {"properties checked in key order",
       [](json& d) {
         // Both fields are broken, but "dropped" precedes "resolved" in key order, so the
         // missing_best_effort error is the one returned.
         d["resolved"]["trace_cpus"] = 1;
         d["dropped"]["missing_best_effort"] = "x";
       },
       R"(manifest.dropped.missing_best_effort: expected type "array", got str)"},
  };
  // The untouched document must pass, or every case below would fail for an unrelated reason.
  ASSERT_TRUE(validate_manifest(valid_manifest()));
  for (const auto& c : cases) {
    json doc = valid_manifest();
    c.edit(doc);
    EXPECT_EQ(validate_manifest(doc), std::unexpected(c.error)) << c.name;
  }
}

// type_ok takes one type name or an array of names; an array passes if any member matches. For
// "integer", only values stored as JSON integers pass, so 3.0 and 1e2, which parse as floats,
// fail. An unknown name such as "text" never matches.
TEST(ValidateManifest, TypeNames) {
  struct Case {
    json value;
    json type;
    bool ok;
  };
  const Case cases[] = {
      {3, "integer", true},
      {-3, "integer", true},
      {json::parse("3.0"), "integer", false},
      {json::parse("1e2"), "integer", false},
      {3, "number", false},
      {true, "boolean", true},
      {nullptr, {"string", "null"}, true},
      {1, {"string", "null"}, false},
      {json::object(), "object", true},
      {json::array(), "array", true},
      {"s", "text", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(type_ok(c.value, c.type), c.ok) << c.value.dump() << " " << c.type.dump();
}

// The artifact path comes from the map and is pointed at a file that does not exist yet.
TEST(EnforceHistoricalArtifact, PassesOnlyWhenTraceFileExists) {
  tarnwell::testing::TempDir tmp;
  const auto data = tmp.path() / "historical-trace-rteval.data";
  Strings logged;
  const auto log = [&](std::string_view l) { logged.emplace_back(l); };
  TraceInfoMap info = traced_info();
  info["artifact_path"] = data.string();

  // When the file is absent, the returned error and the logged line share one message, and only
  // the log gets the "ERROR: " prefix.
  const auto missing = enforce_historical_artifact_explicit({}, log, info);
  EXPECT_EQ(missing, std::unexpected("Historical artifact missing at " + data.string()));
  EXPECT_EQ(logged, Strings{"ERROR: Historical artifact missing at " + data.string()});

  logged.clear();
  // Setting PLAN_ONLY or disabling tracing skips the existence check entirely. Once the file
  // exists, the check passes without logging anything.
  EXPECT_TRUE(enforce_historical_artifact_explicit({{"PLAN_ONLY", "y"}}, log, info));
  EXPECT_TRUE(enforce_historical_artifact_explicit({}, log, {{"enabled", false}}));
  std::ofstream(data) << "";
  EXPECT_TRUE(enforce_historical_artifact_explicit({}, log, info));
  EXPECT_TRUE(logged.empty());

  // With no artifact_path in the map, the check still fails, and the message ends with an empty
  // path.
  info.erase("artifact_path");
  EXPECT_EQ(enforce_historical_artifact_explicit({}, log, info),
            std::unexpected(std::string("Historical artifact missing at ")));
}

// Output has whole seconds and a literal Z suffix. A negative input yields the same text as zero.
TEST(Clock, FormatsWholeSecondsInUtc) {
  EXPECT_EQ(format_utc_rfc3339_z(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339_z(-86400), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339_z(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339_z(1700000000), "2023-11-14T22:13:20Z");
}

// The probe returns the command output without its final line feed, hence the appended "\n" before
// comparing. The perf half is skipped on hosts where perf --version fails.
TEST(RealSystemProbe, MatchesUnameAndPerf) {
  const auto uname = tarnwell::testing::run_command({"uname", "-r"});
  EXPECT_EQ(RealSystemProbe{}.uname_r() + "\n", uname.out);
  const auto perf = tarnwell::testing::run_command({"perf", "--version"});
  if (perf.status != 0)
    GTEST_SKIP() << "perf not found or not working here (perf --version: status " << perf.status
                 << ", " << perf.err << ")";
  EXPECT_EQ(RealSystemProbe{}.perf_version() + "\n", perf.out);
}

}  // namespace
}  // namespace tarnwell::runner_impl
