/*
 * Implements the materialize verb. It collects the stage directory, an optional runtime-config
 * override, --dry-run and the placement-map options. It then computes CPU placement for the stage
 * against the topology under sysfs_path. Without --dry-run it writes the placement into the staged
 * configs; with --dry-run it only reports it. Both routes produce the same list of assignments,
 * which feeds an optional placement map and one line per workload.
 */
#include "system/system_cli_materialize.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "shared/cpu.hpp"
#include "system/placement_map.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

const std::string& materialize_help_text() {
  static const std::string text =
      "tarnwell system materialize \u2014 compute CPU placement into staged configs\n"
      "\n"
      "Usage: tarnwell system materialize --from-stage <STAGE_DIR> [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --from-stage <DIR>       Staged simulation directory (required)\n"
      "  --runtime-config <PATH>  Override runtime config file\n"
      "                           (default: <STAGE_DIR>/system.yaml)\n"
      "  --dry-run                Print assignments without writing files\n"
      "  -h, --help               Show this help message\n";
  return text;
}

int32_t handle_materialize(const std::vector<std::string>& args, const CliStreams& streams,
                           const fs::path& sysfs_path) {
  std::optional<std::string> stage;
  std::optional<fs::path> runtime_config;
  bool dry_run = false;
  PlacementMapOptions map_options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(materialize_help_text());
      return 0;
    }
    // The two value options share one missing-value check and consume their value.
    if (arg == "--from-stage" || arg == "--runtime-config") {
      if (i + 1 >= args.size()) {
        streams.err(fmt::format("Error: {} requires a value.\n", arg));
        return 2;
      }
      if (arg == "--from-stage")
        stage = args[++i];
      else
        runtime_config = args[++i];
      continue;
    }
    if (arg == "--dry-run") {
      dry_run = true;
      continue;
    }
    // A parse error here is a usage error (2). A true result means the option was taken (possibly
    // with its value), and false falls through. This check runs before the unknown-option test so
    // that map options are not rejected.
    if (auto taken = take_placement_map_option(args, i, map_options); !taken) {
      streams.err(fmt::format("Error: {}\n", taken.error()));
      return 2;
    } else if (*taken) {
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      streams.err(
          fmt::format("Error: unknown option '{}' for 'tarnwell system materialize'.\n", arg));
      streams.err(materialize_help_text());
      return 2;
    }
    // A positional argument names the stage only when no stage is set yet. A later --from-stage
    // still replaces it.
    if (stage) {
      streams.err(fmt::format("Error: unexpected argument '{}'.\n", arg));
      return 2;
    }
    stage = arg;
  }
  // Without a stage, the current directory is used if it holds k_manifest_file. Otherwise this is
  // a usage error.
  if (!stage) {
    std::error_code ec;
    if (!fs::exists(k_manifest_file, ec)) {
      streams.err("Error: no stage directory provided.\n");
      streams.err(materialize_help_text());
      return 2;
    }
    stage = std::string(".");
  }

  if (dry_run)
    streams.err("dry-run: computing CPU placement (not writing files)...\n");
  auto placement = compute_stage_placement(*stage, runtime_config, sysfs_path);
  // Both routes, or the placement failure, fill this one result, so the error handling and
  // printing below are shared.
  std::expected<std::vector<CpuAssignment>, SystemRenderError> assignments;
  if (!placement) {
    assignments = std::unexpected(placement.error());
  } else if (dry_run) {
    assignments = placement->assignments;
  } else {
    auto result = write_stage_placement(*stage, *placement);
    if (result)
      assignments = std::move(result->assignments);
    else
      assignments = std::unexpected(result.error());
  }
  if (!assignments) {
    streams.err(fmt::format("Error: {}\n", assignments.error().display()));
    // An Io failure exits 1, and every other error kind exits 2.
    return assignments.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  // placement holds a value here, because a failed placement made assignments an error and
  // returned above.
  if (map_options.wanted()) {
    // The CPU side of sysfs sits beside the node side: /sys/devices/system/{node,cpu}.
    auto input = placement_map_for_stage(*placement, sysfs_path.parent_path() / "cpu");
    // A failure to build the map exits 1.
    if (!input) {
      streams.err(fmt::format("Error: placement map: {}\n", input.error()));
      return 1;
    }
    const int32_t status = emit_placement_map_input(*input, map_options.text, map_options.svg_path,
                                                    [&](std::string_view t) { streams.err(t); });
    // A nonzero status from the map output is returned before any assignment lines are printed.
    if (status != 0)
      return status;
  }
  // Only dry-run lines go to out. Otherwise the same lines go to err, indented by two spaces, as a
  // report of what was written.
  for (const auto& a : *assignments) {
    const std::string line = fmt::format("{}: LOAD_CPUS={} MEASUREMENT_CPUS={}\n", a.workload_name,
                                         shared::format_cpu_range(a.load_cpus),
                                         shared::format_cpu_range(a.measurement_cpus));
    if (dry_run)
      streams.out(line);
    else
      streams.err(fmt::format("  {}", line));
  }
  return 0;
}

}  // namespace tarnwell::system
