#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tarnwell_cli.hpp"
#include "shared/env.hpp"
#include "shared/signal_forward.hpp"

extern char** environ;

namespace {

// The last resort: stop a tool that is still running, say what went wrong, and end with 1.
[[noreturn]] void fail_internally(const char* what) {
  tarnwell::shared::SignalForwarder::signal_active_group(SIGKILL);
  std::fflush(stdout);
  const std::string line = fmt::format("Error: internal error: {}\n", what);
  (void)!::write(2, line.data(), line.size());
  ::_exit(1);
}

const char* describe(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (`| head`) must fail writes, not end the run; children get the
  // default action back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  // Exceptions that cannot reach the handler below (a thread's, one thrown through noexcept).
  std::set_terminate([] { fail_internally(describe(std::current_exception())); });
  try {
    std::vector<std::string> args(argv, argv + argc);
    const tarnwell::shared::EnvMap env = tarnwell::shared::snapshot_environment(environ);
    const int status = tarnwell::cli::cli_main(args, env);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
  } catch (...) {
    fail_internally(describe(std::current_exception()));
  }
}
