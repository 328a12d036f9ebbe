/*
 * Wraps an RE2 object behind the Regex type. compile turns off RE2's error logging and keeps a
 * copy of the pattern text; search and search_groups both run unanchored matches over the whole
 * text, and quote_meta escapes literal text so it can go inside a pattern.
 */
#include "shared/regex.hpp"

#include <re2/re2.h>

namespace tarnwell::shared {

Regex::Regex(std::string pattern, std::unique_ptr<re2::RE2> re)
    : m_pattern(std::move(pattern)), m_re(std::move(re)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error is returned, never written to stderr
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok())
    return std::unexpected(re->error());
  return Regex(std::string(pattern), std::move(re));
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *m_re);
}

std::optional<std::vector<std::string>> Regex::search_groups(std::string_view text) const {
  // Slot 0 receives the whole match and slots 1 to n-1 receive the capture groups, so a pattern
  // with two groups needs three slots.
  const int n = m_re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  if (!m_re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                   pieces.data(), n))
    return std::nullopt;
  std::vector<std::string> groups;
  groups.reserve(pieces.size());
  // A group that did not take part has a null data pointer and becomes empty text, the same as a
  // group that matched nothing.
  for (const auto& p : pieces)
    groups.emplace_back(p.data() == nullptr ? std::string() : std::string(p.data(), p.size()));
  return groups;
}

std::string Regex::quote_meta(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace tarnwell::shared
