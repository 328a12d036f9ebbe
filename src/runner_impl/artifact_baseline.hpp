#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::runner_impl {

// What some directories held just before a run's tool started, so that afterwards only what the
// tool created or changed is taken as this run's: an old result directory or a trace file of an
// earlier run with the same RUN_ID stays where it is instead of being staged or trusted.
class ArtifactBaseline {
 public:
  // Records every entry of each directory (identity, modification time, size; links not
  // followed). A directory that cannot be listed is not recorded.
  static ArtifactBaseline capture(const std::vector<std::string>& dirs);

  // True when `path` did not exist at capture time, or was replaced or modified since. A path
  // whose directory was not recorded counts as fresh (nothing is known against it); a path that
  // cannot be examined now counts as not fresh.
  bool is_fresh(const std::string& path) const;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  using DirKey = std::pair<dev_t, ino_t>;
  std::map<DirKey, std::map<std::string, Stamp>> m_dirs;
};

// The birth time of `path` in nanoseconds since the epoch (link not followed), when the file
// system reports one.
std::optional<int64_t> birth_time_ns(const std::string& path);

// The one line logged for an artifact that was there before the run and is left alone.
std::string stale_artifact_warning(std::string_view path);

}  // namespace tarnwell::runner_impl
