#include "core/audio/mute.h"

#include <unistd.h>

#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "core/audio/marker.h"
#include "core/fsutil.h"

namespace quillory_core::audio::mute {
namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_core::audio::mute"); }

}  // namespace

std::expected<void, std::string> set_host_muted(bool mute) {
  proc::Command cmd("pactl");
  cmd.args({"set-sink-mute", "@DEFAULT_SINK@", mute ? "1" : "0"});
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected("pactl: " + child.error());
  auto status = child->wait();
  if (!status) return std::unexpected("pactl: " + status.error());
  if (!status->success()) return std::unexpected("pactl exited " + status->to_string());
  return {};
}

std::filesystem::path mute_fallback_marker_path() {
  return marker::dir_from_env("TMPDIR") / ("quillory-mute-fallback-" + std::to_string(::getuid()) + ".active");
}

std::expected<void, std::string> write_mute_fallback_marker() {
  if (auto w = fsutil::write_private_atomic(mute_fallback_marker_path(), std::string_view("1")); !w)
    return std::unexpected(w.error().message());
  return {};
}

void restore_stale_mute_fallback() {
  const auto path = mute_fallback_marker_path();
  if (!marker::is_own_marker(path)) return;
  marker::remove(path);
  if (auto r = set_host_muted(false); !r) {
    logger()->warn("mute-fallback crash-restore: unmute failed: {}", r.error());
  } else {
    logger()->info("restored host output after a prior crash left the mute-fallback active");
  }
}

}  // namespace quillory_core::audio::mute
