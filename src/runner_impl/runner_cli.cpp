/*
 * Parses the runner's top-level command line and routes it to exactly one action: a latency report
 * or comparison, sequence generation, trace listing or validation, the isolation audit, the runner
 * list or help, or a named runner. RunnerCli holds the host, and all text goes through its out and
 * err helpers. run rejects tracing options first and peels off latency commands. It then scans the
 * remaining arguments into TopLevelFlags and picks the runner from the command line, then RUNNER,
 * then a configuration file. dispatch hands the chosen runner to the test harness or to the engine
 * together with the pass-through arguments.
 */
#include "runner_impl/runner_cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "runner_impl/app_tool_args.hpp"
#include "runner_impl/config_service.hpp"
#include "runner_impl/engine.hpp"
#include "runner_impl/isolation_audit_cli.hpp"
#include "runner_impl/latency/latency_compare.hpp"
#include "runner_impl/latency/latency_report.hpp"
#include "runner_impl/perf_tool.hpp"
#include "runner_impl/runner_registry.hpp"
#include "runner_impl/test_runner/harness.hpp"
#include "runner_impl/trace_config.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "runner_impl/trace_validate.hpp"
#include "shared/data_dir.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"
#include "shared/yaml.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;

// Result of one pass over the arguments: each recognised switch sets its flag, the first bare word
// becomes `runner`, and everything else is kept in order in `pass_through` for the runner.
struct TopLevelFlags {
  bool list = false;
  bool trace_list = false;
  bool trace_validate = false;
  bool json = false;
  bool generate_sequences = false;
  bool penv = false;
  bool help = false;
  bool isolation_audit = false;
  std::optional<std::string> runner;
  std::vector<std::string> pass_through;
  // Where the first --list stood among the pass-through arguments: the test harness has a --list
  // of its own and must see it where it was given, or a value option before it would take it.
  std::size_t list_at = 0;
};

// The runner command line over one host: everything it prints goes to the host's terminal.
class RunnerCli {
 public:
  RunnerCli(shared::Host& host, const latency::StageLoader* stage_loader)
      : m_host(host), m_stage_loader(stage_loader) {}

  // Writes without flushing; dispatch and cli_main flush before another writer takes the stream or
  // the process ends.
  void out(std::string_view text) {
    m_host.out().write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // Standard output is flushed first so an error lands after any text already written with out;
  // stderr is then flushed so the error shows at once.
  void err(std::string_view text) {
    m_host.out().flush();
    m_host.err().write(text.data(), static_cast<std::streamsize>(text.size()));
    m_host.err().flush();
  }

  void print_available(const RunnerRegistry& registry) {
    for (const auto& name : available_runners(registry))
      out(name + "\n");
  }

  void print_help(const RunnerRegistry& registry) {
    out("Runner framework for various testing tools\n"
        "\n"
        "Usage: runner [OPTIONS] [SUBCOMMAND] [ARGS...]\n"
        "\n"
        "Options:\n"
        "  --list                     List available runners\n"
        "  --trace-list               List trace profiles/tiers/add-ons\n"
        "  --trace-validate [--json]  Validate trace selection\n"
        "  --generate-runner-sequences  Generate sequence YAML files\n"
        "  --penv                     Allow process env overrides\n"
        "  -h, --help                 Show this help message\n"
        "\n"
        "Available runners:\n");
    print_available(registry);
  }

  // Used for configuration loading before any run log exists; its lines carry the not-initialized
  // marker.
  const shared::MessageSink& early_sink() const { return m_early_sink; }

  // Starts at index 1 because args[0] is the program word. Flags may appear anywhere and repeat;
  // for {"runner","alpha","--x","y"}, with --x not a value option, runner is "alpha" and
  // pass_through is {"--x","y"}.
  TopLevelFlags scan_arguments(const std::vector<std::string>& args) {
    TopLevelFlags f;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-h" || a == "--help") {
        f.help = true;
      } else if (a == "--list") {
        // Only the first --list records its position, and --list itself never enters pass_through.
        // For "runner test a --list b", list_at is 1, so dispatch puts --list back between a and
        // b.
        if (!f.list)
          f.list_at = f.pass_through.size();
        f.list = true;
      } else if (a == "--json") {
        f.json = true;
      } else if (a == "--penv") {
        f.penv = true;
      } else if (a == "--trace-list") {
        f.trace_list = true;
      } else if (a == "--trace-validate") {
        f.trace_validate = true;
      } else if (a == "--generate-runner-sequences") {
        f.generate_sequences = true;
      } else if (a == "--isolation-audit") {
        f.isolation_audit = true;
      } else if (is_tool_value_option(a) && i + 1 < args.size()) {
        // The value belongs to the option, whatever it looks like: never the runner word.
        f.pass_through.push_back(a);
        // Consumes the next argument as well, even if it starts with a dash. A value option given
        // as the last argument does not get this treatment and falls to the branches below.
        f.pass_through.push_back(args[++i]);
      } else if (!f.runner && (a.empty() || a[0] != '-')) {
        f.runner = a;
      } else {
        f.pass_through.push_back(a);
      }
    }
    return f;
  }

  // ---- Trace listing and validation ----------------------------------------------------------

  int32_t print_trace_list() {
    for (const auto& line : trace_list_lines())
      out(line + "\n");
    return 0;
  }

  // A JSON value as the summary prints it: strings quoted, a missing member as null.
  std::string json_text(const nlohmann::json* v) {
    // An indent of -1 prints on one line, and the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return v == nullptr ? "null"
                        : v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Returns null for a null or non-object input as well as for a missing key, so lookups can be
  // chained through absent parents.
  const nlohmann::json* member(const nlohmann::json* obj, const char* key) {
    if (obj == nullptr || !obj->is_object())
      return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  }

  std::string joined_strings(const nlohmann::json* list, std::string_view sep) {
    std::string result;
    bool any = false;
    if (list != nullptr && list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_string())
          continue;
        if (any)
          result += sep;
        result += e.get<std::string>();
        any = true;
      }
    }
    // Non-string elements are skipped, and an absent list, a non-array or one with no strings
    // prints "(none)"; ["a", 1, "b"] with ", " gives "a, b".
    return any ? result : "(none)";
  }

  // Every lookup goes through member, so a document missing whole sections still prints each line,
  // showing null or (none). The dropped section appears only when it is a non-empty array.
  void print_trace_summary(const nlohmann::json& doc) {
    const nlohmann::json* requested = member(&doc, "requested");
    const nlohmann::json* resolved = member(&doc, "resolved");
    const nlohmann::json* dropped = member(&doc, "dropped");
    out("Trace selection (requested):\n");
    out("  profile: " + json_text(member(requested, "trace_profile")) + "\n");
    out("  tier:    " + json_text(member(requested, "trace_tier")) + "\n");
    out("  addons:  " + joined_strings(member(requested, "trace_addons"), ",") + "\n");
    out("  EVENTS:  " + json_text(member(requested, "events_override_raw")) + "\n");
    out("  strict:  " + json_text(member(requested, "trace_strict")) + "\n");
    out("\nResolved tracepoints:\n");
    out("  required:     " + joined_strings(member(resolved, "required_tracepoints"), ", ") + "\n");
    out("  best-effort:  " +
        joined_strings(member(resolved, "best_effort_tracepoints_requested"), ", ") + "\n");
    const nlohmann::json* missing = member(dropped, "missing_best_effort");
    if (missing != nullptr && missing->is_array() && !missing->empty()) {
      out("\nDropped (best-effort missing):\n");
      for (const auto& e : *missing)
        out("  - " + json_text(member(&e, "event")) + "\n");
    }
  }

  // With --json the validator's output streams straight through. Otherwise both streams are
  // captured: stdout is parsed and summarised, and captured stderr is printed after the summary.
  // The validator's status is returned either way.
  int32_t run_trace_validate(const TopLevelFlags& flags, const shared::EnvMap& env) {
    TraceCliArgs cli;
    cli.json = flags.json;
    cli.penv = flags.penv;
    RealClock clock(m_host);
    RealSystemProbe system(m_host);
    RealPerfProbe perf("perf", m_host);
    if (flags.json) {
      return trace_validate_json(
          cli, env, clock, system, perf, [this](std::string_view s) { out(s); },
          [this](std::string_view s) { err(s); });
    }
    std::string captured_out;
    std::string captured_err;
    const int32_t status = trace_validate_json(
        cli, env, clock, system, perf, [&](std::string_view s) { captured_out += s; },
        [&](std::string_view s) { captured_err += s; });
    // Parsing runs with exceptions disabled, so malformed output yields a discarded value and no
    // summary rather than a throw.
    auto doc = nlohmann::json::parse(shared::decode_utf8_lossy(captured_out), nullptr, false);
    if (!doc.is_discarded())
      print_trace_summary(doc);
    if (!captured_err.empty())
      err(captured_err);
    return status;
  }

  // ---- Sequence generation -------------------------------------------------------------------

  bool directory_is_writable(const fs::path& dir) {
    // Looks only at mode bits: any write bit for user, group or other counts, without comparing
    // the process's identity. A missing path or a non-directory is not writable.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  }

  std::string sequence_document(const shared::EnvMap& env) {
    shared::yaml::Sequence items;
    items.reserve(env.size());
    for (const auto& [name, value] : env) {
      items.emplace_back(shared::yaml::Mapping{{"name", name}, {"value", value}});
    }
    return shared::yaml::emit_block(shared::yaml::Mapping{{"env", std::move(items)}});
  }

  int32_t generate_sequences(const RunnerRegistry& registry, const shared::EnvMap& env) {
    if (registry.empty()) {
      out("No runners found in the registry.\n");
      return 1;
    }
    const std::string configured = shared::env_or(env, "RUNNER_SYSTEM_SEQUENCE_DIR");
    const fs::path dir =
        configured.empty() ? shared::data_path(shared::k_sequences_subdir) : fs::path(configured);
    std::error_code ec;
    fs::path checked = dir;
    // A target that does not exist yet is judged by its parent, because create_directories below
    // makes it; a missing /data/seq checks /data.
    if (!fs::exists(dir, ec))
      checked = dir.has_parent_path() ? dir.parent_path() : dir;
    if (!directory_is_writable(checked)) {
      err(fmt::format(
          "Sequence path {} is not writable and RUNNER_SYSTEM_SEQUENCE_DIR is not set.\n",
          dir.string()));
      return 1;
    }
    out(fmt::format("Generating sequences for {} runners...\n", registry.size()));
    // A failure for one runner prints an error and moves on to the next runner; the overall status
    // stays 0.
    for (const auto& [key, entry] : registry) {
      const RunnerDefinition& def = entry.definition;
      out(fmt::format("  Generating sequences for {}...\n", key));
      // Resolution uses the same "<key>-runner" program word the engine receives, and logs through
      // the early sink.
      auto resolved =
          resolve_config(def.name, def.env_defaults, {key + "-runner"}, env, early_sink());
      if (!resolved) {
        out(fmt::format("    Error generating sequences for {}: {}\n", key,
                        resolved.error().message));
        continue;
      }
      const fs::path runner_dir = dir / def.name;
      fs::create_directories(runner_dir, ec);
      if (ec || !fs::is_directory(runner_dir)) {
        out(fmt::format("    Error creating sequence dir for {}\n", key));
        continue;
      }
      // "base" is written first with the resolved environment unchanged. Each declared sequence
      // then starts from a fresh copy of that environment and applies its own modifications.
      std::vector<std::string> names{"base"};
      names.insert(names.end(), def.sequences.begin(), def.sequences.end());
      for (const auto& name : names) {
        shared::EnvMap seq_env = resolved->env;
        if (name != "base")
          def.apply_sequence_modifications(seq_env, name);
        // Set after the modifications, so every generated file carries PARTITION_TYPE CUSTOM
        // whatever a sequence sets.
        seq_env["PARTITION_TYPE"] = "CUSTOM";
        const fs::path file = runner_dir / (name + "-seq.yaml");
        // A failed write prints nothing for that file, and the runner is still reported as
        // generated.
        if (shared::write_file_atomic(file, sequence_document(seq_env))) {
          out(fmt::format("    Sequence configuration saved to: {}\n", file.string()));
        }
      }
      out(fmt::format("    Sequences generated for {}\n", key));
    }
    out("Sequence generation complete.\n");
    return 0;
  }

  // ---- Runner selection ----------------------------------------------------------------------

  // RUNNER from a configuration file named by CONFIG_NAME (in CONFIG_PATH, then the working
  // directory), or nullopt.
  std::optional<std::string> runner_from_config_file(const shared::EnvMap& env) {
    const std::string name = shared::env_or(env, "CONFIG_NAME");
    if (name.empty())
      return std::nullopt;
    std::vector<fs::path> candidates;
    const std::string config_path = shared::env_or(env, "CONFIG_PATH");
    if (!config_path.empty())
      candidates.push_back(fs::path(config_path) / name);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, "." stands in, so the name is still tried relative
    // to the process.
    candidates.push_back((ec ? fs::path(".") : cwd) / name);
    for (const auto& candidate : candidates) {
      if (!fs::exists(candidate, ec))
        continue;
      auto loaded = load_config_env(candidate, early_sink());
      // A file that fails to load, or that has no non-empty RUNNER, is skipped. The CONFIG_PATH
      // copy therefore wins only when it actually names a runner.
      if (!loaded)
        continue;
      auto it = loaded->env.find("RUNNER");
      if (it != loaded->env.end() && !it->second.empty())
        return it->second;
    }
    return std::nullopt;
  }

  // flags is taken by non-const reference because pass_through is edited in place before it is
  // handed on.
  int32_t dispatch(const std::string& runner, TopLevelFlags& flags, const RunnerRegistry& registry,
                   const shared::EnvMap& env) {
    auto& pass = flags.pass_through;
    // The harness has a --list of its own; the runner list would hide it.
    if (runner == "test" && flags.list)
      pass.insert(pass.begin() + static_cast<std::ptrdiff_t>(flags.list_at), "--list");
    // --penv is added at the front only when it is not already among the pass-through arguments,
    // so it is never passed twice.
    if (flags.penv && std::find(pass.begin(), pass.end(), "--penv") == pass.end()) {
      pass.insert(pass.begin(), "--penv");
    }
    if (runner == "test") {
      m_host.out().flush();
      // With --help the harness gets only --help, and every other argument is dropped.
      return test_runner::main(flags.help ? std::vector<std::string>{"--help"} : pass, env,
                               m_host.out());
    }
    const RunnerEntry* entry = find_runner(registry, runner);
    if (entry == nullptr) {
      out(fmt::format("Error: Runner '{}' not found.\n", runner));
      print_available(registry);
      return 1;
    }
    // The engine's argv[0] is "<runner>-runner", and --help replaces all pass-through arguments.
    std::vector<std::string> engine_args{runner + "-runner"};
    if (flags.help) {
      engine_args.push_back("--help");
    } else {
      engine_args.insert(engine_args.end(), pass.begin(), pass.end());
    }
    m_host.out().flush();
    // The flush comes first so text already written appears before the engine's output on the
    // shared stream.
    return run_engine(entry->definition, entry->hooks, engine_args, env, m_host);
  }

  // The checks run in a fixed order. A tracing option anywhere rejects the whole line with status
  // 2, then a latency command takes over. After that come the flag modes (sequences, trace list,
  // trace validate, isolation audit), and only then runner selection.
  int32_t run(const std::vector<std::string>& args, const shared::EnvMap& env) {
    // Tracing is chosen by the configuration, never on the command line; say so rather than end
    // without a word.
    static constexpr std::pair<std::string_view, std::string_view> k_trace_options[] = {
        {"--trace-tier", "TRACE_TIER"},
        {"--trace-addons", "TRACE_ADDONS"},
        {"--trace-events", "EVENTS"},
        {"--trace-strict", "TRACE_STRICT"},
        {"--trace-profile", "TRACE_PROFILE"}};
    for (size_t i = 1; i < args.size(); ++i) {
      for (const auto& [option, variable] : k_trace_options) {
        if (args[i] == option) {
          err(
              fmt::format("Error: {} is not a command-line option; set {} in the configuration "
                          "file (or in the environment, with --penv)\n",
                          option, variable));
          return 2;
        }
      }
    }
    // Reading and comparing latency results take every other argument as their own.
    for (const char* command : {"--latency-report", "--latency-compare"}) {
      // The search skips args[0]. If both commands are present, --latency-report wins because it
      // is tried first. The command gets every argument except args[0] and the command word:
      // "runner a --latency-report b" passes {"a","b"}.
      const auto at = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), command);
      if (at == args.end())
        continue;
      std::vector<std::string> rest(args.begin() + 1, at);
      rest.insert(rest.end(), at + 1, args.end());
      const int32_t status =
          std::string_view(command) == "--latency-report"
              ? latency::run_latency_report(rest, m_host.out(), m_host.err(), m_stage_loader)
              : latency::run_latency_compare(rest, m_host.out(), m_host.err(), m_stage_loader);
      // Their output is the result: one that could not be written is no result.
      if (!m_host.out().flush()) {
        m_host.err() << "Error: cannot write to standard output\n";
        return 2;
      }
      return status;
    }
    TopLevelFlags flags = scan_arguments(args);
    const RunnerRegistry registry = build_registry();

    if (flags.generate_sequences)
      return generate_sequences(registry, env);
    if (flags.trace_list)
      return print_trace_list();
    if (flags.trace_validate)
      return run_trace_validate(flags, env);
    if (flags.isolation_audit) {
      std::optional<std::string> runner = flags.runner;
      // Without a runner word, the audit falls back to RUNNER from the environment, but not to a
      // configuration file as a normal run does.
      if (!runner && !shared::env_or(env, "RUNNER").empty())
        runner = shared::env_or(env, "RUNNER");
      return run_isolation_audit_only(runner, flags.pass_through, flags.penv, flags.json, registry,
                                      env, m_host.out(), m_host.err());
    }
    if (flags.runner) {
      // --list with a named runner prints the list instead of running it, except for "test", whose
      // harness takes its own --list.
      if (flags.list && *flags.runner != "test") {
        print_available(registry);
        return 0;
      }
      return dispatch(*flags.runner, flags, registry, env);
    }

    // Runner priority is the command-line word, then a non-empty RUNNER, then a configuration
    // file.
    std::optional<std::string> runner;
    const std::string from_env = shared::env_or(env, "RUNNER");
    if (!from_env.empty()) {
      runner = from_env;
    } else {
      runner = runner_from_config_file(env);
    }
    // Top-level help is printed only when no runner was found; when there is one, --help reaches
    // that runner through dispatch.
    if (!runner && flags.help) {
      print_help(registry);
      return 0;
    }
    // The comparison is also true for nullopt, so --list with no runner at all prints the list.
    if (flags.list && runner != "test") {
      print_available(registry);
      return 0;
    }
    // Leftover arguments with no runner to receive them are an error with status 2 rather than
    // being ignored.
    if (!runner && !flags.pass_through.empty()) {
      std::string joined;
      for (const auto& p : flags.pass_through)
        joined += (joined.empty() ? "" : " ") + p;
      out(fmt::format("Error: unsupported top-level arguments: {}\n", joined));
      return 2;
    }
    if (!runner) {
      err("Error: no runner specified.\nProvide the runner name as an argument, or set "
          "RUNNER.\n\n");
      print_help(registry);
      return 2;
    }
    return dispatch(*runner, flags, registry, env);
  }

 private:
  shared::Host& m_host;
  // May be null; it is passed unchanged to the latency commands.
  const latency::StageLoader* m_stage_loader = nullptr;
  // Until a run's log exists, messages are marked as such.
  const shared::MessageSink m_early_sink = [this](std::string_view line) {
    // Writes to the terminal only, because there is no log file to append to yet.
    out(fmt::format("[LOG NOT INITIALIZED YET] {}\n", line));
  };
};

}  // namespace

int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env,
                 shared::Host& host, const latency::StageLoader* stage_loader) {
  const int32_t status = RunnerCli(host, stage_loader).run(args, env);
  // The final flush makes sure output buffered by out reaches the terminal before the status is
  // returned.
  host.out().flush();
  return status;
}

}  // namespace tarnwell::runner_impl
