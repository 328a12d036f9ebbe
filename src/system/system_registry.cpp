/*
 * Finds, lists and stages registry entries, which are directories under a registry root that hold
 * both profile.yaml and system.yaml, plus README.md when present. The root comes from the command
 * line, a non-empty environment variable, an installed data directory, or a source-tree fallback,
 * in that order. list_entries and get_entry build RegistryEntry values through make_entry.
 * stage_entry copies an entry's files into a named stage directory and hands the staged profile to
 * stage_from_path. Failures return a SystemRenderError of kind Io or Usage.
 */
#include "system/system_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "shared/build_info.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

using Kind = SystemRenderError::Kind;

std::unexpected<SystemRenderError> fail(Kind kind, std::string message) {
  return std::unexpected(SystemRenderError{kind, std::move(message)});
}

// Uses symlink_status, so a dangling link still counts as present. A status that cannot be read
// counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// README.md is attached only when it is present; the profile and system paths are always filled
// in, whether or not the files exist.
RegistryEntry make_entry(std::string name, const fs::path& dir) {
  RegistryEntry entry{std::move(name), dir, dir / "profile.yaml", dir / "system.yaml",
                      std::nullopt};
  if (path_exists(dir / "README.md"))
    entry.readme_file = dir / "README.md";
  return entry;
}

}  // namespace

fs::path resolve_registry_root_explicit(const std::optional<std::string>& cli_root,
                                        const shared::EnvMap& env, const fs::path& dev_fallback,
                                        const shared::DataDirectory& data) {
  // A command-line root wins outright. An environment value that is set but empty is ignored and
  // falls through to the next source.
  if (cli_root)
    return *cli_root;
  if (auto it = env.find(std::string(k_registry_root_env)); it != env.end() && !it->second.empty())
    return it->second;
  // An installed copy runs with its own templates even when the source tree it was built from
  // is still on the machine.
  if (data.beside_executable)
    return data.path / shared::k_registry_subdir;
  std::error_code ec;
  // The source-tree fallback is used only when it is non-empty and currently a directory;
  // otherwise the data directory path is returned even if it does not exist.
  if (!dev_fallback.empty() && fs::is_directory(dev_fallback, ec))
    return dev_fallback;
  return data.path / shared::k_registry_subdir;
}

fs::path resolve_registry_root(const std::optional<std::string>& cli_root,
                               const shared::EnvMap& env) {
  return resolve_registry_root_explicit(cli_root, env, shared::build_info::k_source_registry_root,
                                        shared::data_directory());
}

std::expected<std::vector<RegistryEntry>, SystemRenderError> list_entries(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail(Kind::Io, fmt::format("registry root '{}' is not a directory or does not exist",
                                      root.string()));
  }
  fs::directory_iterator it(root, ec);
  if (ec)
    return fail(Kind::Io,
                fmt::format("cannot read registry root '{}': {}", root.string(), ec.message()));
  std::vector<fs::path> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;  // an unreadable item ends nothing but itself; what was listed stays
    items.push_back(it->path());
  }
  // Sorting by the raw filename bytes makes the listing order independent of the order the
  // directory iterator returns items.
  std::sort(items.begin(), items.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<RegistryEntry> entries;
  for (const auto& item : items) {
    // Directories missing either required file are skipped silently, unlike get_entry, which
    // reports which file is missing.
    if (!fs::is_directory(item, ec) || !path_exists(item / "profile.yaml") ||
        !path_exists(item / "system.yaml")) {
      continue;
    }
    // The entry name is decoded lossily, so a filename that is not UTF-8 still yields a printable
    // name.
    entries.push_back(make_entry(shared::decode_utf8_lossy(item.filename().native()), item));
  }
  return entries;
}

std::expected<RegistryEntry, SystemRenderError> get_entry(const fs::path& root,
                                                          std::string_view name) {
  // The name becomes a path under the root: it must not climb out of it or name the root itself.
  const fs::path dir = root / std::string(name);
  std::error_code ec;
  // The component check runs first, so a name such as ".." is refused before the filesystem is
  // consulted.
  if (!shared::is_safe_path_component(name) || !fs::is_directory(dir, ec)) {
    return fail(Kind::Usage,
                fmt::format("registry entry '{}' not found in '{}'", name, root.string()));
  }
  if (!path_exists(dir / "profile.yaml"))
    return fail(Kind::Usage, fmt::format("registry entry '{}' is missing profile.yaml", name));
  if (!path_exists(dir / "system.yaml"))
    return fail(Kind::Usage, fmt::format("registry entry '{}' is missing system.yaml", name));
  return make_entry(std::string(name), dir);
}

std::expected<StageManifest, SystemRenderError> stage_entry(
    const RegistryEntry& entry, const std::string& stage_root,
    const std::optional<std::string>& stage_name, bool overwrite, bool verbose,
    const std::string& container_base_dir, const shared::MessageSink& sink) {
  const std::string name = stage_name.value_or(entry.name);
  if (auto ok = check_stage_name(name); !ok)
    return std::unexpected(ok.error());
  const fs::path stage = fs::path(stage_root) / name;
  // Without overwrite, any existing path at the stage location, even a file or a link, is refused
  // before anything is created.
  if (path_exists(stage) && !overwrite) {
    return fail(Kind::Io,
                fmt::format("stage directory '{}' already exists (use --overwrite to replace)",
                            stage.string()));
  }
  // The stage root is the caller's and may be reached through links; nothing below it is.
  const fs::path root = stage_root.empty() ? fs::path(".") : fs::path(stage_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return fail(Kind::Io, fmt::format("cannot create stage directory '{}': {}", stage.string(),
                                      ec.message()));
  }
  if (auto made = shared::create_directories_beneath(root, name); !made) {
    return std::unexpected(stage_write_error(std::move(made.error()), [&](const std::string& text) {
      return fmt::format("cannot create stage directory '{}': {}", stage.string(), text);
    }));
  }
  struct Copy {
    const fs::path* from;
    const char* file;
  };
  std::vector<Copy> copies{{&entry.profile_file, "profile.yaml"},
                           {&entry.system_file, "system.yaml"}};
  if (entry.readme_file)
    copies.push_back({&*entry.readme_file, "README.md"});
  for (const Copy& c : copies) {
    const fs::path to = stage / c.file;
    auto text = shared::read_file(*c.from);
    if (!text) {
      return fail(Kind::Io,
                  fmt::format("cannot copy {} to '{}': {}", c.file, to.string(), text.error()));
    }
    // Each file is written by a path relative to root, name/file, so the write stays beneath the
    // stage root.
    if (auto written = shared::write_file_atomic_beneath(root, name + "/" + c.file, *text);
        !written) {
      return std::unexpected(
          stage_write_error(std::move(written.error()), [&](const std::string& text) {
            return fmt::format("cannot copy {} to '{}': {}", c.file, to.string(), text);
          }));
    }
  }
  // The copied files are listed only after every copy has succeeded, and only when a sink is
  // given.
  if (verbose && sink) {
    for (const Copy& c : copies)
      sink(fmt::format("  copied {}", c.file));
  }
  return stage_from_path(stage / "profile.yaml",
                         StageOptions{stage_root, container_base_dir, name, true, verbose}, sink);
}

}  // namespace tarnwell::system
