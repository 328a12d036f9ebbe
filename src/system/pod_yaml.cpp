/*
 * Builds Kubernetes Pod manifests from planned pods, turns them into ordered YAML value trees, and
 * writes them as text or files. planned_pod_to_pod_yaml fills a PodYaml; pod_yaml_to_value and
 * container_to_value then lay out the keys in manifest order and drop absent or empty parts.
 * serialize turns emitter exceptions into error strings, and render_multi_doc_yaml and
 * write_pod_files build on serialize_pod_yaml. rewrite_at reads an existing pod file beneath a
 * directory, sets metadata.name and writes it back atomically; both public rename functions go
 * through it.
 */
#include "system/pod_yaml.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "shared/fs.hpp"

namespace tarnwell::system {
namespace {

namespace yaml = shared::yaml;

// Keys come out in the map's own order, each value as a string scalar.
yaml::Value string_map(const std::map<std::string, std::string>& map) {
  yaml::Mapping out;
  out.reserve(map.size());
  for (const auto& [key, value] : map)
    out.emplace_back(key, yaml::Value(value));
  return out;
}

yaml::Value string_list(const std::vector<std::string>& list) {
  yaml::Sequence out;
  out.reserve(list.size());
  for (const auto& item : list)
    out.emplace_back(item);
  return out;
}

// Fixed key order: name, image, imagePullPolicy, then env (written even when empty), followed by
// the optional parts only when present.
yaml::Value container_to_value(const Container& c) {
  yaml::Mapping out;
  out.emplace_back("name", c.name);
  out.emplace_back("image", c.image);
  out.emplace_back("imagePullPolicy", c.image_pull_policy);
  yaml::Sequence env;
  env.reserve(c.env.size());
  for (const auto& var : c.env)
    env.emplace_back(yaml::Mapping{{"name", var.name}, {"value", var.value}});
  out.emplace_back("env", std::move(env));
  if (c.security_context) {
    const SecurityContext& sc = *c.security_context;
    yaml::Mapping context;
    // privileged is written when true or when there are no capabilities. Example: {false, {}}
    // gives "privileged: false", while {false, {"SYS_NICE"}} gives only capabilities.add.
    if (sc.privileged || sc.add_capabilities.empty())
      context.emplace_back("privileged", sc.privileged);
    if (!sc.add_capabilities.empty())
      context.emplace_back("capabilities",
                           yaml::Mapping{{"add", string_list(sc.add_capabilities)}});
    out.emplace_back("securityContext", std::move(context));
  }
  if (!c.volume_mounts.empty()) {
    yaml::Sequence mounts;
    for (const auto& m : c.volume_mounts)
      mounts.emplace_back(yaml::Mapping{{"name", m.name}, {"mountPath", m.mount_path}});
    out.emplace_back("volumeMounts", std::move(mounts));
  }
  if (c.command)
    out.emplace_back("command", string_list(*c.command));
  if (c.args)
    out.emplace_back("args", string_list(*c.args));
  if (c.resources) {
    // Called twice, so requests and limits each get their own mapping with equal values.
    auto amounts = [&] {
      return yaml::Mapping{{"cpu", c.resources->cpu}, {"memory", c.resources->memory}};
    };
    out.emplace_back("resources", yaml::Mapping{{"requests", amounts()}, {"limits", amounts()}});
  }
  return out;
}

// Serializes a value tree; the writer does not fail on its own, but allocation can.
std::expected<std::string, std::string> serialize(const yaml::Value& value) {
  try {
    return yaml::emit_block(value);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("YAML serialization failed: {}", e.what()));
  }
}

}  // namespace

// Produces exactly one container; volumes, mounts and resources stay empty here for later steps to
// fill.
PodYaml planned_pod_to_pod_yaml(const PlannedPod& pod) {
  PodYaml out;
  out.metadata.name = pod.pod_name;
  out.metadata.annotations = pod.annotations;
  out.spec.restart_policy = pod.restart_policy;
  out.spec.runtime_class_name = pod.runtime_class_name;
  out.spec.node_selector = pod.node_selector;
  Container& c = out.spec.containers.emplace_back();
  c.name = pod.pod_name;
  c.image = pod.image;
  c.image_pull_policy = pod.image_pull_policy;
  c.env.reserve(pod.env.size());
  // Copies each name and value into owned strings, in the order pod.env yields them.
  for (const auto& [name, value] : pod.env)
    c.env.push_back(EnvVar{std::string(name), std::string(value)});
  // When not privileged, security_context stays empty, so no securityContext key is written.
  if (pod.privileged)
    c.security_context = SecurityContext{true, {}};
  c.command = pod.command;
  c.args = pod.args;
  return out;
}

shared::yaml::Value pod_yaml_to_value(const PodYaml& pod) {
  // Reserved up front: besides saving reallocations this keeps g++ 12 from a false
  // -Warray-bounds report on the first insertion.
  yaml::Mapping metadata;
  // Two slots: name and the optional annotations.
  metadata.reserve(2);
  metadata.emplace_back("name", pod.metadata.name);
  if (!pod.metadata.annotations.empty())
    metadata.emplace_back("annotations", string_map(pod.metadata.annotations));

  yaml::Mapping spec;
  // Five slots: restartPolicy, runtimeClassName, nodeSelector, volumes and containers.
  spec.reserve(5);
  spec.emplace_back("restartPolicy", pod.spec.restart_policy);
  if (pod.spec.runtime_class_name)
    spec.emplace_back("runtimeClassName", *pod.spec.runtime_class_name);
  // A present but empty selector is still written, as an empty mapping.
  if (pod.spec.node_selector)
    spec.emplace_back("nodeSelector", string_map(*pod.spec.node_selector));
  if (!pod.spec.volumes.empty()) {
    yaml::Sequence volumes;
    for (const auto& v : pod.spec.volumes) {
      // empty_dir is checked first, so a volume with both flags becomes an emptyDir; hostPath is
      // used only when neither is set.
      if (v.empty_dir)
        volumes.emplace_back(yaml::Mapping{{"name", v.name}, {"emptyDir", yaml::Mapping{}}});
      else if (v.claim_name)
        volumes.emplace_back(
            yaml::Mapping{{"name", v.name},
                          {"persistentVolumeClaim", yaml::Mapping{{"claimName", *v.claim_name}}}});
      else
        volumes.emplace_back(yaml::Mapping{
            {"name", v.name},
            {"hostPath", yaml::Mapping{{"path", v.host_path.path}, {"type", v.host_path.type}}}});
    }
    spec.emplace_back("volumes", std::move(volumes));
  }
  yaml::Sequence containers;
  for (const auto& c : pod.spec.containers)
    containers.push_back(container_to_value(c));
  spec.emplace_back("containers", std::move(containers));

  // Top-level keys in manifest order, with apiVersion and kind taken from the struct.
  return yaml::Mapping{{"apiVersion", pod.api_version},
                       {"kind", pod.kind},
                       {"metadata", std::move(metadata)},
                       {"spec", std::move(spec)}};
}

std::expected<std::string, std::string> serialize_pod_yaml(const PodYaml& pod) {
  return serialize(pod_yaml_to_value(pod));
}

// The first failing pod ends the call with its error, and the text built so far is dropped.
std::expected<std::string, std::string> render_multi_doc_yaml(const std::vector<PodYaml>& pods) {
  std::string out;
  for (const auto& pod : pods) {
    auto text = serialize_pod_yaml(pod);
    if (!text)
      return std::unexpected(text.error());
    out += "---\n";
    out += *text;
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> write_pod_files(
    const std::vector<PodYaml>& pods, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create output directory {}: {}", dir.string(), ec.message()));
  std::vector<std::string> names;
  names.reserve(pods.size());
  // Workload names that differ only in characters a pod name cannot hold (a_b, a-b) end up with
  // the same pod name; writing both would silently replace the first pod's file.
  std::unordered_set<std::string_view> written;
  for (const auto& pod : pods) {
    // A pod name becomes a file name: it must stay one component inside the output directory.
    if (!shared::is_safe_path_component(pod.metadata.name))
      return std::unexpected(
          fmt::format("invalid pod name '{}': not usable as a file name", pod.metadata.name));
    // The set holds views into names owned by `pods`, which outlive the loop; insert reports false
    // on the second occurrence of a name.
    if (!written.insert(pod.metadata.name).second)
      return std::unexpected(
          fmt::format("duplicate pod name '{}': two pods would be written to the same file",
                      pod.metadata.name));
    std::string file_name = pod.metadata.name + ".pod.yaml";
    auto text = serialize_pod_yaml(pod);
    if (!text)
      return std::unexpected(text.error());
    const auto path = dir / file_name;
    // This `written` is the write result and hides the name set only inside this if.
    if (auto written = shared::write_file_atomic(path, *text); !written)
      return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error()));
    names.push_back(std::move(file_name));
  }
  return names;
}

// Both volumes are added even when there is no container to mount them. Example: stage_dir "/s",
// container_base "/w", runner "x" maps host "/s/configs" to "/w/x-runner/configs".
void apply_staging_volumes(PodYaml& pod, std::string_view stage_dir,
                           std::string_view container_base, std::string_view runner) {
  pod.spec.volumes.push_back(
      Volume{"stage-data", HostPath{std::string(stage_dir), "DirectoryOrCreate"}});
  pod.spec.volumes.push_back(
      Volume{"stage-configs", HostPath{fmt::format("{}/configs", stage_dir), "Directory"}});
  if (pod.spec.containers.empty())
    return;
  auto& mounts = pod.spec.containers.front().volume_mounts;
  mounts.push_back(VolumeMount{"stage-data", std::string(container_base)});
  mounts.push_back(
      VolumeMount{"stage-configs", fmt::format("{}/{}-runner/configs", container_base, runner)});
}

namespace {

// `shown` is used only in messages. A symbolic-link error keeps its kind and text, and every other
// failure becomes Kind::Io with a message naming the file.
std::expected<void, shared::BeneathError> rewrite_at(const std::filesystem::path& dir,
                                                     std::string_view relpath,
                                                     std::string_view name,
                                                     const std::string& shown) {
  using Kind = shared::BeneathError::Kind;
  auto io = [](std::string message) {
    return std::unexpected(shared::BeneathError{Kind::Io, std::move(message)});
  };
  auto text = shared::read_file_beneath(dir, relpath);
  if (!text) {
    if (text.error().kind == Kind::SymbolicLink)
      return std::unexpected(std::move(text.error()));
    return io(fmt::format("cannot read {}: {}", shown, text.error().message));
  }
  auto node = yaml::parse_document(*text);
  if (!node)
    return io(fmt::format("invalid YAML in {}: {}", shown, node.error().message));
  yaml::Value doc = yaml::to_value(*node);
  // fields is null both when metadata is missing and when it is not a mapping, and both cases end
  // in the same error.
  yaml::Value* metadata = doc.find("metadata");
  yaml::Mapping* fields = metadata ? metadata->as_mapping() : nullptr;
  if (fields == nullptr)
    return io(fmt::format("{}: missing 'metadata' mapping", shown));
  // An existing name is replaced where it stands, so the key order is kept; otherwise name is
  // appended at the end of metadata.
  if (yaml::Value* existing = metadata->find("name"))
    *existing = yaml::Value(std::string(name));
  else
    fields->emplace_back("name", std::string(name));
  auto out = serialize(doc);
  if (!out)
    return io(std::move(out.error()));
  if (auto written = shared::write_file_atomic_beneath(dir, relpath, *out); !written) {
    if (written.error().kind == Kind::SymbolicLink)
      return std::unexpected(std::move(written.error()));
    return io(fmt::format("cannot write {}: {}", shown, written.error().message));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> rewrite_pod_name(const std::filesystem::path& path,
                                                  std::string_view name) {
  // A bare file name such as "pod.yaml" has no parent, so the current directory is used.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  auto done = rewrite_at(dir, path.filename().string(), name, path.string());
  // Only the message is kept; the error kind is dropped from this interface.
  if (!done)
    return std::unexpected(std::move(done.error().message));
  return {};
}

std::expected<void, shared::BeneathError> rewrite_pod_name_beneath(const std::filesystem::path& dir,
                                                                   std::string_view relpath,
                                                                   std::string_view name) {
  // The joined path is used only as the file's name in error messages.
  return rewrite_at(dir, relpath, name, (dir / relpath).string());
}

}  // namespace tarnwell::system
