#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace tarnwell::shared {

// The text of a YAML value as an environment value: null -> "None", booleans -> "True"/"False",
// numbers in shortest round-trip positional form, strings unchanged (a quoted scalar is always a
// string), collections and tagged nodes -> a one-line diagnostic rendering, cut at 64 KiB and then
// ending in "..." (aliases can repeat a large scalar without bound). Never fails.
std::string value_to_string(const YAML::Node& node);

}  // namespace tarnwell::shared
