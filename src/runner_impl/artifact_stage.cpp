/*
 * Moves or copies a run's artifacts into its run directory and removes leftovers afterwards.
 * stage_from_spec takes the definition's staging rules in order. For each rule it compiles the
 * pattern, lists matching names with discover_entries, drops what the ArtifactBaseline shows
 * predates the run, and picks entries with select_entries. It then copies or moves each picked
 * entry and lets run_cleanup delete what the rule's cleanup patterns match. copy_results_explicit
 * separately copies trace files, the trace manifest and the log file into the analysis directory,
 * as environment settings direct. Failures are logged and collected as messages, and the remaining
 * work still runs.
 */
#include "runner_impl/artifact_stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

// Deleter for DirHandle, so closedir runs on every return from a listing, including early errors.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in `dir` (without "." and ".."), raw bytes, in listing order. Error: system text.
std::expected<std::vector<std::string>, std::string> list_names(const std::string& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle)
    return std::unexpected(shared::errno_text(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // Raw bytes are kept so that joined paths name the real entry; callers decode them only for
    // matching and display.
    names.emplace_back(name);
  }
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// The last component of `path`, ignoring trailing separators ("a/b/" -> "b").
std::string last_component(std::string_view path) {
  // The size guard keeps a lone "/" from being trimmed to an empty string.
  while (path.size() > 1 && path.ends_with('/'))
    path.remove_suffix(1);
  return fs::path(path).filename().string();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping past the inserted text means a replacement that itself contains `from` is not
    // expanded again, so each occurrence is replaced once.
    pos += to.size();
  }
  return text;
}

// Writes what is left of `in` to `out` by reading and writing.
std::expected<void, std::string> copy_by_reading(int in, int out) {
  // A 256 KiB buffer; each chunk read is handed to shared::write_all before the next read.
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    // An interrupted read is retried; any other read failure ends the copy with the system text.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(shared::errno_text(errno));
    // A read of zero bytes is end of file, so the copy is complete.
    if (n == 0)
      return {};
    if (auto written = shared::write_all(out, std::string_view(buf.data(), n)); !written)
      return written;
  }
}

// Copies regular file `from` to `to` (created with `from`'s mode, or truncated and given it).
// The copy is a file of its own, so later writes to either never show in the other; its bytes
// are shared with `from` where the file system can clone them, else copied inside the kernel,
// else read and written.
std::expected<void, std::string> copy_file_contents(const std::string& from,
                                                    const std::string& to) {
  shared::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return std::unexpected(shared::errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return std::unexpected(shared::errno_text(errno));
  // Only regular files are copied: a directory reports EISDIR and any other type reports EINVAL.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(shared::errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Permission bits, including setuid, setgid and sticky.
  const mode_t mode = st.st_mode & 07777;
  shared::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.valid())
    return std::unexpected(shared::errno_text(errno));
  // O_CREAT applies the mode only to a new file, and the umask masks it, so fchmod also sets it on
  // an existing or masked target.
  if (::fchmod(out.get(), mode) != 0)
    return std::unexpected(shared::errno_text(errno));
  // FICLONE shares the source's blocks when the file system supports it; on any failure the code
  // falls through to copy_file_range.
  if (::ioctl(out.get(), FICLONE, in.get()) == 0)
    return {};
  uint64_t copied = 0;
  for (;;) {
    // Null offsets make the kernel advance both file positions, so a later copy_by_reading
    // continues where this loop stopped; each call asks for up to 1 << 30 bytes.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // Zero after some bytes is end of file; zero at the very start means success only for an empty
    // source. A 10-byte file that returns 0 at once goes on to copy_by_reading instead.
    if (n == 0 && (copied > 0 || st.st_size == 0))
      return {};
    // Not possible between these files (another file system, an old kernel, a file system that
    // reports no size): plain reads and writes from where the kernel stopped.
    if (copied == 0)
      return copy_by_reading(in.get(), out.get());
    // A failure after part of the file was copied is reported and is not retried by reading.
    return std::unexpected(shared::errno_text(errno));
  }
}

// Sends the message to the log and keeps it in `errors`, so the caller's outcome lists it too.
void add_log_message(const shared::MessageSink& log, std::vector<std::string>& errors,
                     std::string message) {
  log(message);
  errors.push_back(std::move(message));
}

// Copies whatever `source` is (tree, link or file) to `destination`; the cross-device half of a
// move.
std::expected<void, std::string> copy_any(const std::string& source, const std::string& destination,
                                          const shared::MessageSink& log) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return std::unexpected(shared::errno_text(errno));
  // lstat does not follow a link, so a link is recreated below as a link with the same target
  // text.
  if (S_ISDIR(st.st_mode))
    return copy_dir_recursive(source, destination, log);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::read_symlink(source, ec);
    if (!ec)
      fs::create_symlink(target, destination, ec);
    if (ec)
      return std::unexpected(ec.message());
    return {};
  }
  return copy_file_contents(source, destination);
}

// Moves one selected entry to `destination`; a cross-device rename falls back to copy + remove.
std::expected<void, std::string> move_entry(const DiscoveredEntry& entry,
                                            const std::string& destination,
                                            const shared::MessageSink& log) {
  std::error_code ec;
  // An existing destination is removed first, because rename cannot put an entry over a non-empty
  // directory.
  if (fs::exists(destination, ec)) {
    log(fmt::format("Destination {} already exists, removing before staging", destination));
    fs::remove_all(destination, ec);
  }
  if (::rename(entry.path.c_str(), destination.c_str()) == 0)
    return {};
  // Only a cross-device rename falls back to copying; any other rename error ends the move.
  if (errno != EXDEV)
    return std::unexpected(shared::errno_text(errno));
  log(fmt::format("Cross-device move detected; copying {} -> {}", entry.path, destination));
  if (auto copied = copy_any(entry.path, destination, log); !copied)
    return copied;
  // The source is removed only after the whole copy succeeded, so a failed copy leaves the
  // original in place.
  fs::remove_all(entry.path, ec);
  if (ec) {
    log(fmt::format("Warning: copied results but failed to remove source {}: {}", entry.path,
                    ec.message()));
  }
  return {};
}

std::expected<void, std::string> copy_entry(const DiscoveredEntry& entry,
                                            const std::string& destination,
                                            const shared::MessageSink& log) {
  std::error_code ec;
  // A directory destination is replaced as a whole; for a file, the parent is created and
  // copy_file_contents truncates any existing file.
  if (fs::is_directory(entry.path, ec)) {
    if (fs::exists(destination, ec))
      fs::remove_all(destination, ec);
    return copy_dir_recursive(entry.path, destination, log);
  }
  const fs::path parent = fs::path(destination).parent_path();
  if (!parent.empty())
    fs::create_directories(parent, ec);
  return copy_file_contents(entry.path, destination);
}

// `failed` are the selected entries whose staging failed: they and what a SelectedInSearchDir
// rule ties to them stay where they are.
void run_cleanup(const StagingRule& rule, const std::string& destination,
                 const std::vector<DiscoveredEntry>& selected,
                 const std::vector<std::string>& failed, const shared::MessageSink& log,
                 std::vector<std::string>& errors, const ArtifactBaseline* baseline) {
  // Paths are compared as exact strings; both sides come from joining the search directory with a
  // raw name.
  const auto is_failed = [&failed](const std::string& path) {
    return std::find(failed.begin(), failed.end(), path) != failed.end();
  };
  for (const auto& cleanup : rule.cleanup) {
    switch (cleanup.kind) {
      case StagingCleanupKind::InSearchDir:
      case StagingCleanupKind::InDestination: {
        auto regex = shared::Regex::compile(cleanup.pattern);
        if (!regex) {
          add_log_message(
              log, errors,
              fmt::format("Cleanup: invalid regex '{}': {}", cleanup.pattern, regex.error()));
          break;
        }
        // The destination belongs to this run; only the shared search directory holds others'.
        if (cleanup.kind == StagingCleanupKind::InSearchDir) {
          delete_matching_in_dir(rule.search_dir, *regex, log, errors, baseline, &failed);
        } else {
          delete_matching_in_dir(destination, *regex, log, errors);
        }
        break;
      }
      case StagingCleanupKind::SelectedInSearchDir:
        for (const auto& entry : selected) {
          if (is_failed(entry.path)) {
            log(fmt::format("Cleanup: keeping what belongs to '{}' in '{}': its staging failed",
                            entry.name, rule.search_dir));
            continue;
          }
          // Each selected entry gets its own regex, with every "{selected_name}" replaced by the
          // entry name after Regex::quote_meta.
          const std::string expanded = replace_all(cleanup.pattern, "{selected_name}",
                                                   shared::Regex::quote_meta(entry.name));
          auto regex = shared::Regex::compile(expanded);
          if (!regex) {
            add_log_message(
                log, errors,
                fmt::format("Cleanup: invalid expanded regex '{}': {}", expanded, regex.error()));
            continue;
          }
          // Passing `failed` as the keep list also spares any failed entry that this expanded
          // pattern matches.
          delete_matching_in_dir(rule.search_dir, *regex, log, errors, baseline, &failed);
        }
        break;
    }
  }
}

// Keeps the entries the run created or changed, warning about the others. With several fresh
// candidates for a Latest rule, another run shares the search directory: the first created is
// this run's (its tool started before the other's), so only that one is kept.
std::vector<DiscoveredEntry> keep_this_runs(std::vector<DiscoveredEntry> entries,
                                            const StagingRule& rule, std::size_t index,
                                            const ArtifactBaseline& baseline,
                                            const shared::MessageSink& log) {
  std::vector<DiscoveredEntry> fresh;
  for (auto& entry : entries) {
    // Stale entries are dropped before selection, so a Latest rule chooses only among this run's
    // entries.
    if (baseline.is_fresh(entry.path)) {
      fresh.push_back(std::move(entry));
    } else {
      log(stale_artifact_warning(entry.path));
    }
  }
  // Other selections keep every fresh entry, and a single fresh entry needs no tie-break.
  if (rule.select != StagingSelect::Latest || fresh.size() < 2)
    return fresh;
  std::vector<std::pair<int64_t, std::size_t>> born;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const auto t = birth_time_ns(fresh[i].path);
    if (!t)
      return fresh;  // no creation times: the newest by modification time, as without a baseline
    born.emplace_back(*t, i);
  }
  // Pairs compare by time and then by index, so equal birth times pick the entry listed earlier.
  const auto first = std::min_element(born.begin(), born.end())->second;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (i != first) {
      log(
          fmt::format("WARNING: Staging rule {}: {} appeared during this run but after {}; taken "
                      "as another run's and left in place",
                      index, fresh[i].path, fresh[first].path));
    }
  }
  return {std::move(fresh[first])};
}

}  // namespace

void copy_results_explicit(const shared::EnvMap& env, const shared::MessageSink& log,
                           const std::string& analysis_dir, const std::string& log_file,
                           const TraceInfoMap& trace_settings, const std::function<void()>& on_done,
                           const ArtifactBaseline* baseline, RunWrites* writes) {
  // Results are copied unless configured otherwise; only the exact value "y" enables copying.
  std::string setting = "y";
  if (auto it = env.find("COPY_RESULT"); it != env.end())
    setting = it->second;
  // Checked second, so the deprecated name wins when both are set.
  if (auto it = env.find("COPY_RESULTS"); it != env.end()) {
    log("WARNING: COPY_RESULTS is deprecated; use COPY_RESULT instead.");
    setting = it->second;
  }
  if (setting != "y") {
    log("Skipping results copying (disabled by configuration)");
    return;
  }
  // Plan-only returns before on_done is called, as the disabled case above does.
  if (auto it = env.find("PLAN_ONLY"); it != env.end() && it->second == "y") {
    log("Would copy results (plan-only)");
    return;
  }

  std::vector<ArtifactEntry> entries;
  // With no analysis directory nothing is collected, but on_done still runs at the end.
  if (!analysis_dir.empty()) {
    auto enabled = trace_settings.find("enabled");
    auto artifact = trace_settings.find("artifact_path");
    // The configured trace artifact is taken only when "enabled" is a boolean true and
    // "artifact_path" is a string; values of other types are ignored.
    if (enabled != trace_settings.end() && enabled->second.is_boolean() &&
        enabled->second.get<bool>() && artifact != trace_settings.end() &&
        artifact->second.is_string()) {
      entries.push_back({artifact->second.get<std::string>(), analysis_dir, std::nullopt});
    }
    // A listing failure is skipped without a message; names are decoded only to test the prefix,
    // while the path keeps the raw bytes.
    if (auto names = list_names(analysis_dir)) {
      for (const auto& name : *names) {
        if (shared::decode_utf8_lossy(name).starts_with("hint-trace-")) {
          entries.push_back({join(analysis_dir, name), analysis_dir, std::nullopt});
        }
      }
    }
    const std::string manifest = join(analysis_dir, "trace-metadata.json");
    std::error_code ec;
    if (fs::exists(manifest, ec))
      entries.push_back({manifest, analysis_dir, std::nullopt});
    // The log file is copied into a "logs" subdirectory of the analysis directory.
    if (!log_file.empty())
      entries.push_back({log_file, join(analysis_dir, "logs"), std::nullopt});
  }

  for (const auto& entry : entries) {
    // An empty source, such as an empty artifact_path, is skipped without a message.
    if (entry.source.empty())
      continue;
    std::error_code ec;
    if (!fs::exists(entry.source, ec)) {
      log(fmt::format("Artifact not found, skipping: {}", entry.source));
      continue;
    }
    // The log file is this run's by construction; trace files may be an earlier run's.
    if (baseline != nullptr && entry.source != log_file && !baseline->is_fresh(entry.source)) {
      log(stale_artifact_warning(entry.source));
      continue;
    }
    // A destination that cannot be created, or is not a directory, skips the entry without a
    // message.
    fs::create_directories(entry.dest_dir, ec);
    if (ec || !fs::is_directory(entry.dest_dir, ec))
      continue;
    const std::string target =
        join(entry.dest_dir, entry.file_name ? *entry.file_name : last_component(entry.source));
    std::error_code source_ec, target_ec;
    // canonical fails when the target does not exist yet, and the copy then goes ahead. Only an
    // existing target that resolves to the source itself is skipped, which keeps
    // copy_file_contents from truncating the file it is reading.
    const auto source_real = fs::canonical(entry.source, source_ec);
    const auto target_real = fs::canonical(target, target_ec);
    if (!source_ec && !target_ec && source_real == target_real) {
      log(fmt::format("Artifact already present: {}", target));
      continue;
    }
    if (auto copied = copy_file_contents(entry.source, target); !copied) {
      log(fmt::format("Warning: Failed to copy {} to {}: {}", entry.source, target,
                      copied.error()));
      if (writes != nullptr)
        (void)writes->record(target, copied.error());
    } else {
      log(fmt::format("Copied artifact to: {}", target));
    }
  }
  if (on_done)
    on_done();
}

std::expected<std::vector<DiscoveredEntry>, std::string> discover_entries(
    const DiscoveryRequest& request) {
  auto names = list_names(request.search_dir);
  if (!names)
    return std::unexpected(names.error());
  std::vector<DiscoveredEntry> found;
  for (const auto& raw : *names) {
    std::string name = shared::decode_utf8_lossy(raw);
    // The regex is matched against the decoded name, while the path is built from the raw bytes so
    // it can be opened.
    if (!request.regex.search(name))
      continue;
    std::string path = join(request.search_dir, raw);
    struct stat st {};
    // lstat means that with Files or Dirs a link is never taken, even one pointing at a file or a
    // directory; an entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0)
      continue;
    if (request.entry_kind == StagingEntryKind::Files && !S_ISREG(st.st_mode))
      continue;
    if (request.entry_kind == StagingEntryKind::Dirs && !S_ISDIR(st.st_mode))
      continue;
    // Seconds and nanoseconds are summed and cast to the clock's duration, for example 100 s and
    // 250 ns give 100000000250 ns since the epoch.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    found.push_back({std::move(path), std::move(name), modified});
  }
  return found;
}

std::vector<DiscoveredEntry> select_entries(std::vector<DiscoveredEntry> entries,
                                            StagingSelect select) {
  // AllByName sorts by decoded name; the stable sort keeps listing order for equal names.
  if (select == StagingSelect::AllByName) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }
  const auto time_of = [](const DiscoveredEntry& e) {
    // Entries without a time sort as the epoch, before every dated entry.
    return e.modified.value_or(std::chrono::system_clock::time_point{});
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const auto ta = time_of(a), tb = time_of(b);
    if (ta != tb)
      return ta < tb;
    // Equal times fall back to the name, so the order is repeatable.
    return a.name < b.name;
  });
  if (select == StagingSelect::Latest && entries.size() > 1) {
    // Latest keeps only the last entry after the ascending sort: the newest, and among equal times
    // the greatest name. Any other mode keeps all entries in time order.
    entries.erase(entries.begin(), entries.end() - 1);
  }
  return entries;
}

ArtifactStageOutcome stage_from_spec(const RunnerContext& ctx, const RunnerDefinition& definition,
                                     const ArtifactBaseline* baseline) {
  ArtifactStageOutcome outcome;
  // A definition without artifact staging yields an empty outcome.
  if (!definition.artifact_staging)
    return outcome;
  const auto& log = ctx.log;
  const auto& rules = definition.artifact_staging->rules;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const StagingRule& rule = rules[index];
    // A bad pattern or an unreadable search directory skips only this rule; later rules still run.
    auto regex = shared::Regex::compile(rule.pattern);
    if (!regex) {
      add_log_message(log, outcome.errors,
                      fmt::format("Staging rule {}: invalid regex '{}': {}", index, rule.pattern,
                                  regex.error()));
      continue;
    }
    const DiscoveryRequest request{rule.search_dir, std::move(*regex), rule.entry_kind,
                                   rule.select};
    auto discovered = discover_entries(request);
    if (!discovered) {
      add_log_message(log, outcome.errors,
                      fmt::format("Staging rule {}: discovery failed in '{}': {}", index,
                                  rule.search_dir, discovered.error()));
      continue;
    }
    // Without a baseline, every discovered entry is taken as this run's.
    if (baseline != nullptr)
      *discovered = keep_this_runs(std::move(*discovered), rule, index, *baseline, log);
    const auto selected = select_entries(std::move(*discovered), rule.select);
    if (selected.empty()) {
      log(fmt::format("Staging rule {}: no matches for '{}' in '{}'", index, rule.pattern,
                      rule.search_dir));
      continue;
    }

    StagedRule staged;
    staged.rule_index = index;
    staged.destination = staging_destination(rule, definition, ctx.run_dir);
    for (const auto& entry : selected)
      staged.sources.push_back(entry.path);

    // Plan-only logs and records the would-be sources and destination, but it touches no files and
    // runs no cleanup.
    if (ctx.plan_only) {
      log(fmt::format("Would stage {} entries to {} (plan-only)", selected.size(),
                      staged.destination));
      for (const auto& entry : selected)
        log(fmt::format("  - {}", entry.name));
      outcome.staged.push_back(std::move(staged));
      continue;
    }

    // A failed entry is recorded and remembered, and the next entry is still tried.
    std::vector<std::string> failed;
    for (const auto& entry : selected) {
      log(fmt::format("Staging '{}' -> {}", entry.name, staged.destination));
      auto done = rule.copy ? copy_entry(entry, staged.destination, log)
                            : move_entry(entry, staged.destination, log);
      if (!done) {
        add_log_message(log, staged.errors,
                        fmt::format("Staging rule {}: failed to stage '{}': {}", index, entry.name,
                                    done.error()));
        failed.push_back(entry.path);
      }
    }
    // Cleanup runs even when some entries failed; `failed` keeps it from touching them.
    run_cleanup(rule, staged.destination, selected, failed, log, staged.errors, baseline);
    outcome.staged.push_back(std::move(staged));
  }
  return outcome;
}

std::string staging_destination(const StagingRule& rule, const RunnerDefinition& definition,
                                const std::string& run_dir) {
  // Destination "{data_dir_name}/{tool_name}" with data dir "data", tool "foo" and run dir "/r"
  // gives "/r/data/foo"; an absolute expansion replaces run_dir, as operator/ on paths does.
  std::string expanded = replace_all(rule.destination, "{data_dir_name}", definition.data_dir_name);
  expanded = replace_all(std::move(expanded), "{tool_name}", definition.name);
  return (fs::path(run_dir) / expanded).string();
}

void delete_matching_in_dir(const std::string& dir, const shared::Regex& regex,
                            const shared::MessageSink& log, std::vector<std::string>& errors,
                            const ArtifactBaseline* baseline,
                            const std::vector<std::string>* keep) {
  auto names = list_names(dir);
  if (!names) {
    add_log_message(log, errors, fmt::format("Cleanup: cannot read '{}': {}", dir, names.error()));
    return;
  }
  for (const auto& raw : *names) {
    if (!regex.search(shared::decode_utf8_lossy(raw)))
      continue;
    const std::string path = join(dir, raw);
    // `keep` holds exact path strings, built with the same join as this path.
    if (keep != nullptr && std::find(keep->begin(), keep->end(), path) != keep->end()) {
      log(fmt::format("Cleanup: keeping {}: its staging failed", path));
      continue;
    }
    // With a baseline, only entries created or changed during the run are deleted.
    if (baseline != nullptr && !baseline->is_fresh(path)) {
      log(stale_artifact_warning(path));
      continue;
    }
    std::error_code ec;
    // is_directory follows a link; remove_all then removes the link itself, not its target.
    if (fs::is_directory(path, ec)) {
      fs::remove_all(path, ec);
    } else {
      // The error left by is_directory is cleared, so a failed check does not read as a failed
      // removal.
      ec.clear();
      fs::remove(path, ec);
    }
    if (ec) {
      add_log_message(log, errors,
                      fmt::format("Cleanup: failed to remove {}: {}", path, ec.message()));
    } else {
      log(fmt::format("Cleanup: removed {}", path));
    }
  }
}

std::expected<void, std::string> copy_dir_recursive(const std::string& source,
                                                    const std::string& destination,
                                                    const shared::MessageSink& log) {
  std::error_code ec;
  // The destination may already exist: files inside it are overwritten, while an existing name
  // makes create_symlink fail.
  fs::create_directories(destination, ec);
  if (ec)
    return std::unexpected(ec.message());
  auto names = list_names(source);
  if (!names)
    return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string from = join(source, name);
    const std::string to = join(destination, name);
    struct stat st {};
    // Any error stops the rest of the tree and leaves in place what was already copied.
    if (::lstat(from.c_str(), &st) != 0)
      return std::unexpected(shared::errno_text(errno));
    if (S_ISLNK(st.st_mode)) {
      const auto target = fs::read_symlink(from, ec);
      if (!ec)
        fs::create_symlink(target, to, ec);
      if (ec)
        return std::unexpected(ec.message());
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_contents(from, to); !copied)
        return copied;
    } else if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_dir_recursive(from, to, log); !copied)
        return copied;
    } else {
      // Devices, FIFOs and sockets are skipped with a warning, and the copy does not fail.
      log(fmt::format("Warning: skipping unsupported file type: {}", from));
    }
  }
  return {};
}

}  // namespace tarnwell::runner_impl
