#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwell::shared {

// nlohmann::json keeps object members sorted by key (byte order); ordered_json keeps insertion
// order. Both print with two-space indentation here, non-ASCII characters raw, and invalid UTF-8
// replaced by U+FFFD instead of throwing.
std::string to_pretty_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::ordered_json& value);
// One line, no blanks: {"a":1}.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace tarnwell::shared
