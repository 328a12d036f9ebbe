/*
 * Handles the stage command: it reads the command line, checks the target options, turns the
 * profile into a stage directory through stage_from_path, and, with a Kubernetes target, adds the
 * cluster pod files computed from the stage's placement. take_stage_option is declared in the
 * header, so it can read staging options for other command lines too, and it reports a missing
 * value on its own. A runtime configuration named with --runtime-config is checked before staging
 * and read again afterwards. Failures print "Error:" and return 1 for I/O-kind errors and 2
 * otherwise.
 */
#include "system/system_cli_stage.hpp"

#include <fmt/format.h>

#include <optional>

#include "system/kubernetes_stage.hpp"
#include "system/system_cli_render.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {

const std::string& stage_help_text() {
  // This is a function-local static, built once, so the returned reference stays valid.
  static const std::string text =
      "tarnwell system stage \u2014 stage a profile into a simulation folder\n"
      "\n"
      "Usage: tarnwell system stage <PROFILE.yaml> [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --stage-root <DIR>       Root directory for staged simulations\n"
      "                           (default: /var/lib/tarnwell/stages)\n"
      "  --stage-name <NAME>      Override simulation folder name\n"
      "                           (default: profile metadata.name)\n"
      "  --container-base-dir <DIR>  Container mount point for base run dir\n"
      "                              (default: /var/log/tarnwell)\n"
      "  --overwrite              Allow overwriting an existing stage directory\n"
      "  --verbose                Print paths written to stderr\n"
      "  -h, --help               Show this help message\n"
      "\n"
      "Output: <stage-root>/<stage-name>/ with pods/, configs/, manifest.json\n"
      "Note: stage does not accept passthrough args ('--').\n";
  return text;
}

StageOptionTake take_stage_option(const std::vector<std::string>& args, std::size_t& i,
                                  StageOptions& options, const CliStreams& streams) {
  const std::string& arg = args[i];
  // These two flags can only be switched on, so repeating one has no further effect.
  if (arg == "--verbose" || arg == "--overwrite") {
    (arg == "--verbose" ? options.verbose : options.overwrite) = true;
    return StageOptionTake::Taken;
  }
  // Any other argument is left untouched for the caller, including unknown options, and `i` does
  // not move.
  if (arg != "--stage-root" && arg != "--stage-name" && arg != "--container-base-dir")
    return StageOptionTake::NotStageOption;
  if (i + 1 >= args.size()) {
    streams.err(fmt::format("Error: {} requires a value.\n", arg));
    return StageOptionTake::MissingValue;
  }
  // A repeated value option overwrites the earlier value.
  const std::string& value = args[++i];
  if (arg == "--stage-root")
    options.stage_root = value;
  else if (arg == "--stage-name")
    options.stage_name = value;
  else
    options.container_base_dir = value;
  return StageOptionTake::Taken;
}

namespace {

struct StageArgs {
  // The stage root and container base directory start at their defaults. stage_name stays empty,
  // so stage_from_path falls back to the profile name.
  StageOptions options{std::string(k_default_stage_root),
                       std::string(k_default_container_base_dir)};
  std::optional<std::string> profile;
  // --target kubernetes and its --runtime-config (for the kubernetes block of system.yaml).
  std::optional<std::string> target;
  std::optional<std::string> runtime_config;
};

// Reads the command line into `parsed`. Returns the status to end with when it decides the command
// (help, or a usage error already reported), nullopt to go on.
std::optional<int32_t> parse_stage_args(const std::vector<std::string>& args,
                                        const CliStreams& streams, StageArgs& parsed) {
  // An empty command line gets the same message and help text as a command line that names options
  // but no profile.
  if (args.empty()) {
    streams.err("Error: no profile path provided.\n");
    streams.err(stage_help_text());
    return 2;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(stage_help_text());
      return 0;
    }
    // Target options are recognized here, before take_stage_option sees the argument. A value is
    // taken even if it starts with '-'.
    if (arg == "--target" || arg == "--runtime-config") {
      if (i + 1 >= args.size()) {
        streams.err(fmt::format("Error: {} requires a value.\n", arg));
        return 2;
      }
      (arg == "--target" ? parsed.target : parsed.runtime_config) = args[++i];
      continue;
    }
    if (arg == "--") {
      streams.err("Error: stage does not accept passthrough args ('--').\n");
      return 2;
    }
    if (const auto taken = take_stage_option(args, i, parsed.options, streams);
        taken != StageOptionTake::NotStageOption) {
      // The missing value has already been reported by take_stage_option, so only the status
      // remains.
      if (taken == StageOptionTake::MissingValue)
        return 2;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      streams.err(fmt::format("Error: unknown option '{}' for 'tarnwell system stage'.\n", arg));
      streams.err(stage_help_text());
      return 2;
    }
    if (parsed.profile) {
      streams.err(
          fmt::format("Error: unexpected argument '{}'; only one profile path allowed.\n", arg));
      return 2;
    }
    parsed.profile = arg;
  }
  if (!parsed.profile) {
    streams.err("Error: no profile path provided.\n");
    streams.err(stage_help_text());
    return 2;
  }
  if (auto checked = check_target_options(parsed.target, parsed.runtime_config); !checked) {
    streams.err(fmt::format("Error: {}\n", checked.error()));
    return 2;
  }
  return std::nullopt;
}

// Adds the cluster form of the staged pods, placed as materialize would place them, on the given
// runtime configuration (else the stage's own system.yaml); only the number of CPUs reaches the
// cluster pods.
std::expected<std::size_t, SystemRenderError> stage_for_kubernetes(
    const std::filesystem::path& stage, const std::optional<std::string>& runtime_config) {
  auto placement = compute_stage_placement(
      stage, runtime_config ? std::optional<std::filesystem::path>(*runtime_config) : std::nullopt,
      std::string(k_sysfs_node_path));
  if (!placement)
    return std::unexpected(placement.error());
  auto runtime = runtime_config ? parse_runtime_config(*runtime_config)
                                : parse_runtime_config(stage / k_runtime_config_file);
  if (!runtime)
    return std::unexpected(runtime.error());
  if (auto written = write_kubernetes_stage_pods(stage, *placement, runtime->kubernetes); !written)
    return std::unexpected(written.error());
  return placement->manifest.pods.size();
}

}  // namespace

int32_t handle_stage(const std::vector<std::string>& args, const CliStreams& streams) {
  StageArgs parsed;
  if (const auto ended = parse_stage_args(args, streams, parsed))
    return *ended;
  // Maps I/O errors to status 1 and every other kind to status 2, matching the codes documented in
  // the header.
  auto fail = [&](const SystemRenderError& error) {
    streams.err(fmt::format("Error: {}\n", error.display()));
    return error.kind == SystemRenderError::Kind::Io ? 1 : 2;
  };
  // A --runtime-config that cannot be read stops the command before anything is staged.
  if (parsed.target) {
    // The parsed configuration is discarded. stage_for_kubernetes reads the file again after
    // staging.
    if (auto read = read_target_runtime_config(parsed.runtime_config); !read)
      return fail(read.error());
  }
  // The sink adds the line break. stage_from_path passes lines only when --verbose is set.
  auto staged = stage_from_path(*parsed.profile, parsed.options, [&](std::string_view line) {
    streams.err(fmt::format("{}\n", line));
  });
  if (!staged)
    return fail(staged.error());
  if (parsed.target) {
    // This runs only after the stage has been fully written. If it fails, the stage is left on
    // disk and the status is still nonzero.
    auto pods = stage_for_kubernetes(staged->stage_path, parsed.runtime_config);
    if (!pods)
      return fail(pods.error());
    if (parsed.options.verbose)
      streams.err(fmt::format("  wrote {} pods for kubernetes\n", *pods));
  }
  return 0;
}

}  // namespace tarnwell::system
