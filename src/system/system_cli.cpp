#include "system/system_cli.hpp"

#include <cstdio>

namespace tarnwell::system {

// Placeholder until the system command line lands: proves the hand-off by echoing its arguments.
int32_t cli_main_with_executor(const std::vector<std::string>& args, const shared::EnvMap&,
                               CommandExecutor&) {
  std::fputs("system arguments:", stdout);
  for (const auto& a : args)
    std::fprintf(stdout, " '%s'", a.c_str());
  std::fputs("\n", stdout);
  return 2;
}

}  // namespace tarnwell::system
