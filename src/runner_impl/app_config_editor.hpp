#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner_impl/runner_context.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// What one edit operation did to the line buffer. An outcome with an error still carries the
// warnings gathered before it.
struct LineOpOutcome {
  std::vector<std::string> warnings;
  bool changed = false;
  std::optional<std::string> error;
};

// A half-open range of line indices inside the buffer; `created` when the INI header was appended.
struct IniSectionRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool created = false;
};

// The lines strictly between a block's start and end lines (if found) and the warnings raised.
struct RegexBlockRange {
  std::optional<std::pair<std::size_t, std::size_t>> range;
  std::vector<std::string> warnings;
};

// Splits file text into lines, each stored with exactly one trailing "\n": a "\r" just before a
// "\n" is dropped, a last line without terminator still counts, nothing follows a final "\n".
std::vector<std::string> split_config_lines(std::string_view text);

// Applies `ops` in order to the file at `path` and writes it back only when some operation
// changed it and `plan_only` is false. The write replaces the file atomically (a temporary
// sibling renamed into place), keeping its mode and owner and following a link to its target. Never
// fails: every outcome goes to `log`, one message per call. A missing or unreadable file is left
// untouched.
void apply_ops_to_file_standalone(const std::string& path, const std::vector<ConfigOp>& ops,
                                  const shared::MessageSink& log, bool plan_only);

// Applies one operation object to `lines` in place (see LineOpOutcome).
LineOpOutcome apply_line_op(std::vector<std::string>& lines, const ConfigOp& op);

// The body of INI section `name` (after its header, up to the next header or the end). When the
// section is missing its header is appended and the empty range at the new end is returned.
IniSectionRange find_ini_section_range(std::vector<std::string>& lines, std::string_view name);

// The lines strictly between the first line matching `start_pattern` and the first later line
// matching `end_pattern`. Error: "Invalid regex: {}" when a pattern does not compile.
std::expected<RegexBlockRange, std::string> find_regex_block_range(
    const std::vector<std::string>& lines, std::string_view start_pattern,
    std::string_view end_pattern, bool warn_on_several_starts);

}  // namespace tarnwell::runner_impl
