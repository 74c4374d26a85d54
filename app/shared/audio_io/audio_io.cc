#include "app/shared/audio_io/audio_io.h"
#include "base/short_names.h"

namespace quillory::audio_io {

std::vector<std::string> plan::CommandPlan::argv() const {
  std::vector<std::string> all{program};
  all.insert(all.end(), leading.begin(), leading.end());
  all.insert(all.end(), trailing.begin(), trailing.end());
  return all;
}

const std::vector<plan::CommandPlan>& recorder_plans() {
  static const std::vector<plan::CommandPlan> plans = {
      {"parecord", {"--rate=48000", "--channels=1", "--format=s16le", "--raw"}},
      {"pw-record", {"--rate", "48000", "--channels", "1", "--format", "s16", "-"}},
      {"arecord", {"-q", "-f", "S16_LE", "-r", "48000", "-c", "1"}},
  };
  return plans;
}

const std::vector<plan::CommandPlan>& player_plans() {
  static const std::vector<plan::CommandPlan> plans = {
      {"paplay", {"--rate=48000", "--channels=1", "--format=s16le", "--raw"}},
      {"pw-cat", {"--playback", "--rate", "48000", "--channels", "1", "--format", "s16", "-"}},
      {"aplay", {"-q", "-f", "S16_LE", "-r", "48000", "-c", "1"}},
  };
  return plans;
}

std::expected<process::OwnedChild, std::string> spawn(const plan::CommandPlan& p, bool with_stdin) {
  proc::Command cmd(p.program);
  cmd.args(p.leading).args(p.trailing).stderr_to(proc::Stdio::Null).die_with_parent();
  if (with_stdin) {
    cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Null);
  } else {
    cmd.stdin_from(proc::Stdio::Inherit).stdout_to(proc::Stdio::Pipe);
  }
  return process::OwnedChild::spawn(cmd);
}

std::optional<AudioPlayer> spawn_audio_player() {
  for (const auto& p : player_plans()) {
    auto child = spawn(p, /*with_stdin=*/true);
    if (!child) continue;
    if (!child->get().stdin_pipe()) continue;  // dropped: killed and reaped
    return AudioPlayer{std::move(*child)};
  }
  return std::nullopt;
}

}  // namespace quillory::audio_io
