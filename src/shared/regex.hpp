#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarnwell::shared {

// A compiled regular expression (RE2: linear time on any input). Matching is an unanchored search;
// '^' and '$' match at the text's ends unless the pattern enables multi-line mode with (?m).
class Regex {
 public:
  // Compiles `pattern`; the error is the engine's message.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;
  // The whole match and every capture group (empty text for groups that did not take part), or
  // nullopt when there is no match.
  std::optional<std::vector<std::string>> search_groups(std::string_view text) const;
  const std::string& pattern() const { return m_pattern; }

  // Escapes every character that has a meaning in a pattern.
  static std::string quote_meta(std::string_view text);

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
  std::string m_pattern;
  std::unique_ptr<re2::RE2> m_re;
};

}  // namespace tarnwell::shared
