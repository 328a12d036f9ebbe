#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/env.hpp"

namespace tarnwell::system {

// A pod's environment: variable name -> value, unique names sorted in byte order. A rendered
// profile can hold tens of thousands of pods, so the variables live in one buffer per pod instead
// of one allocation per variable. Lookups and updates are linear, which suits a few dozen
// variables.
class PodEnv {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Forward iteration in name order; the views stay valid until the environment changes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PodEnv::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return m_pos == o.m_pos; }

   private:
    friend class PodEnv;
    const_iterator(const std::string* data, std::size_t pos) : m_data(data), m_pos(pos) {}
    const std::string* m_data = nullptr;
    std::size_t m_pos = 0;
  };

  PodEnv() = default;
  // From an ordered map (already sorted and unique).
  explicit PodEnv(const shared::EnvMap& map);
  // From pairs in any order; a later pair with the same name wins.
  PodEnv(std::initializer_list<value_type> pairs);

  // The value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // The value of `name`; "" when absent (use get() to tell the two apart).
  std::string_view value_or_empty(std::string_view name) const { return get(name).value_or(""); }
  // Adds or replaces a variable.
  void set(std::string_view name, std::string_view value);
  // Removes a variable; false when it was not there.
  bool erase(std::string_view name);

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const_iterator begin() const { return const_iterator(&m_data, 0); }
  const_iterator end() const { return const_iterator(&m_data, m_data.size()); }

  // A copy as an ordered map.
  shared::EnvMap to_map() const;

  // Equal names and values (the encoding is canonical).
  bool operator==(const PodEnv&) const = default;

 private:
  // Replaces the bytes [from, to) with `entry`.
  void splice(std::size_t from, std::size_t to, std::string_view entry);

  // Entries back to back: name length, value length (native 32-bit), name bytes, value bytes.
  std::string m_data;
  std::size_t m_size = 0;
};

}  // namespace tarnwell::system
