#pragma once

// Test-only helpers for writing configuration files.

#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace tarnwell::testing {

// A pod-like configuration file holding `env` in its first container.
inline std::string pod_config(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string text = "spec:\n  containers:\n    - name: c\n      env:\n";
  for (const auto& [k, v] : env)
    text += "        - name: " + k + "\n          value: \"" + v + "\"\n";
  if (env.empty())
    text += "        []\n";
  return text;
}

// A configuration file with a root-level `env` list, values single-quoted as written.
inline std::string env_config(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string text = "env:\n";
  for (const auto& [k, v] : env)
    text += "- name: " + k + "\n  value: '" + v + "'\n";
  return text;
}

}  // namespace tarnwell::testing
