#include "shared/env.hpp"

#include <cstring>

#include "shared/text.hpp"

namespace tarnwell::shared {

EnvMap snapshot_environment(const char* const* envp) {
  EnvMap env;
  if (envp == nullptr)
    return env;
  for (; *envp != nullptr; ++envp) {
    std::string_view entry(*envp);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value))
      continue;
    env.insert_or_assign(std::string(name), std::string(value));
  }
  return env;
}

}  // namespace tarnwell::shared
