/*
 * Handles the render command: it reads the command line, optionally loads a runtime configuration
 * for a Kubernetes target, renders the profile into pod YAML, optionally emits a placement map,
 * and writes the pods to a directory, a file or standard output. handle_render runs these steps in
 * that order, and RenderArgs carries the parsed command line between them. Each step that fails
 * writes its message to the error stream and ends the command. I/O-kind errors give status 1, and
 * the other errors give status 2.
 */
#include "system/system_cli_render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/fs.hpp"
#include "shared/process.hpp"
#include "system/kubernetes_pod.hpp"
#include "system/placement_map.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_render.hpp"
#include "system/system_runtime_config.hpp"

namespace tarnwell::system {
namespace {

// Writes the whole text to `path`. A regular file (new or old) is replaced atomically, so a
// failure leaves the old content; a device or FIFO (/dev/stdout, a named pipe) cannot be replaced
// and is written in place. Error: the system's text.
std::expected<void, std::string> write_output_file(const std::string& path, std::string_view text) {
  // When stat fails, for example because the file does not exist yet, the new file takes the
  // atomic route. Directories also go to write_file_atomic instead of being opened for writing
  // here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    return shared::write_file_atomic(path, text);
  // No O_CREAT is needed, because stat has just found the path. O_TRUNC empties whatever the
  // device or pipe target held before.
  shared::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(shared::errno_text(errno));
  if (auto written = shared::write_all(fd.get(), text); !written)
    return written;
  // close is called explicitly through release() so that its error can be reported. After
  // release(), the UniqueFd no longer owns the descriptor.
  if (::close(fd.release()) != 0)
    return std::unexpected(shared::errno_text(errno));
  return {};
}

// An optional field stays empty when its option is absent. A repeated option overwrites the
// earlier value.
struct RenderArgs {
  std::optional<std::string> profile;
  std::optional<std::string> out_dir;
  std::optional<std::string> out_file;
  PlacementMapOptions map_options;
  // --target kubernetes and its --runtime-config (for the kubernetes block of system.yaml).
  std::optional<std::string> target;
  std::optional<std::string> runtime_config;
};

}  // namespace

// An unknown target is reported before a missing target. For example, "--runtime-config c.yaml"
// alone fails with "requires --target kubernetes", while "--target docker --runtime-config c.yaml"
// fails with "unknown target 'docker'".
std::expected<void, std::string> check_target_options(
    const std::optional<std::string>& target, const std::optional<std::string>& runtime_config) {
  if (target && *target != k_kubernetes_target)
    return std::unexpected(
        fmt::format("unknown target '{}'; the only target is '{}'", *target, k_kubernetes_target));
  if (runtime_config && !target)
    return std::unexpected(std::string("--runtime-config requires --target kubernetes"));
  return {};
}

// The existence check yields a Kind::Io error, which the handlers turn into status 1. exists with
// an error_code also returns false when the path cannot be examined, and that case gets the same
// "no such file" text. Every other failure comes from parse_runtime_config with its own kind.
std::expected<RuntimeConfig, SystemRenderError> read_target_runtime_config(
    const std::optional<std::string>& path) {
  if (!path)
    return RuntimeConfig{};
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec))
    return std::unexpected(
        SystemRenderError{SystemRenderError::Kind::Io,
                          fmt::format("cannot read runtime config '{}': no such file", *path)});
  return parse_runtime_config(*path);
}

const std::string& render_help_text() {
  // This is a function-local static, built once on the first call, so the returned reference stays
  // valid.
  static const std::string text =
      "tarnwell system render \u2014 render Pod YAML from a simulation profile\n"
      "\n"
      "Usage: tarnwell system render <PROFILE.yaml> [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --out-dir <DIR>    Write one file per pod to DIR\n"
      "  --out-file <FILE>  Write all pods to FILE (use '-' for stdout)\n"
      "  -h, --help         Show this help message\n"
      "\n"
      "Default: --out-file - (stdout)\n"
      "Note: render does not accept passthrough args ('--').\n";
  return text;
}

namespace {

// Reads the command line into `parsed`. Returns the status to end with when it decides the command
// (help, or a usage error already reported), nullopt to go on. Every check runs before the profile
// is read, so a bad command line never touches the file system.
std::optional<int32_t> parse_render_args(const std::vector<std::string>& args,
                                         const CliStreams& streams, RenderArgs& parsed) {
  // Each value option consumes the next argument through ++i. That is why "--out-file -" takes "-"
  // as its value, while a lone "-" elsewhere falls into the unknown-option branch below.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(render_help_text());
      // Help wins only if no earlier argument has already ended the loop. For example, "--bogus
      // -h" exits with status 2.
      return 0;
    }
    if (arg == "--") {
      streams.err("Error: render does not accept passthrough args ('--').\n");
      return 2;
    }
    if (arg == "--out-dir" || arg == "--out-file" || arg == "--target" ||
        arg == "--runtime-config") {
      if (i + 1 >= args.size()) {
        streams.err(fmt::format("Error: {} requires a value.\n", arg));
        return 2;
      }
      std::optional<std::string>& slot = arg == "--out-dir"    ? parsed.out_dir
                                         : arg == "--out-file" ? parsed.out_file
                                         : arg == "--target"   ? parsed.target
                                                               : parsed.runtime_config;
      slot = args[++i];
      continue;
    }
    // An error value from take_placement_map_option ends the command with status 2. A value of
    // true means the argument was taken as a map option. A value of false lets the argument fall
    // through to the checks below.
    if (auto taken = take_placement_map_option(args, i, parsed.map_options); !taken) {
      streams.err(fmt::format("Error: {}\n", taken.error()));
      return 2;
    } else if (*taken) {
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      streams.err(fmt::format("Error: unknown option '{}' for 'tarnwell system render'.\n", arg));
      streams.err(render_help_text());
      return 2;
    }
    if (parsed.profile) {
      streams.err(
          fmt::format("Error: unexpected argument '{}'; only one profile path allowed.\n", arg));
      return 2;
    }
    parsed.profile = arg;
  }
  // These checks run after the loop, so the order of options on the command line does not matter
  // to them.
  if (parsed.out_dir && parsed.out_file) {
    streams.err("Error: --out-dir and --out-file are mutually exclusive.\n");
    return 2;
  }
  if (!parsed.profile) {
    streams.err("Error: no profile path provided.\n");
    streams.err(render_help_text());
    return 2;
  }
  if (auto checked = check_target_options(parsed.target, parsed.runtime_config); !checked) {
    streams.err(fmt::format("Error: {}\n", checked.error()));
    return 2;
  }
  return std::nullopt;
}

// Writes the rendered pods where the command line asked: one file per pod in --out-dir (for a
// cluster, each as its Kubernetes form), or the whole stream to --out-file (standard output by
// default).
int32_t write_rendered(const RenderArgs& parsed, const RenderResult& rendered,
                       const std::optional<KubernetesSettings>& cluster,
                       const CliStreams& streams) {
  // With a cluster, each pod is converted by kubernetes_pod_from_rendered; otherwise it is
  // converted by planned_pod_to_pod_yaml. Each written name is reported on the error stream,
  // prefixed by the directory.
  if (parsed.out_dir) {
    std::vector<PodYaml> pods;
    pods.reserve(rendered.pods.size());
    for (const auto& pod : rendered.pods)
      pods.push_back(cluster ? kubernetes_pod_from_rendered(pod, *cluster)
                             : planned_pod_to_pod_yaml(pod));
    auto names = write_pod_files(pods, *parsed.out_dir);
    if (!names) {
      streams.err(fmt::format("Error: {}\n", names.error()));
      return 1;
    }
    for (const auto& name : *names)
      streams.err(fmt::format("wrote {}/{}\n", *parsed.out_dir, name));
    return 0;
  }
  // A missing --out-file behaves like "-". Writing to standard output prints no "wrote" line.
  const std::string target = parsed.out_file.value_or("-");
  if (target == "-") {
    if (auto written = streams.out(rendered.yaml); !written) {
      streams.err(fmt::format("Error: cannot write to standard output: {}\n", written.error()));
      return 1;
    }
    return 0;
  }
  if (auto written = write_output_file(target, rendered.yaml); !written) {
    streams.err(fmt::format("Error: cannot write '{}': {}\n", target, written.error()));
    return 1;
  }
  streams.err(fmt::format("wrote {}\n", target));
  return 0;
}

}  // namespace

int32_t handle_render(const std::vector<std::string>& args, const CliStreams& streams) {
  RenderArgs parsed;
  if (const auto ended = parse_render_args(args, streams, parsed))
    return *ended;
  std::optional<KubernetesSettings> cluster;
  // The runtime configuration is read only with a target. Without one, cluster stays nullopt, and
  // both rendering and writing produce the plain pod form.
  if (parsed.target) {
    auto runtime = read_target_runtime_config(parsed.runtime_config);
    if (!runtime) {
      streams.err(fmt::format("Error: {}\n", runtime.error().display()));
      return runtime.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
    }
    cluster = runtime->kubernetes;
  }
  auto rendered = render_from_path(*parsed.profile, cluster);
  if (!rendered) {
    streams.err(fmt::format("Error: {}\n", rendered.error().display()));
    return rendered.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  // The placement map is emitted before any YAML is written, so a nonzero status from it leaves no
  // output file.
  if (parsed.map_options.wanted()) {
    const int32_t status = emit_placement_map(*parsed.profile, rendered->pods,
                                              parsed.map_options.text, parsed.map_options.svg_path,
                                              [&](std::string_view t) { streams.err(t); });
    if (status != 0)
      return status;
  }
  return write_rendered(parsed, *rendered, cluster, streams);
}

}  // namespace tarnwell::system
