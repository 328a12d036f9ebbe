/*
 * Builds the stage input of the latency report and keeps the record an apply leaves of its pods.
 * write_apply_record stores each pod's run id, exit status and run directory in the stage's report
 * directory. stage_input then joins the stage manifest, each measuring pod's runner configuration
 * and either a caller's AppliedPod list or that record. Without a record, it searches the runner's
 * directory tree for each pod's run instead. forget_stage_report deletes the record and the
 * rendered reports first, so files from an earlier apply are not read as this one's.
 */
#include "system/stage_latency.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runner_impl/latency/latency_gates.hpp"
#include "shared/fs.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_backends.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;
namespace latency = runner_impl::latency;

namespace {

// Passed to read_file_beneath as the size bound of the apply record.
constexpr std::size_t k_max_record_bytes = 16 * 1024 * 1024;

// If fs::absolute fails, the path is returned exactly as given, not normalized.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec)
    return p;
  abs = abs.lexically_normal();
  // "STAGE/." normalizes to "STAGE/": the report names the stage the same way however it was
  // given.
  return abs.has_filename() || !abs.has_parent_path() || abs == abs.root_path() ? abs
                                                                                : abs.parent_path();
}

// Only the file name, e.g. "pods/a/config.yaml" gives "config.yaml", matched against the
// CONFIG_NAME line when a run directory is searched for.
std::string config_name_of(const StagedPodEntry& pod) {
  return fs::path(pod.config_relpath).filename().string();
}

// One pod from the apply record; a member that is absent or of another JSON type leaves its field
// empty or nullopt.
struct RecordedPod {
  std::string run_id;
  std::optional<int32_t> status;
  std::optional<fs::path> run_dir;
};

// STAGE/report/apply.json by pod name; nullopt when there is none. Error: the file and why.
std::expected<std::optional<std::map<std::string, RecordedPod>>, std::string> read_apply_record(
    const fs::path& stage) {
  // A missing record, or an error while checking for it, means "no record" rather than a failure,
  // so the caller falls back to searching directories.
  std::error_code ec;
  if (!fs::exists(stage / k_apply_record, ec))
    return std::nullopt;
  const std::string where = (stage / k_apply_record).string();
  auto text = shared::read_file_beneath(stage, k_apply_record, k_max_record_bytes);
  if (!text)
    return std::unexpected(text.error().message);
  // Parsed without exceptions: malformed text yields a discarded value and is reported as not an
  // apply record.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("pods") || !doc["pods"].is_array())
    return std::unexpected(fmt::format("{}: not an apply record", where));
  std::map<std::string, RecordedPod> pods;
  for (const auto& p : doc["pods"]) {
    if (!p.is_object() || !p.contains("pod") || !p["pod"].is_string())
      return std::unexpected(fmt::format("{}: a pod without a name", where));
    RecordedPod r;
    if (p.contains("run_id") && p["run_id"].is_string())
      r.run_id = p["run_id"].get<std::string>();
    if (p.contains("status") && p["status"].is_number_integer())
      r.status = p["status"].get<int32_t>();
    if (p.contains("run_dir") && p["run_dir"].is_string())
      r.run_dir = fs::path(p["run_dir"].get<std::string>());
    // A pod name appearing twice keeps its later entry.
    pods[p["pod"].get<std::string>()] = std::move(r);
  }
  return pods;
}

}  // namespace

// An absent role compares unequal to both strings, so such a pod never measures. A mixed stress-ng
// pod measures only when TEST_TYPE is exactly "cyclic".
bool pod_measures(const StagedPodEntry& pod, const shared::EnvMap& env) {
  if (pod.role == "measurement")
    return true;
  if (pod.role != "mixed")
    return false;
  const std::string& r = pod.runner_name;
  return r == "cyclictest" || r == "oslat" || r == "rteval" ||
         (r == "stress-ng" && shared::env_or(env, "TEST_TYPE") == "cyclic");
}

// ordered_json keeps insertion order, so the file reads backend, then pods, each as pod, run_id,
// status, run_dir. A missing status or run_dir is written as null, which read_apply_record reads
// back as nullopt.
std::expected<void, std::string> write_apply_record(const fs::path& stage, std::string_view backend,
                                                    const std::vector<AppliedPod>& pods) {
  using oj = nlohmann::ordered_json;
  oj doc;
  doc["backend"] = std::string(backend);
  oj list = oj::array();
  for (const auto& p : pods) {
    list.push_back(oj{{"pod", p.pod},
                      {"run_id", p.run_id},
                      {"status", p.status ? oj(*p.status) : oj(nullptr)},
                      {"run_dir", p.run_dir ? oj(p.run_dir->string()) : oj(nullptr)}});
  }
  doc["pods"] = std::move(list);
  const fs::path dir = fs::path(k_apply_record).parent_path();
  // The report directory is created beneath the stage before the atomic write of the file inside
  // it.
  if (auto made = shared::create_directories_beneath(stage, dir.string()); !made)
    return std::unexpected(fmt::format("{}: {}", (stage / dir).string(), made.error().message));
  // The replace handler turns invalid UTF-8 in names or paths into replacement characters instead
  // of throwing.
  const std::string text =
      doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (auto w = shared::write_file_atomic_beneath(stage, k_apply_record, text); !w)
    return std::unexpected(
        fmt::format("{}: {}", (stage / k_apply_record).string(), w.error().message));
  return {};
}

void forget_stage_report(const fs::path& stage) {
  std::error_code ec;
  const fs::path report = stage / fs::path(k_apply_record).parent_path();
  // A report path that is a link, or not a directory, is left alone, so no removal goes through a
  // link. Each removal's error is ignored, so absent files are fine.
  if (fs::is_symlink(report, ec) || !fs::is_directory(report, ec))
    return;
  for (const fs::path& name :
       {fs::path(k_apply_record).filename(), fs::path(latency::k_stage_report_json),
        fs::path(latency::k_stage_report_svg), fs::path(latency::k_stage_report_junit)})
    fs::remove(report / name, ec);
}

namespace {

using Recorded = std::optional<std::map<std::string, RecordedPod>>;

// Three outcomes: nullopt when dir has no regular manifest file or the manifest does not read,
// meaning dir is not a stage; an error only when the apply record is unreadable; otherwise the
// input. A given `applied` list is used instead of the record file, converted to the same map so
// both share the code below.
std::optional<std::expected<latency::StageInput, std::string>> stage_input(
    const fs::path& dir, const std::optional<std::vector<AppliedPod>>& applied) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / k_manifest_file, ec))
    return std::nullopt;
  auto manifest = read_stage_manifest(dir);
  if (!manifest)
    return std::nullopt;  // not a stage: read as any other directory
  const fs::path stage = absolute_normal(dir);
  // An empty optional: no record, selecting the directory search further down.
  std::expected<Recorded, std::string> recorded = Recorded{};
  if (applied) {
    std::map<std::string, RecordedPod> pods;
    for (const auto& a : *applied)
      pods[a.pod] = RecordedPod{a.run_id, a.status, a.run_dir};
    recorded = Recorded{std::move(pods)};
  } else {
    recorded = read_apply_record(stage);
  }
  if (!recorded)
    return std::unexpected(recorded.error());

  latency::StageInput input{manifest->stage_name, stage, {}};
  for (const auto& entry : manifest->pods) {
    auto env = read_runner_config_beneath(stage, entry.config_relpath);
    // When the configuration cannot be read, only pods whose manifest role is "measurement" are
    // kept, since a mixed pod cannot be judged without its environment; the read error goes into
    // setting_error.
    if (!(env ? pod_measures(entry, *env) : entry.role == "measurement"))
      continue;
    latency::StagePod pod;
    pod.pod = entry.pod_name;
    pod.role = entry.role.value_or("");
    pod.runner = entry.runner_name;
    if (!env) {
      pod.setting_error = env.error().message;
    } else {
      // MEASUREMENT_CPUS is preferred; derive_cpuset of the environment is the fallback when it is
      // empty. A gate error is recorded without dropping the pod.
      pod.placed_cpus = shared::env_or(*env, "MEASUREMENT_CPUS");
      if (pod.placed_cpus.empty())
        pod.placed_cpus = derive_cpuset(*env);
      auto gates = latency::gates_from_env(*env);
      if (gates)
        pod.gates = std::move(*gates);
      else
        pod.setting_error = gates.error();
    }
    // Example: an entry with status 0 but no run_dir gets "no run directory of this apply found";
    // with no status it gets "the pod did not run".
    if (*recorded) {
      const auto it = (*recorded)->find(entry.pod_name);
      if (it == (*recorded)->end()) {
        pod.run_dir_note = "the last apply recorded no run of this pod";
      } else {
        pod.run_id = it->second.run_id;
        pod.runner_status = it->second.status;
        pod.run_dir = it->second.run_dir;
        if (!pod.run_dir)
          pod.run_dir_note =
              it->second.status ? "no run directory of this apply found" : "the pod did not run";
      }
    } else {
      const fs::path tree = stage / (entry.runner_name + "-runner");
      pod.run_dir =
          find_run_dir_since(tree, {fmt::format("CONFIG_NAME={}\n", config_name_of(entry))},
                             fs::file_time_type::min());
      if (!pod.run_dir)
        pod.run_dir_note =
            fmt::format("no run directory under {} (and no apply record)", tree.string());
    }
    input.pods.push_back(std::move(pod));
  }
  return input;
}

}  // namespace

std::optional<std::expected<latency::StageInput, std::string>> load_stage_latency_input(
    const fs::path& dir) {
  // The pods' runs come from the stage's own apply record on disk.
  return stage_input(dir, std::nullopt);
}

std::optional<std::expected<latency::StageInput, std::string>> load_stage_latency_input(
    const fs::path& dir, const std::vector<AppliedPod>& applied) {
  // The pods' runs come from `applied`; the record file is not read.
  return stage_input(dir, applied);
}

}  // namespace tarnwell::system
