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

// Builds the environment snapshot from a `environ`-style array (NAME=VALUE entries, null
// terminated). A later duplicate name wins. Entries whose name or value is not valid UTF-8, or
// that have no '=', are left out rather than stopping the program.
EnvMap snapshot_environment(const char* const* envp);

}  // namespace tarnwell::shared
