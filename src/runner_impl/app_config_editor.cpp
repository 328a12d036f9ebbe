/*
 * Applies line-based edit operations, given as JSON objects, to a text configuration file. The
 * file is split into lines that each end in one newline; apply_line_op resolves an optional scope,
 * an INI section or a block between two regex lines, to a half-open line range and then replaces,
 * inserts or activates lines inside it according to its mode. apply_ops_to_file_standalone reads
 * the file, runs the operations in order over one shared line vector, stops at the first error
 * without writing, and writes the joined lines back only when something changed and plan_only is
 * false.
 */
#include "runner_impl/app_config_editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/regex.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace {

using shared::Regex;

// A key whose value has the wrong type counts as absent.
const std::string* string_field(const ConfigOp& op, const char* key) {
  // The pointer refers into op itself, so it stays valid only while op is unchanged; a non-object
  // op gives nullptr for every key.
  if (!op.is_object()) {
    return nullptr;
  }
  auto it = op.find(key);
  if (it == op.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

// Same rule as string_field: a non-object op, a missing key or a non-boolean value gives fallback,
// so the string "true" does not count.
bool bool_field(const ConfigOp& op, const char* key, bool fallback) {
  if (!op.is_object()) {
    return fallback;
  }
  auto it = op.find(key);
  if (it == op.end() || !it->is_boolean()) {
    return fallback;
  }
  return it->get<bool>();
}

// Removes every trailing '\n', so "a\n\n" becomes "a"; a '\r' before them stays.
std::string strip_trailing_newlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Leaves exactly one trailing newline: "x" and "x\n\n" both become "x\n", and an empty text
// becomes "\n".
std::string as_line(std::string_view text) {
  return strip_trailing_newlines(text) + "\n";
}

// The half-open range [start, end) an operation may touch; when error is set the range means
// nothing and the caller stops.
struct ScopeResult {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> error;
};

// lines is not const because an INI scope whose section is missing appends a header to it.
ScopeResult resolve_scope(std::vector<std::string>& lines, const ConfigOp& op,
                          const std::string& path, bool exact_match,
                          std::vector<std::string>& warnings) {
  ScopeResult whole{0, lines.size(), std::nullopt};
  auto scope_it = op.find("scope");
  if (scope_it == op.end() || !scope_it->is_object()) {
    return whole;
  }
  const ConfigOp& scope = *scope_it;
  const std::string* type = string_field(scope, "type");
  // A missing or non-string type becomes the empty string and so reaches the unknown-type warning
  // below.
  const std::string type_text = type ? *type : std::string();

  if (type_text == "ini_section") {
    const std::string* name = string_field(scope, "name");
    if (name == nullptr) {
      return ScopeResult{0, 0, "INI scope missing section name"};
    }
    IniSectionRange range = find_ini_section_range(lines, *name);
    if (range.created) {
      warnings.push_back(fmt::format("Created missing section [{}] at EOF for {}", *name, path));
    }
    return ScopeResult{range.start, range.end, std::nullopt};
  }

  if (type_text == "regex_block") {
    const std::string* start = string_field(scope, "start_regex");
    const std::string* end = string_field(scope, "end_regex");
    // Empty patterns are refused here, as well as missing or non-string ones.
    if (start == nullptr || end == nullptr || start->empty() || end->empty()) {
      return ScopeResult{0, 0, "Regex block scope requires start_regex and end_regex"};
    }
    // exact_match decides whether several matching start lines are reported as a warning.
    auto block = find_regex_block_range(lines, *start, *end, exact_match);
    if (!block) {
      return ScopeResult{0, 0, block.error()};
    }
    warnings.insert(warnings.end(), block->warnings.begin(), block->warnings.end());
    // A block with no start or no end line is an error, but only after the search's own warnings
    // have been kept.
    if (!block->range) {
      return ScopeResult{0, 0, fmt::format("Regex block scope not found in {}", path)};
    }
    return ScopeResult{block->range->first, block->range->second, std::nullopt};
  }

  // Any other type, including an empty one, is not an error: the whole file is used and a warning
  // says so.
  warnings.push_back(
      fmt::format("Unknown scope type '{}' \u2013 applying to whole file", type_text));
  return whole;
}

// Indices come back in ascending order, limited to the half-open range [start, end).
std::vector<std::size_t> matching_indices(const std::vector<std::string>& lines, std::size_t start,
                                          std::size_t end, const Regex& re) {
  std::vector<std::size_t> found;
  for (std::size_t i = start; i < end; ++i) {
    if (re.search(lines[i])) {
      found.push_back(i);
    }
  }
  return found;
}

// Turns the active entry on inside [start, end) and the deactivated ones off.
bool activate(std::vector<std::string>& lines, std::size_t start, std::size_t end,
              const ConfigOp& op, const std::string& match_regex, const Regex& match,
              const std::string& replacement) {
  // A deactivate_regex that fails to compile is skipped without an error; each line in range that
  // it matches is commented out by prefixing "# ".
  bool changed = false;
  if (const std::string* deactivate = string_field(op, "deactivate_regex")) {
    if (auto re = Regex::compile(*deactivate)) {
      for (std::size_t i = start; i < end; ++i) {
        if (re->search(lines[i])) {
          lines[i] = "# " + strip_trailing_newlines(lines[i]) + "\n";
          changed = true;
        }
      }
    }
  }

  // The commented form comes from match_regex with a leading ^\s* dropped, so "^\s*foo=" gives
  // "^\s*#\s*foo=", which matches "  # foo=1".
  std::string_view rest = match_regex;
  if (rest.starts_with("^\\s*")) {
    rest.remove_prefix(4);
  }
  if (auto commented = Regex::compile(fmt::format("^\\s*#\\s*{}", rest))) {
    for (std::size_t i = start; i < end; ++i) {
      if (commented->search(lines[i])) {
        // Only the first commented line found is turned back on, by replacing it whole with
        // replacement.
        lines[i] = replacement;
        changed = true;
        break;
      }
    }
  }

  // Neither step above changes the number of lines, so end still marks the range's end; if no line
  // in range matches now, replacement is inserted there.
  if (matching_indices(lines, start, end, match).empty()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), replacement);
    changed = true;
  }
  return changed;
}

}  // namespace

// Each line ends in exactly one '\n', the last one too, and a '\r' before a '\n' is dropped:
// "a\r\nb" gives {"a\n","b\n"}, a final "\n" adds no empty line, and empty text gives no lines.
std::vector<std::string> split_config_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(std::string(line) + "\n");
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The range starts after the first header with that name and ends before the next header line, or
// at the end of the file. If either pattern fails to compile or no header matches, a header is
// appended instead.
IniSectionRange find_ini_section_range(std::vector<std::string>& lines, std::string_view name) {
  auto header = Regex::compile(fmt::format("^\\s*\\[{}\\]\\s*$", Regex::quote_meta(name)));
  auto any_header = Regex::compile("^\\s*\\[.*\\]\\s*$");
  if (header && any_header) {
    for (std::size_t h = 0; h < lines.size(); ++h) {
      if (!header->search(lines[h])) {
        continue;
      }
      std::size_t end = lines.size();
      for (std::size_t i = h + 1; i < lines.size(); ++i) {
        if (any_header->search(lines[i])) {
          end = i;
          break;
        }
      }
      return IniSectionRange{h + 1, end, false};
    }
  }
  // The last line gets a newline so the appended header starts on a line of its own.
  if (!lines.empty() && !lines.back().ends_with('\n')) {
    lines.back().push_back('\n');
  }
  lines.push_back(fmt::format("[{}]\n", name));
  // Both bounds equal lines.size(), so an insert at the range's end lands right after the new
  // header.
  return IniSectionRange{lines.size(), lines.size(), true};
}

// A pattern that fails to compile is an error; a missing start or end line is not, and returns no
// range with a warning. The range lies strictly between the first start line and the first end
// line after it: a start at 2 and an end at 5 give [3, 5).
std::expected<RegexBlockRange, std::string> find_regex_block_range(
    const std::vector<std::string>& lines, std::string_view start_pattern,
    std::string_view end_pattern, bool warn_on_several_starts) {
  auto start_re = Regex::compile(start_pattern);
  if (!start_re) {
    return std::unexpected(fmt::format("Invalid regex: {}", start_re.error()));
  }
  auto end_re = Regex::compile(end_pattern);
  if (!end_re) {
    return std::unexpected(fmt::format("Invalid regex: {}", end_re.error()));
  }
  RegexBlockRange result;
  std::vector<std::size_t> starts = matching_indices(lines, 0, lines.size(), *start_re);
  if (starts.empty()) {
    result.warnings.emplace_back("Regex block scope start not found.");
    return result;
  }
  if (starts.size() > 1 && warn_on_several_starts) {
    result.warnings.emplace_back("Multiple block starts matched; using the first match.");
  }
  const std::size_t first = starts.front();
  // The end search begins after the start line, so one line cannot be both start and end.
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    if (end_re->search(lines[i])) {
      result.range = std::make_pair(first + 1, i);
      return result;
    }
  }
  result.warnings.emplace_back("Regex block scope end not found.");
  return result;
}

LineOpOutcome apply_line_op(std::vector<std::string>& lines, const ConfigOp& op) {
  LineOpOutcome outcome;
  const std::string* match_regex = string_field(op, "match_regex");
  if (match_regex == nullptr || match_regex->empty()) {
    outcome.error = "Operation missing match_regex";
    return outcome;
  }
  // Without replace_line the replacement is a blank line "\n"; mode defaults to replace_required,
  // exact_match to false, and path, used only in messages, to "target file".
  const std::string* replace_line = string_field(op, "replace_line");
  const std::string replacement = as_line(replace_line ? *replace_line : std::string_view());
  const std::string* mode_field = string_field(op, "mode");
  const std::string mode = mode_field ? *mode_field : std::string("replace_required");
  const bool exact_match = bool_field(op, "exact_match", false);
  const std::string* path_field = string_field(op, "path");
  const std::string path = path_field ? *path_field : std::string("target file");

  auto match = Regex::compile(*match_regex);
  if (!match) {
    outcome.error = fmt::format("Invalid regex: {}", match.error());
    return outcome;
  }

  // resolve_scope can append an INI header to lines before any matching happens.
  ScopeResult scope = resolve_scope(lines, op, path, exact_match, outcome.warnings);
  if (scope.error) {
    outcome.error = std::move(scope.error);
    return outcome;
  }

  std::vector<std::size_t> found = matching_indices(lines, scope.start, scope.end, *match);
  // With a scope key present this warning is left out; either way only the first match is
  // replaced.
  if (exact_match && !op.contains("scope") && found.size() >= 2) {
    outcome.warnings.push_back(
        fmt::format("Multiple matches for exact_match in {}; using first.", path));
  }

  // When nothing matches, replace_if_found reports no change, and replace_or_insert inserts at
  // scope.end: the end of the section or block, or the end of the file without a scope.
  if (mode == "replace_required" || mode == "replace_if_found" || mode == "replace_or_insert") {
    if (!found.empty()) {
      lines[found.front()] = replacement;
      outcome.changed = true;
    } else if (mode == "replace_required") {
      outcome.error =
          fmt::format("No match found (required) for pattern '{}' in {}", *match_regex, path);
    } else if (mode == "replace_or_insert") {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(scope.end), replacement);
      outcome.changed = true;
    }
    return outcome;
  }
  if (mode == "activate") {
    outcome.changed =
        activate(lines, scope.start, scope.end, op, *match_regex, *match, replacement);
    return outcome;
  }
  // An unrecognised mode is an error, so the caller abandons the file.
  outcome.error = fmt::format("Unknown operation mode '{}'", mode);
  return outcome;
}

void apply_ops_to_file_standalone(const std::string& path, const std::vector<ConfigOp>& ops,
                                  const shared::MessageSink& log, bool plan_only) {
  // Empty ops return before the file is touched, without even a log line.
  if (ops.empty()) {
    return;
  }
  struct stat st {};
  // stat only tests that the path exists; a missing file is a warning, and the run goes on.
  if (::stat(path.c_str(), &st) != 0) {
    log(fmt::format("Warning: Config file {} not found. Skipping edits.", path));
    return;
  }
  // An unreadable file must never be rewritten from an empty buffer.
  auto text = shared::read_file(path);
  if (!text) {
    log(fmt::format("Warning: Could not read config file {}: {}. Skipping edits.", path,
                    text.error()));
    return;
  }
  // Text that is not valid UTF-8 is left alone rather than split and rewritten.
  if (!shared::is_valid_utf8(*text)) {
    log(fmt::format("Warning: Could not read config file {}: not valid UTF-8 text. Skipping edits.",
                    path));
    return;
  }

  std::vector<std::string> lines = split_config_lines(*text);
  bool any_changed = false;
  for (const ConfigOp& original : ops) {
    // A non-object op becomes an empty object, which then fails on the missing match_regex; path
    // defaults to the file's own path for messages.
    ConfigOp op = original.is_object() ? original : ConfigOp::object();
    if (!op.contains("path")) {
      op["path"] = path;
    }
    LineOpOutcome outcome = apply_line_op(lines, op);
    for (const auto& warning : outcome.warnings) {
      log(fmt::format("Warning: {}", warning));
    }
    // The first error abandons the whole file: changes made to lines by earlier ops are dropped,
    // not written.
    if (outcome.error) {
      log(fmt::format("Error applying config edit to {}: {}", path, *outcome.error));
      return;
    }
    any_changed = any_changed || outcome.changed;
  }

  if (!any_changed) {
    log(fmt::format("No changes applied to {}", path));
    return;
  }
  // plan_only is checked only after every op ran, so a plan still reports errors and the no-change
  // case.
  if (plan_only) {
    log(fmt::format("Would update {} (plan-only)", path));
    return;
  }
  std::string content;
  for (const auto& line : lines) {
    content += line;
  }
  // A temporary sibling renamed into place: a crash or a full disk leaves the old file whole.
  if (auto written = shared::write_file_atomic(path, content); !written) {
    log(fmt::format("Error writing {}: {}", path, written.error()));
    return;
  }
  log(fmt::format("Updated {}", path));
}

}  // namespace tarnwell::runner_impl
