/*
 * Holds the lookups into an EnvMap snapshot and the routine that builds one from an environ-style
 * array. env_or and env_flag both go through env_find.
 */
#include "shared/env.hpp"

#include <cstring>

#include "shared/text.hpp"

namespace tarnwell::shared {

const std::string* env_find(const EnvMap& env, std::string_view name) {
  // The map's default comparator needs a std::string key, so each lookup copies the name.
  const auto it = env.find(std::string(name));
  return it == env.end() ? nullptr : &it->second;
}

std::string env_or(const EnvMap& env, std::string_view name, std::string_view fallback) {
  const std::string* value = env_find(env, name);
  return value != nullptr ? *value : std::string(fallback);
}

bool env_flag(const EnvMap& env, std::string_view name) {
  const std::string* value = env_find(env, name);
  // Only the exact value "y" counts; "Y", "yes" and "1" all read as off.
  return value != nullptr && *value == "y";
}

EnvMap snapshot_environment(const char* const* envp) {
  EnvMap env;
  if (envp == nullptr)
    return env;
  for (; *envp != nullptr; ++envp) {
    std::string_view entry(*envp);
    // The split is at the first '=', so a value may contain '=': "A=b=c" gives name A and value
    // "b=c".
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
