/*
 * Converts between a shell-style command line and its list of words. split_shell_words scans the
 * text once, building the current word byte by byte and pushing it at an unquoted blank or at the
 * end. An unclosed quote or a final lone backslash is returned as an error, never as a partial
 * result. quote_shell_word and join_shell_words go the other way, producing text that
 * split_shell_words reads back as the same words.
 */
#include "shared/shell_words.hpp"

namespace tarnwell::shared {

std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // set by any quote too, so '' gives an empty word
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Only space, tab and newline separate words; a carriage return is kept as part of the word.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size())
        return std::unexpected(std::string("trailing backslash"));
      // Backslash-newline joins lines and adds nothing.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      // Inside single quotes nothing is special, not even a backslash.
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos)
        return std::unexpected(std::string("unterminated single quote"));
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash that is the last byte falls through and is appended; the loop then ends
        // unclosed and the error is returned.
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        // Any other backslash stays, as the shell keeps it.
        word += d;
        ++i;
      }
      if (!closed)
        return std::unexpected(std::string("unterminated double quote"));
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word)
    words.push_back(std::move(word));
  return words;
}

std::string quote_shell_word(std::string_view word) {
  if (word.empty())
    return "''";
  bool safe = true;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
                    c == '.' || c == '/' || c == '_' || c == '-';
    if (!ok) {
      safe = false;
      break;
    }
  }
  // Words made only of these characters contain nothing the shell treats specially, so they need
  // no quotes.
  if (safe)
    return std::string(word);
  std::string out = "'";
  // Each quote closes the single-quoted run, adds a double-quoted quote, and reopens it: it's
  // becomes 'it'"'"'s'.
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string join_shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty())  // every quoted word is non-empty, even for ""
      out += ' ';
    out += quote_shell_word(w);
  }
  return out;
}

}  // namespace tarnwell::shared
