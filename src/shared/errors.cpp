/*
 * Renders a ConfigError as ConfigError("...") with quotes and backslashes escaped.
 */
#include "shared/errors.hpp"

namespace tarnwell::shared {

std::string debug_string(const ConfigError& e) {
  std::string out = "ConfigError(\"";
  for (char c : e.message) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace tarnwell::shared
