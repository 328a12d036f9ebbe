/*
 * Top-level dispatcher of the tarnwell command line: cli_main looks at the second argument,
 * answers help and version itself, and passes runner and system invocations on to their families.
 * family_args rebuilds the argument list so that each family sees its own name first, as if
 * started on its own. Unknown words and top-level options print an error on stderr and end with
 * status 2.
 */
#include "cli/tarnwell_cli.hpp"

#include <cstdio>
#include <string_view>

#include "runner_impl/runner_cli.hpp"
#include "shared/build_info.hpp"
#include "system/stage_latency.hpp"
#include "system/system_backends.hpp"
#include "system/system_cli.hpp"

namespace tarnwell::cli {
namespace {

// Writes exactly size bytes, with no format processing, so text holding '%' or an embedded NUL
// comes out unchanged.
void write(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Rebuilds the list for a family: `first` replaces the program name and the family word.
std::vector<std::string> family_args(const std::vector<std::string>& args, const char* first) {
  // Called only once args holds at least two entries, so size() - 1 cannot wrap;
  // {"tarnwell","runner","--help"} becomes {"runner","--help"}.
  std::vector<std::string> out;
  out.reserve(args.size() - 1);
  out.emplace_back(first);
  out.insert(out.end(), args.begin() + 2, args.end());
  return out;
}

}  // namespace

const std::string& usage_text() {
  static const std::string text =
      "tarnwell \u2014 unified CLI for the tarnwell framework\n"
      "\n"
      "Usage: tarnwell <SUBCOMMAND> [ARGS...]\n"
      "\n"
      "Subcommands:\n"
      "  runner   Run testing tools (see: tarnwell runner --help)\n"
      "  system   System composition: render, stage, apply profiles\n"
      "           (see: tarnwell system --help)\n"
      "\n"
      "Options:\n"
      "  -h, --help    Show this help message\n"
      "  --version     Show version";
  return text;
}

int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env) {
  if (args.size() < 2) {
    // Also covers a process started with no arguments at all, not even its own name.
    write(stderr, "Error: no subcommand provided.\n\n");
    write(stdout, usage_text() + "\n");
    return 2;
  }
  const std::string& first = args[1];
  if (first == "-h" || first == "--help") {
    write(stdout, usage_text() + "\n");
    return 0;
  }
  if (first == "--version") {
    write(stdout, std::string("tarnwell ") + shared::build_info::k_version + "\n");
    return 0;
  }
  if (first == "runner") {
    // Anything already buffered on stdout is flushed before the family runs, so it cannot come out
    // after the family's own output.
    std::fflush(stdout);
    // `runner --latency-report STAGE` reads a simulation's stage, which the system family knows.
    const runner_impl::latency::StageLoader stages = [](const std::filesystem::path& dir) {
      return system::load_stage_latency_input(dir);
    };
    // The loader is passed by address and lives only until this call returns.
    return runner_impl::cli_main(family_args(args, "runner"), env, shared::real_host(), &stages);
  }
  if (first == "system") {
    std::fflush(stdout);
    system::RealCommandExecutor executor;
    return system::cli_main_with_executor(family_args(args, "system"), env, executor);
  }
  // A word starting with '-' gets a hint instead of the usage text; an empty argument falls
  // through to the unknown-subcommand error.
  if (!first.empty() && first[0] == '-') {
    write(stderr, "Error: unknown option '" + first + "' at top level.\n");
    write(stderr, "Hint: use 'tarnwell runner " + first + "' to pass options to a subcommand.\n");
    return 2;
  }
  write(stderr, "Error: unknown subcommand '" + first + "'.\n\n");
  write(stdout, usage_text() + "\n");
  return 2;
}

}  // namespace tarnwell::cli
