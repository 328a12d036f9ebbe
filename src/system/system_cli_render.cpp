#include "system/system_cli_render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "shared/fs.hpp"
#include "shared/process.hpp"
#include "system/placement_map.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {
namespace {

// Writes the whole text to `path`. A regular file (new or old) is replaced atomically, so a
// failure leaves the old content; a device or FIFO (/dev/stdout, a named pipe) cannot be replaced
// and is written in place. Error: the system's text.
std::expected<void, std::string> write_output_file(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    return shared::write_file_atomic(path, text);
  shared::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(shared::errno_text(errno));
  if (auto written = shared::write_all(fd.get(), text); !written)
    return written;
  if (::close(fd.release()) != 0)
    return std::unexpected(shared::errno_text(errno));
  return {};
}

struct RenderArgs {
  std::optional<std::string> profile;
  std::optional<std::string> out_dir;
  std::optional<std::string> out_file;
  PlacementMapOptions map_options;
};

}  // namespace

const std::string& render_help_text() {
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

void print_render_help() {
  std::fwrite(render_help_text().data(), 1, render_help_text().size(), stderr);
}

int32_t handle_render(const std::vector<std::string>& args, const CliStreams& streams) {
  RenderArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(render_help_text());
      return 0;
    }
    if (arg == "--") {
      streams.err("Error: render does not accept passthrough args ('--').\n");
      return 2;
    }
    if (arg == "--out-dir" || arg == "--out-file") {
      if (i + 1 >= args.size()) {
        streams.err(fmt::format("Error: {} requires a value.\n", arg));
        return 2;
      }
      (arg == "--out-dir" ? parsed.out_dir : parsed.out_file) = args[++i];
      continue;
    }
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

  // Checked before the profile is read, so a bad command line never touches the file system.
  if (parsed.out_dir && parsed.out_file) {
    streams.err("Error: --out-dir and --out-file are mutually exclusive.\n");
    return 2;
  }
  if (!parsed.profile) {
    streams.err("Error: no profile path provided.\n");
    streams.err(render_help_text());
    return 2;
  }

  auto rendered = render_from_path(*parsed.profile);
  if (!rendered) {
    streams.err(fmt::format("Error: {}\n", rendered.error().display()));
    return rendered.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  if (parsed.map_options.wanted()) {
    const int32_t status = emit_placement_map(*parsed.profile, rendered->pods,
                                              parsed.map_options.text, parsed.map_options.svg_path,
                                              [&](std::string_view t) { streams.err(t); });
    if (status != 0)
      return status;
  }

  if (parsed.out_dir) {
    std::vector<PodYaml> pods;
    pods.reserve(rendered->pods.size());
    for (const auto& pod : rendered->pods)
      pods.push_back(planned_pod_to_pod_yaml(pod));
    auto names = write_pod_files(pods, *parsed.out_dir);
    if (!names) {
      streams.err(fmt::format("Error: {}\n", names.error()));
      return 1;
    }
    for (const auto& name : *names)
      streams.err(fmt::format("wrote {}/{}\n", *parsed.out_dir, name));
    return 0;
  }

  const std::string target = parsed.out_file.value_or("-");
  if (target == "-") {
    if (auto written = streams.out(rendered->yaml); !written) {
      streams.err(fmt::format("Error: cannot write to standard output: {}\n", written.error()));
      return 1;
    }
    return 0;
  }
  if (auto written = write_output_file(target, rendered->yaml); !written) {
    streams.err(fmt::format("Error: cannot write '{}': {}\n", target, written.error()));
    return 1;
  }
  streams.err(fmt::format("wrote {}\n", target));
  return 0;
}

}  // namespace tarnwell::system
