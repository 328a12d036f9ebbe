/*
 * Builds run ids from a sanitized simulation name, a backend id and a slot number. When the plain
 * form is too long it falls back to a cut name plus a hash prefix; compute_run_ids calls
 * format_run_id for each slot of a range.
 */
#include "system/lifecycle_naming.hpp"

#include <fmt/format.h>

#include "shared/dns_label.hpp"
#include "shared/sha256.hpp"

namespace tarnwell::system {

namespace {
constexpr std::string_view k_prefix = "qz";
constexpr std::size_t k_max_len = 63;
constexpr std::size_t k_hash_len = 8;
}  // namespace

std::string format_run_id(std::string_view simulation_name, std::string_view backend_id,
                          uint32_t slot) {
  const std::string name = shared::sanitize_dns_label(simulation_name);
  const std::string suffix = fmt::format("-{}-{}", backend_id, slot);
  std::string candidate = fmt::format("{}-{}{}", k_prefix, name, suffix);
  if (candidate.size() <= k_max_len)
    return candidate;

  const std::string hash = shared::sha256_hex(simulation_name).substr(0, k_hash_len);
  // Room for the name once "qz-", "-HASH" and the suffix are in.
  const auto budget =
      static_cast<long long>(k_max_len) - static_cast<long long>(k_hash_len + suffix.size() + 4);
  // The 4 counts the three characters of "qz-" plus the '-' before the hash. With the suffix
  // "-b-12" (5 characters) the budget is 63 - 17 = 46, giving 3 + 46 + 1 + 8 + 5 = 63 characters.
  // A suffix so long that the budget is not positive drops the name entirely.
  std::string kept = budget > 0 ? name.substr(0, static_cast<std::size_t>(budget)) : std::string();
  while (!kept.empty() && kept.back() == '-')
    kept.pop_back();
  return fmt::format("{}-{}-{}{}", k_prefix, kept, hash, suffix);
}

std::vector<std::string> compute_run_ids(std::string_view simulation_name,
                                         std::string_view backend_id, uint32_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (uint32_t slot = 0; slot < count; ++slot)
    ids.push_back(format_run_id(simulation_name, backend_id, slot));
  return ids;
}

}  // namespace tarnwell::system
