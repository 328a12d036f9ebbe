#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tarnwell::shared {

// Variable name -> value, ordered by name in byte order so every dump and file is stable.
using EnvMap = std::map<std::string, std::string>;

// Receives one message line per call, without a trailing newline. Library layers report through a
// sink and never print themselves; the caller decides where the line goes.
using MessageSink = std::function<void(std::string_view)>;

// The value of `name`, or `fallback` when it is not set (an empty value is a value).
std::string env_or(const EnvMap& env, std::string_view name, std::string_view fallback = {});

// The value of `name`, or nullptr when it is not set. The pointer lives as long as the entry.
const std::string* env_find(const EnvMap& env, std::string_view name);

// Whether the boolean setting `name` is on: its value is exactly "y".
bool env_flag(const EnvMap& env, std::string_view name);

// Builds the environment snapshot from a `environ`-style array (NAME=VALUE entries, null
// terminated). A later duplicate name wins. Entries whose name or value is not valid UTF-8, or
// that have no '=', are left out rather than stopping the program.
EnvMap snapshot_environment(const char* const* envp);

}  // namespace tarnwell::shared
