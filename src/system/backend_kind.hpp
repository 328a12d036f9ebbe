#pragma once

// The execution backends by name: the one place that knows the three names, so the profile check,
// the apply flow and the adapters cannot drift apart.

#include <array>
#include <optional>
#include <string_view>

namespace tarnwell::system {

enum class Backend { KubePlay, PodmanRun, Taskset };

// In the order the names are listed to users.
inline constexpr std::array<Backend, 3> k_all_backends = {Backend::KubePlay, Backend::PodmanRun,
                                                          Backend::Taskset};

// "kube-play", "podman-run" or "taskset".
constexpr std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::KubePlay:
      return "kube-play";
    case Backend::PodmanRun:
      return "podman-run";
    case Backend::Taskset:
      break;
  }
  return "taskset";
}

// The backend of that exact name; nullopt for any other text.
constexpr std::optional<Backend> backend_from_name(std::string_view name) {
  for (Backend b : k_all_backends)
    if (backend_name(b) == name)
      return b;
  return std::nullopt;
}

// The backend an apply uses when neither the command line nor the profile names one.
inline constexpr Backend k_default_backend = Backend::KubePlay;

}  // namespace tarnwell::system
