/*
 * Keeps a pod's environment in one byte buffer of entries sorted by name, each an 8-byte header of
 * two native uint32 lengths (name, value) followed by the name and value bytes. decode reads the
 * entry at an offset and reports where the next one starts, and encode builds a single entry. get,
 * set and erase walk the entries from offset 0 and stop early once a name sorts past the target.
 * set and erase rebuild the buffer through splice and keep m_size equal to the entry count;
 * iterators hold a byte offset, so end() is the buffer size.
 */
#include "system/pod_env.hpp"

#include <cstring>

namespace tarnwell::system {
namespace {

// Two uint32 lengths, so 8 bytes precede every name.
constexpr std::size_t k_header = 2 * sizeof(uint32_t);

struct Entry {
  std::size_t pos = 0;   // start of the header
  std::size_t next = 0;  // start of the following entry
  std::string_view name;
  std::string_view value;
};

// pos must be the start of an entry; memcpy reads the lengths whatever the alignment. Example:
// header {3, 5} at pos 0 gives the name at [8, 11), the value at [11, 16) and next = 16.
Entry decode(const std::string& data, std::size_t pos) {
  uint32_t lengths[2];
  std::memcpy(lengths, data.data() + pos, k_header);
  Entry e;
  e.pos = pos;
  e.name = std::string_view(data).substr(pos + k_header, lengths[0]);
  e.value = std::string_view(data).substr(pos + k_header + lengths[0], lengths[1]);
  e.next = pos + k_header + lengths[0] + lengths[1];
  return e;
}

// Sizes are narrowed to uint32 to fit the header.
std::string encode(std::string_view name, std::string_view value) {
  const uint32_t lengths[2] = {static_cast<uint32_t>(name.size()),
                               static_cast<uint32_t>(value.size())};
  std::string out(k_header, '\0');
  std::memcpy(out.data(), lengths, k_header);
  out.append(name);
  out.append(value);
  return out;
}

}  // namespace

PodEnv::value_type PodEnv::const_iterator::operator*() const {
  const Entry e = decode(*m_data, m_pos);
  return {e.name, e.value};
}

PodEnv::const_iterator& PodEnv::const_iterator::operator++() {
  m_pos = decode(*m_data, m_pos).next;
  return *this;
}

// The map is already sorted and unique, so entries are appended in order with no search, into a
// buffer reserved at its final size.
PodEnv::PodEnv(const shared::EnvMap& map) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : map)
    bytes += k_header + name.size() + value.size();
  m_data.reserve(bytes);
  for (const auto& [name, value] : map)
    m_data += encode(name, value);
  m_size = map.size();
}

// Goes through set, so any order is sorted and a repeated name replaces the earlier value without
// raising m_size.
PodEnv::PodEnv(std::initializer_list<value_type> pairs) {
  for (const auto& [name, value] : pairs)
    set(name, value);
}

std::optional<std::string_view> PodEnv::get(std::string_view name) const {
  for (std::size_t pos = 0; pos < m_data.size();) {
    const Entry e = decode(m_data, pos);
    if (e.name == name)
      return e.value;
    // Entries are sorted, so once a name compares greater, the target cannot appear further on.
    if (e.name > name)
      break;
    pos = e.next;
  }
  return std::nullopt;
}

// The loop stops either on the matching entry or at the first greater name (or the end); inserting
// there keeps the order. Example: with entries A and C, set("B", ...) stops at C's offset and
// splices with from == to.
void PodEnv::set(std::string_view name, std::string_view value) {
  std::size_t pos = 0;
  while (pos < m_data.size()) {
    const Entry e = decode(m_data, pos);
    if (e.name == name) {
      splice(e.pos, e.next, encode(name, value));
      return;
    }
    if (e.name > name)
      break;
    pos = e.next;
  }
  splice(pos, pos, encode(name, value));
  ++m_size;
}

void PodEnv::splice(std::size_t from, std::size_t to, std::string_view entry) {
  // Rebuilt at its exact size: growing in place would leave up to half of every pod's buffer
  // unused.
  std::string out;
  // Final size: old bytes, minus the replaced range, plus the new entry.
  out.reserve(m_data.size() - (to - from) + entry.size());
  out.append(m_data, 0, from);
  out.append(entry);
  out.append(m_data, to, std::string::npos);
  m_data.swap(out);
}

bool PodEnv::erase(std::string_view name) {
  for (std::size_t pos = 0; pos < m_data.size();) {
    const Entry e = decode(m_data, pos);
    if (e.name == name) {
      // An empty entry deletes the bytes of the matched one.
      splice(e.pos, e.next, {});
      --m_size;
      return true;
    }
    if (e.name > name)
      break;
    pos = e.next;
  }
  return false;
}

shared::EnvMap PodEnv::to_map() const {
  shared::EnvMap out;
  // The entries come in increasing name order, which the end() hint suits.
  for (const auto& [name, value] : *this)
    out.emplace_hint(out.end(), std::string(name), std::string(value));
  return out;
}

}  // namespace tarnwell::system
