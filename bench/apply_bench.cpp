// A whole kube-play simulation: `tarnwell system apply --from-stage STAGE --wait` of the
// smoke-stress-ng template (its load shortened to DURATION) against the same pods started by hand,
// `podman kube play` of the stage's pod files and `podman wait` on their runner containers, both on
// the same stage in one run. Rounds alternate (by hand, then tarnwell) and each side's pods are
// removed after its timing, so both start from a clean podman. Prints medians with the min-max
// spread and the ratio (goal: <= 1.05): what apply adds beyond the pods' own time (materialize,
// preflight, playing each pod stopped and confining it, and its once-a-second poll of the runner
// container while it waits).
// Needs podman and the runner image the template names (scripts/build-image.sh); without them it
// says so and exits 0. CONTAINERS_CONF defaults to the tests' containers.conf.
// Usage: apply_bench [duration] [rounds]   (default 5s, 3 rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "shared/host.hpp"
#include "shared/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnwell::shared::SpawnRequest;
using tarnwell::shared::StreamMode;

constexpr const char* k_template = "smoke-stress-ng";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `argv` with its output discarded; the exit status reported (-1: could not start).
int run_quiet(const std::vector<std::string>& argv) {
  SpawnRequest request{.argv = argv,
                       .stdin_mode = StreamMode::Null,
                       .stdout_mode = StreamMode::Null,
                       .stderr_mode = StreamMode::Null};
  auto child = tarnwell::shared::spawn_process(request);
  if (!child)
    return -1;
  auto status = child->wait();
  return status ? status->reported() : -1;
}

// Runs `argv` or ends the bench, printing its output.
void run_checked(const std::vector<std::string>& argv) {
  SpawnRequest request{.argv = argv,
                       .stdin_mode = StreamMode::Null,
                       .stdout_mode = StreamMode::Pipe,
                       .stderr_mode = StreamMode::Pipe};
  auto result = tarnwell::shared::run_and_capture(request);
  if (!result || result->status.reported() != 0) {
    std::string cmd;
    for (const auto& a : argv)
      cmd += a + " ";
    std::fprintf(stderr, "failed: %s\n%s%s\n", cmd.c_str(), result ? result->out.c_str() : "",
                 result ? result->err.c_str() : "");
    std::exit(1);
  }
}

double timed(const std::vector<std::vector<std::string>>& steps) {
  const auto start = Clock::now();
  for (const auto& argv : steps)
    run_checked(argv);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PlayedPod {
  std::string file, pod, container;  // kube play names a pod's containers POD-CONTAINER
};

std::vector<PlayedPod> pods_of(const fs::path& stage) {
  std::vector<PlayedPod> pods;
  for (const auto& entry : fs::directory_iterator(stage / "pods")) {
    const YAML::Node doc = YAML::LoadFile(entry.path().string());
    const std::string pod = doc["metadata"]["name"].as<std::string>();
    pods.push_back({entry.path().string(), pod,
                    pod + "-" + doc["spec"]["containers"][0]["name"].as<std::string>()});
  }
  std::sort(pods.begin(), pods.end(), [](auto& a, auto& b) { return a.file < b.file; });
  return pods;
}

void remove_pods(const std::vector<PlayedPod>& pods) {
  for (const auto& p : pods)
    run_quiet({"podman", "pod", "rm", "-f", p.pod});
}

// Every config's DURATION set to `duration` (line by line: the staged configs are flat YAML).
void set_duration(const fs::path& stage, const std::string& duration) {
  for (const auto& entry : fs::directory_iterator(stage / "configs")) {
    std::ifstream in(entry.path());
    std::stringstream out;
    std::string line;
    bool value_next = false;
    while (std::getline(in, line)) {
      if (value_next && line.find("value:") != std::string::npos) {
        line = line.substr(0, line.find("value:")) + "value: " + duration;
        value_next = false;
      } else if (line.find("DURATION") != std::string::npos) {
        if (line.find("value:") != std::string::npos)
          line = line.substr(0, line.find("value:")) + "value: " + duration + "}";
        else
          value_next = true;
      }
      out << line << "\n";
    }
    in.close();
    std::ofstream(entry.path()) << out.str();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string duration = argc > 1 ? argv[1] : "5s";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::setenv("CONTAINERS_CONF",
           (std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf").c_str(), 0);
  if (run_quiet({"podman", "--version"}) != 0) {
    fmt::print("apply: skipped, podman is not available\n");
    return 0;
  }
  char tmpl[] = "/tmp/tarnwell-apply-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path stage = root / k_template;
  run_checked(
      {TARNWELL_BINARY, "system", "registry", "stage", k_template, "--stage-root", root.string()});
  set_duration(stage, duration);
  run_checked({TARNWELL_BINARY, "system", "materialize", stage.string()});
  const YAML::Node profile = YAML::LoadFile((stage / "profile.yaml").string());
  const std::string image = profile["spec"]["workloads"][0]["image"].as<std::string>();
  if (run_quiet({"podman", "image", "exists", image}) != 0) {
    fmt::print("apply: skipped, image {} is not present; build it with scripts/build-image.sh\n",
               image);
    fs::remove_all(root);
    return 0;
  }
  const std::vector<std::string> apply = {TARNWELL_BINARY, "system",       "apply",
                                          "--from-stage",  stage.string(), "--wait"};
  // One apply first: it renames the stage's pods (qz-STAGE-kube-play-N), which the hand side then
  // plays as they are, and warms podman's storage and the image.
  run_checked(apply);
  const std::vector<PlayedPod> pods = pods_of(stage);
  remove_pods(pods);

  std::vector<std::vector<std::string>> by_hand;
  for (const auto& p : pods)
    by_hand.push_back({"podman", "kube", "play", p.file});
  for (const auto& p : pods)
    by_hand.push_back({"podman", "wait", p.container});

  std::vector<double> ours, reference, ratios;
  for (int i = 0; i < rounds; ++i) {
    reference.push_back(timed(by_hand));
    remove_pods(pods);
    ours.push_back(timed({apply}));
    remove_pods(pods);
    ratios.push_back(ours.back() / reference.back());
  }
  const auto [ref_min, ref_max] = std::minmax_element(reference.begin(), reference.end());
  const auto [our_min, our_max] = std::minmax_element(ours.begin(), ours.end());
  const auto [ratio_min, ratio_max] = std::minmax_element(ratios.begin(), ratios.end());
  const double t_ref = median(reference), t_ours = median(ours);
  fmt::print("kube-play apply of {} ({} pod{}, DURATION {}), median (min-max) of {} rounds\n",
             k_template, pods.size(), pods.size() == 1 ? "" : "s", duration, rounds);
  fmt::print("  podman kube play + podman wait   {:7.2f} s  ({:.2f}-{:.2f})\n", t_ref, *ref_min,
             *ref_max);
  fmt::print("  tarnwell system apply --wait     {:7.2f} s  ({:.2f}-{:.2f})\n", t_ours, *our_min,
             *our_max);
  fmt::print("  ratio (tarnwell / by hand) = {:.3f} (per round {:.3f}-{:.3f}; goal <= 1.05)\n",
             t_ours / t_ref, *ratio_min, *ratio_max);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
