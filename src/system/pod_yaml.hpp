#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/fs.hpp"
#include "shared/yaml.hpp"
#include "system/system_plan.hpp"

namespace tarnwell::system {

// A Kubernetes Pod manifest as the program writes it. Optional members are left out of the YAML
// when absent; the plain lists and maps are left out when empty (except `env`, always written).
struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};

struct HostPath {
  std::string path;
  std::string type;
  bool operator==(const HostPath&) const = default;
};

// A hostPath volume, unless `empty_dir` or `claim_name` (a persistentVolumeClaim) is set; the
// cluster form of a pod uses those two, since a host path means nothing on another node.
struct Volume {
  std::string name;
  HostPath host_path;
  bool empty_dir = false;
  std::optional<std::string> claim_name;
  bool operator==(const Volume&) const = default;
};

// requests = limits, an integer CPU count and a memory quantity ("512Mi"): what makes a pod
// Guaranteed, so the kubelet's static CPU manager gives it exclusive CPUs.
struct Resources {
  int64_t cpu = 0;
  std::string memory;
  bool operator==(const Resources&) const = default;
};

struct VolumeMount {
  std::string name;
  std::string mount_path;
  bool operator==(const VolumeMount&) const = default;
};

// `privileged` is written unless the context only adds capabilities (then `capabilities.add`
// follows it, or stands alone when not privileged).
struct SecurityContext {
  bool privileged = false;
  std::vector<std::string> add_capabilities;  // e.g. SYS_NICE; omitted when empty
  bool operator==(const SecurityContext&) const = default;
};

struct Container {
  std::string name;
  std::string image;
  std::string image_pull_policy;
  std::vector<EnvVar> env;
  std::optional<SecurityContext> security_context;
  std::vector<VolumeMount> volume_mounts;
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> args;
  std::optional<Resources> resources;  // written only when set
  bool operator==(const Container&) const = default;
};

struct PodMetadata {
  std::string name;
  std::map<std::string, std::string> annotations;
  bool operator==(const PodMetadata&) const = default;
};

struct PodSpec {
  std::string restart_policy;
  std::optional<std::string> runtime_class_name;
  std::optional<std::map<std::string, std::string>> node_selector;  // present-but-empty is written
  std::vector<Volume> volumes;
  std::vector<Container> containers;
  bool operator==(const PodSpec&) const = default;
};

struct PodYaml {
  std::string api_version = "v1";
  std::string kind = "Pod";
  PodMetadata metadata;
  PodSpec spec;
  bool operator==(const PodYaml&) const = default;
};

// The manifest of a planned pod: one container named like the pod, its environment in key order,
// a security context only when privileged. The tool name is not part of the manifest.
PodYaml planned_pod_to_pod_yaml(const PlannedPod& pod);

// The manifest as an ordered value tree (keys in manifest order, omissions applied).
shared::yaml::Value pod_yaml_to_value(const PodYaml& pod);

// One document in block style, ending with a line break, without a "---" line.
std::expected<std::string, std::string> serialize_pod_yaml(const PodYaml& pod);

// Every document introduced by its own "---" line, concatenated; no documents give "".
// Error: "YAML serialization failed: {}".
std::expected<std::string, std::string> render_multi_doc_yaml(const std::vector<PodYaml>& pods);

// Writes "{metadata.name}.pod.yaml" per pod into `dir` (created with its parents), replacing
// existing files, and returns the file names in order. The first failure ends the call; files
// already written stay. Names that are not a single path component are refused.
std::expected<std::vector<std::string>, std::string> write_pod_files(
    const std::vector<PodYaml>& pods, const std::filesystem::path& dir);

// Adds the stage-data and stage-configs host-path volumes, and mounts them in the first container
// at `container_base` and "{container_base}/{runner}-runner/configs", after any existing ones.
void apply_staging_volumes(PodYaml& pod, std::string_view stage_dir,
                           std::string_view container_base, std::string_view runner);

// Sets metadata.name of the pod YAML file at `path`, keeping every other key and the key order
// (comments are lost). Nothing is written unless the file read, parsed and had a metadata mapping.
// A symbolic link as the file itself is refused ("'{}' is a symbolic link; refusing to ...").
std::expected<void, std::string> rewrite_pod_name(const std::filesystem::path& path,
                                                  std::string_view name);

// rewrite_pod_name of the file `relpath` under `dir` (a stage) that follows no symbolic link below
// `dir`: a refused link is Kind::SymbolicLink, every other failure Kind::Io with the texts above.
std::expected<void, shared::BeneathError> rewrite_pod_name_beneath(const std::filesystem::path& dir,
                                                                   std::string_view relpath,
                                                                   std::string_view name);

}  // namespace tarnwell::system
