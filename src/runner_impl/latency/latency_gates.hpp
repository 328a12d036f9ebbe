#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/latency/latency_record.hpp"
#include "shared/env.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {

// A limit on one figure of every per-CPU series: "max", "p99", "p99.9" or "p99.99".
struct Gate {
  std::string figure;
  int64_t limit_us = 0;
};

enum class Verdict { Pass, Fail, Undecidable };

// One gate applied to one series.
struct GateResult {
  const Series* series = nullptr;
  Gate gate;
  Verdict verdict = Verdict::Pass;
  std::string message;  // the figures (fail) or why it cannot be decided
};

// The gates the settings ask for: LATENCY_MAX_US, LATENCY_P99_US, LATENCY_P999_US,
// LATENCY_P9999_US (unset or empty: no gate). Error: the first unreadable value.
std::expected<std::vector<Gate>, std::string> gates_from_env(const shared::EnvMap& env);

// A gate given on the command line: FIGURE<=LIMIT, FIGURE one of max, p50, p90, p99, p99.9,
// p99.99, LIMIT a whole number of microseconds with an optional unit us or ms ("p99<=100",
// "p99.9<=500us", "max<=2ms"). Error: the message names the text.
std::expected<Gate, std::string> parse_gate(std::string_view text);

// Every gate against every per-CPU series, in series order. A figure above its limit fails; a
// lower bound above the limit fails too; a missing figure or a lower bound at or below the limit
// is undecidable.
std::vector<GateResult> evaluate_gates(const LatencyRecord& record, const std::vector<Gate>& gates);

// The JUnit document: one testsuite, one testcase per (CPU, context, gate). `run_name` names the
// suite.
std::string junit_xml(const LatencyRecord& record, const std::vector<GateResult>& results,
                      std::string_view run_name);

// One testsuite of a JUnit document: a record, its gate results and the suite's name.
struct JunitSuite {
  const LatencyRecord* record = nullptr;
  const std::vector<GateResult>* results = nullptr;
  std::string name;
};

// The JUnit document of several records: one testsuite each, in order.
std::string junit_xml(const std::vector<JunitSuite>& suites);

using shared::xml_escape;

}  // namespace tarnwell::runner_impl::latency
