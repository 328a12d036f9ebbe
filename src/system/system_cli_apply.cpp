/*
 * Implements the apply verb. handle_apply parses its arguments into ApplyArgs through three lookup
 * tables (value options, value options with defaults, and flags). It then takes one of three
 * routes: an explicit --from-stage directory, the current directory when it holds the manifest
 * file, or a profile path. For a profile path, apply_profile first stages the profile into a
 * WorkDir. Every route hands apply_stage a StageApplyRequest built by stage_request. WorkDir owns
 * the staging directory and deletes it on destruction unless the user named it, --keep was given,
 * or kube-play pods started writing into it.
 */
#include "system/system_cli_apply.hpp"

#include <fmt/format.h>

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "shared/fs.hpp"
#include "system/backend_kind.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

// These are the parsed apply options, and the initial values are the ones used when an option is
// absent. mount_dir_given records whether --mount-dir was passed, because mount_dir alone cannot
// tell the default apart from an explicit value equal to it.
struct ApplyArgs {
  std::optional<std::string> work_dir;
  std::string mount_dir{k_default_container_base_dir};
  std::string config_mode = "file";
  std::string container_base_run_dir{k_default_container_base_dir};
  std::optional<std::string> from_stage;
  std::optional<std::string> runtime_config;
  std::optional<std::string> profile;
  bool keep = false;
  bool stop_on_error = true;
  bool force = false;
  bool verbose = false;
  bool concurrent = false;
  bool wait = false;
  bool mount_dir_given = false;
  std::vector<std::string> backend_args;
};

// Options taking a value, and where it goes.
std::optional<std::string>* value_slot(ApplyArgs& a, const std::string& option) {
  // Returns null for any option not listed here, so handle_apply can also try text_slot and
  // flag_slot. The three tables share no option name, so at most one of them matches.
  if (option == "--work-dir")
    return &a.work_dir;
  if (option == "--from-stage")
    return &a.from_stage;
  if (option == "--runtime-config")
    return &a.runtime_config;
  return nullptr;
}

// These value options write straight into a string that already holds a default, rather than into
// an optional.
std::string* text_slot(ApplyArgs& a, const std::string& option) {
  if (option == "--mount-dir")
    return &a.mount_dir;
  if (option == "--config-mode")
    return &a.config_mode;
  if (option == "--container-base-run-dir")
    return &a.container_base_run_dir;
  return nullptr;
}

// Each listed flag sets its field to true. --no-stop-on-error is handled separately because it
// clears a field that defaults to true.
bool* flag_slot(ApplyArgs& a, const std::string& option) {
  if (option == "--keep")
    return &a.keep;
  if (option == "--force")
    return &a.force;
  if (option == "--verbose")
    return &a.verbose;
  if (option == "--concurrent")
    return &a.concurrent;
  if (option == "--wait")
    return &a.wait;
  return nullptr;
}

// Copies the parsed options into a request. The stage directory and backend come from the caller
// because they differ by route: the --from-stage path, ".", or the work dir joined with the staged
// name. runtime_config is set only when it was given.
StageApplyRequest stage_request(const ApplyArgs& a, fs::path stage,
                                std::optional<std::string> backend) {
  StageApplyRequest r;
  r.stage_dir = std::move(stage);
  r.backend = std::move(backend);
  if (a.runtime_config)
    r.runtime_config = fs::path(*a.runtime_config);
  r.mount_dir = a.mount_dir;
  r.container_base_run_dir = a.container_base_run_dir;
  r.backend_args = a.backend_args;
  r.stop_on_error = a.stop_on_error;
  r.force = a.force;
  r.verbose = a.verbose;
  r.concurrent = a.concurrent;
  r.wait = a.wait;
  r.mount_dir_given = a.mount_dir_given;
  return r;
}

// Precondition: a.profile holds a value, which handle_apply ensures before calling. The function
// resolves the work dir, stages the profile into it, picks the backend and runs apply_stage,
// returning its status.
int32_t apply_profile(const ApplyArgs& a, const std::optional<std::string>& global_backend,
                      CommandExecutor& executor, const ApplyHost& host, const CliStreams& streams) {
  auto work = resolve_work_dir(a.work_dir, a.keep);
  if (!work) {
    streams.err(fmt::format("Error: {}\n", work.error()));
    return 1;
  }
  // Only an auto-created temporary directory has a path the user does not already know, so the
  // path is printed only in that case.
  if (a.keep && !a.work_dir)
    streams.err(fmt::format("keeping work dir: {}\n", work->path().string()));
  StageOptions options{work->path().string(), a.container_base_run_dir, std::nullopt, true,
                       a.verbose};
  // Staging progress arrives as bare lines, and each one is written to err with a line break
  // added.
  auto manifest = stage_from_path(
      *a.profile, options, [&](std::string_view line) { streams.err(fmt::format("{}\n", line)); });
  if (!manifest) {
    streams.err(fmt::format("Error: {}\n", manifest.error().display()));
    // An Io failure exits 1, and every other error kind exits 2.
    return manifest.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  // Backend precedence is the global --backend, then the profile's spec.backend, then the name of
  // k_default_backend. For example, with no --backend and a profile that says "taskset", the
  // backend is taskset.
  std::optional<std::string> backend = global_backend;
  if (!backend)
    backend = manifest->profile_backend.value_or(std::string(backend_name(k_default_backend)));
  StageApplyRequest request = stage_request(a, work->path() / manifest->stage_name, backend);
  // kube-play pods write their run trees into the stage while they run: an apply that owns a
  // temporary stage waits for them instead of deleting it under them, and keeps it for the
  // results.
  const bool owns_results = backend_from_name(*backend) == Backend::KubePlay && work->removes();
  if (owns_results)
    request.wait = true;
  // The other backends' temporary stage goes with the apply: no latency report is kept there.
  request.stage_is_temporary = work->removes() && !owns_results;
  const StageApplyOutcome outcome = apply_stage(request, executor, host, streams);
  // The stage is kept only if pods actually started. If none started, the temporary directory is
  // still removed when `work` is destroyed on return.
  if (owns_results && outcome.pods_started) {
    work->keep();
    streams.err(fmt::format("the pods' run trees are in {}\n", request.stage_dir.string()));
    streams.err(fmt::format("keeping work dir: {}\n", work->path().string()));
  }
  return outcome.status;
}

}  // namespace

// Errors from remove_all are swallowed, so the destructor cannot throw. An empty path, as left in
// a moved-from object, is skipped.
WorkDir::~WorkDir() {
  if (m_remove && !m_path.empty()) {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
}

// Clearing the source's path and flag means only the new object can remove the directory.
// resolve_work_dir relies on this move when it returns a WorkDir inside std::expected.
WorkDir::WorkDir(WorkDir&& other) noexcept
    : m_path(std::move(other.m_path)), m_remove(other.m_remove) {
  other.m_path.clear();
  other.m_remove = false;
}

std::expected<WorkDir, std::string> resolve_work_dir(const std::optional<std::string>& work_dir,
                                                     bool keep) {
  // A directory named by the user is created together with any missing parents. A directory that
  // already exists is accepted. Such a directory is never removed.
  if (work_dir) {
    std::error_code ec;
    fs::create_directories(*work_dir, ec);
    if (ec)
      return std::unexpected(
          fmt::format("cannot create work dir '{}': {}", *work_dir, ec.message()));
    return WorkDir(*work_dir, false);
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // If the system temporary path cannot be determined, /tmp is used instead.
  if (ec)
    base = "/tmp";
  std::string pattern = (base / "tarnwell-apply-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern then holds
  // the real path. errno is read immediately after the failed call.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("cannot create temp dir: {}", shared::errno_text(errno)));
  // The temporary directory is removed on destruction unless --keep was given.
  return WorkDir(pattern, !keep);
}

const std::string& apply_help_text() {
  static const std::string text =
      "tarnwell system apply \u2014 render + execute pods via backend\n"
      "\n"
      "Usage: tarnwell system [--backend <NAME>] apply <PROFILE.yaml> [OPTIONS] [-- "
      "BACKEND_ARGS...]\n"
      "       tarnwell system apply --from-stage <STAGE_DIR> [OPTIONS] [-- BACKEND_ARGS...]\n"
      "\n"
      "Backends:\n"
      "  kube-play    podman kube play per pod file (default)\n"
      "  podman-run   podman run per pod with file-based config (default)\n"
      "  taskset      taskset per pod with generated runner config\n"
      "\n"
      "Options:\n"
      "  --work-dir <DIR>       Directory for rendered YAML files (default: temp dir)\n"
      "  --mount-dir <DIR>      Host mount directory for podman-run (default: /var/log/tarnwell)\n"
      "  --config-mode <MODE>   Config passing mode for podman-run:\n"
      "                           file \u2014 write config YAML + mount + CONFIG_NAME (default)\n"
      "                           env  \u2014 pass all env vars via -e flags (legacy)\n"
      "  --container-base-run-dir <DIR>\n"
      "                         Container base run directory for file mode\n"
      "                         (default: /var/log/tarnwell)\n"
      "  --from-stage <DIR>     Apply pods from a staged simulation directory\n"
      "                         (kube-play backend only; reads manifest.json)\n"
      "  --keep                 Keep temp dir after execution\n"
      "  --no-stop-on-error     Continue past failing pod applies\n"
      "  --force                Force-replace running simulations during pre-run cleanup\n"
      "  --verbose              Print file/command info to stderr\n"
      "  -h, --help             Show this help message\n"
      "\n"
      "Arguments after '--' are passed to the backend command.\n"
      "Backend can also be set in the profile YAML via spec.backend.\n";
  return text;
}

int32_t handle_apply(const std::vector<std::string>& args,
                     const std::optional<std::string>& backend, CommandExecutor& executor,
                     const ApplyHost& host, const CliStreams& streams) {
  // Only the part before "--" is parsed. Everything after it goes verbatim into backend_args.
  const SplitArgs split = split_at_double_dash(args);
  ApplyArgs a;
  a.backend_args = split.after;
  const auto& opts = split.before;
  for (std::size_t i = 0; i < opts.size(); ++i) {
    const std::string& arg = opts[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(apply_help_text());
      return 0;
    }
    // Looking up both value tables first lets a single branch report a missing value for all six
    // value options.
    std::optional<std::string>* optional_value = value_slot(a, arg);
    std::string* text_value = text_slot(a, arg);
    if (optional_value != nullptr || text_value != nullptr) {
      if (i + 1 >= opts.size()) {
        streams.err(fmt::format("Error: {} requires a value.\n", arg));
        return 2;
      }
      if (optional_value != nullptr)
        *optional_value = opts[++i];
      else
        *text_value = opts[++i];
      // This records that --mount-dir was given explicitly, even when its value equals the
      // default.
      if (arg == "--mount-dir")
        a.mount_dir_given = true;
      continue;
    }
    if (bool* flag = flag_slot(a, arg)) {
      *flag = true;
      continue;
    }
    if (arg == "--no-stop-on-error") {
      a.stop_on_error = false;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      streams.err(fmt::format("Error: unknown option '{}' for 'tarnwell system apply'.\n", arg));
      streams.err(apply_help_text());
      return 2;
    }
    // Only one positional argument, the profile path, is accepted. A second one is a usage error.
    if (a.profile) {
      streams.err(
          fmt::format("Error: unexpected argument '{}'; only one profile path allowed.\n", arg));
      return 2;
    }
    a.profile = arg;
  }

  // The check runs after the loop, so only the last --config-mode is validated.
  if (a.config_mode != "file" && a.config_mode != "env") {
    streams.err(
        fmt::format("Error: --config-mode must be 'file' or 'env' (got '{}').\n", a.config_mode));
    return 2;
  }
  if (a.from_stage && a.profile) {
    streams.err("Error: --from-stage and a profile path are mutually exclusive.\n");
    return 2;
  }
  if (a.from_stage)
    return handle_apply_from_stage(stage_request(a, *a.from_stage, backend), executor, host,
                                   streams);
  // With neither a stage nor a profile, the current directory is used as the stage if
  // k_manifest_file exists there. An error from exists counts as the file being absent.
  if (!a.profile) {
    std::error_code ec;
    if (fs::exists(k_manifest_file, ec))
      return handle_apply_from_stage(stage_request(a, ".", backend), executor, host, streams);
    streams.err("Error: no profile path provided.\n");
    streams.err("Hint: use --from-stage <DIR>, or run from a staged directory.\n");
    streams.err(apply_help_text());
    return 2;
  }
  return apply_profile(a, backend, executor, host, streams);
}

}  // namespace tarnwell::system
