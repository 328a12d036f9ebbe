/*
 * Dispatches the `tarnwell system` command line to its verbs. The three entry points fill in
 * defaults in layers: the executor-only form adds the process streams, and the streams form adds
 * the real apply host. The full form then does the parsing. Global options are read first, and the
 * first word that is not an option is the verb. Everything after the verb goes unparsed to that
 * verb's handler, whose return value becomes the exit status. Only the apply handler receives the
 * global --backend value, the executor and the host.
 */
#include "system/system_cli.hpp"

#include <fmt/format.h>

#include <optional>

#include "system/system_apply_run.hpp"
#include "system/system_cli_apply.hpp"
#include "system/system_cli_materialize.hpp"
#include "system/system_cli_registry.hpp"
#include "system/system_cli_render.hpp"
#include "system/system_cli_stage.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {
// The text is built once, on first use. Callers get a reference to the same string on every call.
const std::string& system_help_text() {
  static const std::string text =
      "tarnwell system \u2014 system-level operations\n"
      "\n"
      "Usage: tarnwell system [OPTIONS] <VERB> [VERB_OPTS...] [-- BACKEND_ARGS...]\n"
      "\n"
      "Verbs:\n"
      "  render       Render Pod YAML from a simulation profile\n"
      "  apply        Render + execute pods via a backend\n"
      "  stage        Stage a profile into a reusable simulation folder\n"
      "  materialize  Compute CPU placement and write it into staged configs\n"
      "  registry     List, inspect, or stage shipped profile templates\n"
      "\n"
      "Options:\n"
      "  --backend <NAME>   Execution backend: kube-play, podman-run, taskset\n"
      "                     (default: profile's spec.backend, or kube-play)\n"
      "  -h, --help         Show this help message\n";
  return text;
}

int32_t cli_main_with_executor(const std::vector<std::string>& args, const shared::EnvMap& env,
                               CommandExecutor& executor) {
  return cli_main_with_streams(args, env, executor, standard_streams());
}

int32_t cli_main_with_streams(const std::vector<std::string>& args, const shared::EnvMap& env,
                              CommandExecutor& executor, const CliStreams& streams) {
  return cli_main_with_streams(args, env, executor, streams, real_apply_host());
}

int32_t cli_main_with_streams(const std::vector<std::string>& args, const shared::EnvMap& env,
                              CommandExecutor& executor, const CliStreams& streams,
                              const ApplyHost& host) {
  // Used by the apply verb only.
  std::optional<std::string> backend;
  // The loop starts at 1 because args[0] is the word "system". Global options count only before
  // the verb, since the loop returns as soon as it meets a verb. For example,
  // ["system","--backend","taskset","apply","p.yaml"] sets backend to "taskset" and hands
  // ["p.yaml"] to apply.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--backend") {
      if (i + 1 >= args.size()) {
        streams.err("Error: --backend requires a value.\n");
        return 2;
      }
      // This consumes the value as well. When --backend is repeated, the last value wins.
      backend = args[++i];
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      streams.err(system_help_text());
      return 0;
    }
    // Any argument that starts with a dash is an option here. An empty argument skips this test
    // and is reported below as an unknown verb ''.
    if (!arg.empty() && arg[0] == '-') {
      streams.err(fmt::format("Error: unknown option '{}' for 'tarnwell system'.\n", arg));
      streams.err(system_help_text());
      return 2;
    }
    // Everything after the verb is passed on, including any "--" and the backend arguments that
    // follow it.
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        args.end());
    if (arg == "render")
      return handle_render(rest, streams);
    if (arg == "stage")
      return handle_stage(rest, streams);
    if (arg == "registry")
      return handle_registry(rest, env, streams);
    if (arg == "materialize")
      return handle_materialize(rest, streams, std::string(k_sysfs_node_path));
    if (arg == "apply")
      return handle_apply(rest, backend, executor, host, streams);
    streams.err(fmt::format("Error: unknown verb '{}' for 'tarnwell system'.\n", arg));
    streams.err(system_help_text());
    return 2;
  }
  // Nothing given, or only global options: show what can be done.
  streams.err(system_help_text());
  // A bare `tarnwell system` prints the help and succeeds with 0. It is not treated as a usage
  // error (2).
  return 0;
}

}  // namespace tarnwell::system
