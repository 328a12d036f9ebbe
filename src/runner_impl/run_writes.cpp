/*
 * Keeps a per-path list of failed writes behind one mutex, so several threads can record and query
 * losses at the same time. record refuses a path already listed, which keeps one entry per path in
 * arrival order.
 */
#include "runner_impl/run_writes.hpp"

#include <algorithm>

namespace tarnwell::runner_impl {

bool RunWrites::record(const std::string& path, const std::string& error) {
  std::lock_guard lock(m_mutex);
  if (std::any_of(m_lost.begin(), m_lost.end(), [&](const auto& l) { return l.first == path; }))
    return false;
  m_lost.emplace_back(path, error);
  return true;
}

bool RunWrites::lost(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_lost.begin(), m_lost.end(), [&](const auto& l) { return l.first == path; });
}

std::optional<std::pair<std::string, std::string>> RunWrites::first_loss() const {
  std::lock_guard lock(m_mutex);
  if (m_lost.empty())
    return std::nullopt;
  return m_lost.front();
}

}  // namespace tarnwell::runner_impl
