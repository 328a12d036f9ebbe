/*
 * Runs the built binary with top-level argument lists and checks stdout, stderr and exit status
 * exactly against a table of rows. Help and version succeed with status 0 even with trailing
 * arguments, while a missing subcommand, an unknown option or an unknown subcommand fail with
 * status 2. The usage text goes to stdout for the subcommand errors but not for an unknown option,
 * which gets a hint instead.
 */
#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::testing {
namespace {

const std::string k_usage =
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
    "  --version     Show version\n";

struct DispatchCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class DispatcherTest : public ::testing::TestWithParam<DispatchCase> {};

// The binary path comes first, so each row lists only the arguments after it.
TEST_P(DispatcherTest, PrintsExactlyItsRow) {
  const auto& c = GetParam();
  std::vector<std::string> argv{TARNWELL_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = run_command(argv);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// An empty-string argument counts as an unknown subcommand rather than as no subcommand.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherTest,
    ::testing::Values(
        DispatchCase{{}, k_usage, "Error: no subcommand provided.\n\n", 2},
        DispatchCase{{"-h"}, k_usage, "", 0}, DispatchCase{{"--help", "x"}, k_usage, "", 0},
        DispatchCase{{"--version"}, "tarnwell 0.5.1\n", "", 0},
        DispatchCase{{"--version", "extra"}, "tarnwell 0.5.1\n", "", 0},
        DispatchCase{{"-v"},
                     "",
                     "Error: unknown option '-v' at top level.\n"
                     "Hint: use 'tarnwell runner -v' to pass options to a subcommand.\n",
                     2},
        DispatchCase{{"-"},
                     "",
                     "Error: unknown option '-' at top level.\n"
                     "Hint: use 'tarnwell runner -' to pass options to a subcommand.\n",
                     2},
        DispatchCase{{"foo"}, k_usage, "Error: unknown subcommand 'foo'.\n\n", 2},
        DispatchCase{{""}, k_usage, "Error: unknown subcommand ''.\n\n", 2}));

}  // namespace
}  // namespace tarnwell::testing
