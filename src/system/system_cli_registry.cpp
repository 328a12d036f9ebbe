/*
 * Implements the registry verb with its list, show and stage subcommands. handle_registry reads
 * --registry-root and help before the subcommand word. It resolves the root from that value and
 * the environment, then dispatches. Each subcommand scans its own arguments again, and a
 * --registry-root there replaces the root for that subcommand only, since the root is passed by
 * value. show and stage look up their one entry through named_entry. Registry failures pass
 * through report, which maps Io to exit 1 and other kinds to 2.
 */
#include "system/system_cli_registry.hpp"

#include <fmt/format.h>

#include <optional>

#include "shared/fs.hpp"
#include "system/system_cli_stage.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_registry.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

bool is_option(const std::string& arg) {
  // An empty argument is not an option, so the subcommands take it as an entry name.
  return !arg.empty() && arg[0] == '-';
}

int32_t report(const SystemRenderError& error, const CliStreams& streams) {
  streams.err(fmt::format("Error: {}\n", error.display()));
  // Prints the error and returns the exit status for it, so callers can return the result
  // directly.
  return error.kind == SystemRenderError::Kind::Io ? 1 : 2;
}

// Takes args[i] and its value into `root` when it is --registry-root (both help texts list it, so
// every subcommand accepts it; a later one replaces the earlier). Returns false when args[i] is
// something else; an exit code after "requires a value".
std::expected<bool, int32_t> take_registry_root(const std::vector<std::string>& args,
                                                std::size_t& i, fs::path& root,
                                                const CliStreams& streams) {
  if (args[i] != "--registry-root")
    return false;
  if (i + 1 >= args.size()) {
    streams.err("Error: --registry-root requires a value.\n");
    return std::unexpected(2);
  }
  // Advancing i past the value lets the caller's loop carry on after the value.
  root = args[++i];
  return true;
}

// Takes `arg` as the one entry name; a second one is refused.
bool take_entry_name(std::optional<std::string>& name, const std::string& arg,
                     const CliStreams& streams) {
  if (name) {
    streams.err("Error: only one entry name allowed.\n");
    return false;
  }
  name = arg;
  return true;
}

// The entry named on the command line, or the exit code after reporting why there is none: no
// name (the error, then `help`) or the registry's own error.
std::expected<RegistryEntry, int32_t> named_entry(const fs::path& root,
                                                  const std::optional<std::string>& name,
                                                  const std::string& help,
                                                  const CliStreams& streams) {
  // A missing name is a usage error, and the given help text follows the message.
  if (!name) {
    streams.err("Error: no entry name provided.\n");
    streams.err(help);
    return std::unexpected(2);
  }
  auto entry = get_entry(root, *name);
  if (!entry)
    return std::unexpected(report(entry.error(), streams));
  return std::move(*entry);
}

int32_t list(fs::path root, const std::vector<std::string>& args, const CliStreams& streams) {
  // Help is looked for in all arguments first, so --help wins even when a faulty --registry-root
  // comes before it.
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      streams.err(registry_help_text());
      return 0;
    }
  }
  // Only --registry-root is handled here. Any other argument is passed over.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto taken = take_registry_root(args, i, root, streams); !taken)
      return taken.error();
  }
  auto entries = list_entries(root);
  if (!entries)
    return report(entries.error(), streams);
  // An empty registry is not an error. The message goes to err, nothing goes to out, and the exit
  // status is 0.
  if (entries->empty()) {
    streams.err(fmt::format("No profile templates found in '{}'.\n", root.string()));
    return 0;
  }
  // Only the entry names go to out, one per line.
  for (const auto& entry : *entries)
    streams.out(fmt::format("{}\n", entry.name));
  return 0;
}

}  // namespace

const std::string& registry_help_text() {
  static const std::string text =
      "tarnwell system registry \u2014 list, inspect, or stage shipped profile templates\n"
      "\n"
      "Usage: tarnwell system registry <SUBCOMMAND> [OPTIONS]\n"
      "\n"
      "Subcommands:\n"
      "  list                 List available profile templates\n"
      "  show <NAME>          Show details for a profile template\n"
      "  stage <NAME>         Stage a profile template into a simulation folder\n"
      "\n"
      "Options:\n"
      "  --registry-root <DIR>  Override registry root directory\n"
      "                         (default: /usr/share/tarnwell/system/profiles)\n"
      "  -h, --help             Show this help message\n";
  return text;
}

const std::string& registry_stage_help_text() {
  static const std::string text =
      "tarnwell system registry stage \u2014 stage a profile template\n"
      "\n"
      "Usage: tarnwell system registry stage <NAME> [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --registry-root <DIR>    Override registry root directory\n"
      "  --stage-root <DIR>       Root directory for staged simulations\n"
      "                           (default: /var/lib/tarnwell/stages)\n"
      "  --stage-name <NAME>      Override simulation folder name\n"
      "                           (default: registry entry name)\n"
      "  --container-base-dir <DIR>  Container mount point for base run dir\n"
      "                              (default: /var/log/tarnwell)\n"
      "  --overwrite              Allow overwriting an existing stage directory\n"
      "  --verbose                Print paths written to stderr\n"
      "  -h, --help               Show this help message\n";
  return text;
}

int32_t handle_registry(const std::vector<std::string>& args, const shared::EnvMap& env,
                        const CliStreams& streams) {
  std::optional<std::string> cli_root;
  std::size_t i = 0;
  // The scan stops at the first word that is not an option, which is taken as the subcommand. A
  // later --registry-root replaces an earlier one.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--registry-root") {
      if (i + 1 >= args.size()) {
        streams.err("Error: --registry-root requires a value.\n");
        return 2;
      }
      cli_root = args[++i];
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      streams.err(registry_help_text());
      return 0;
    }
    if (is_option(arg)) {
      streams.err(fmt::format("Error: unknown option '{}' for 'tarnwell system registry'.\n", arg));
      streams.err(registry_help_text());
      return 2;
    }
    break;
  }
  // Options with no subcommand show the help and return 0.
  if (i >= args.size()) {
    streams.err(registry_help_text());
    return 0;
  }
  const std::string& subcommand = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      args.end());
  // resolve_registry_root chooses the root from the command-line value and env. Each subcommand
  // receives its own copy.
  const fs::path root = resolve_registry_root(cli_root, env);
  if (subcommand == "list")
    return list(root, rest, streams);
  if (subcommand == "show")
    return handle_registry_show(root, rest, streams);
  if (subcommand == "stage")
    return handle_registry_stage(root, rest, streams);
  streams.err(fmt::format("Error: unknown registry subcommand '{}'.\n", subcommand));
  streams.err(registry_help_text());
  return 2;
}

int32_t handle_registry_show(fs::path root, const std::vector<std::string>& args,
                             const CliStreams& streams) {
  std::optional<std::string> name;
  bool readme = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The root option is checked before help. A --registry-root with no value therefore fails with
    // 2, unless a --help comes earlier.
    if (auto taken = take_registry_root(args, i, root, streams); !taken)
      return taken.error();
    else if (*taken)
      continue;
    if (arg == "-h" || arg == "--help") {
      streams.err(registry_help_text());
      return 0;
    }
    if (arg == "--readme") {
      readme = true;
      continue;
    }
    if (is_option(arg)) {
      streams.err(fmt::format("Error: unknown option '{}' for 'registry show'.\n", arg));
      return 2;
    }
    if (!take_entry_name(name, arg, streams))
      return 2;
  }
  auto entry = named_entry(root, name, registry_help_text(), streams);
  if (!entry)
    return entry.error();
  // The entry details go to out. The README line appears only when the entry has a README file.
  streams.out(fmt::format("Entry: {}\n", entry->name));
  streams.out(fmt::format("  profile.yaml: {}\n", entry->profile_file.string()));
  streams.out(fmt::format("  system.yaml:  {}\n", entry->system_file.string()));
  if (entry->readme_file)
    streams.out(fmt::format("  README.md:    {}\n", entry->readme_file->string()));
  // Problems with --readme are reported on err, and the exit status stays 0.
  if (readme) {
    if (!entry->readme_file) {
      streams.err(fmt::format("No README.md for entry '{}'.\n", entry->name));
    } else if (auto text = shared::read_file(*entry->readme_file); !text) {
      streams.err(fmt::format("Warning: cannot read README.md: {}\n", text.error()));
    } else {
      streams.out("\n");
      streams.out(*text);
    }
  }
  return 0;
}

int32_t handle_registry_stage(fs::path root, const std::vector<std::string>& args,
                              const CliStreams& streams) {
  // Staging defaults to k_default_stage_root and k_default_container_base_dir until options
  // replace them.
  StageOptions options{std::string(k_default_stage_root),
                       std::string(k_default_container_base_dir)};
  std::optional<std::string> name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      streams.err(registry_stage_help_text());
      return 0;
    }
    if (auto taken = take_registry_root(args, i, root, streams); !taken)
      return taken.error();
    else if (*taken)
      continue;
    // The option parser shared with staging fills `options`. MissingValue exits 2, and
    // NotStageOption lets the remaining checks run.
    if (const auto taken = take_stage_option(args, i, options, streams);
        taken != StageOptionTake::NotStageOption) {
      if (taken == StageOptionTake::MissingValue)
        return 2;
      continue;
    }
    if (is_option(arg)) {
      streams.err(fmt::format("Error: unknown option '{}' for 'registry stage'.\n", arg));
      streams.err(registry_stage_help_text());
      return 2;
    }
    if (!take_entry_name(name, arg, streams))
      return 2;
  }
  auto entry = named_entry(root, name, registry_stage_help_text(), streams);
  if (!entry)
    return entry.error();
  // Verbose staging lines are written to err, one per line.
  auto staged = stage_entry(*entry, options.stage_root, options.stage_name, options.overwrite,
                            options.verbose, options.container_base_dir,
                            [&](std::string_view line) { streams.err(fmt::format("{}\n", line)); });
  if (!staged)
    return report(staged.error(), streams);
  return 0;
}

}  // namespace tarnwell::system
