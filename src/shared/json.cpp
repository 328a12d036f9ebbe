/*
 * Formats JSON values as text through dump: pretty with two-space indentation for either object
 * ordering, or compact for sorted objects.
 */
#include "shared/json.hpp"

namespace tarnwell::shared {

namespace {
constexpr auto k_replace = nlohmann::json::error_handler_t::replace;
}

std::string to_pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, k_replace);
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, k_replace);
}

std::string to_compact_json(const nlohmann::json& value) {
  // An indent of -1 makes dump emit no newlines or indentation.
  return value.dump(-1, ' ', false, k_replace);
}

}  // namespace tarnwell::shared
