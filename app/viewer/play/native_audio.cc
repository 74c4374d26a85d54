#include "app/viewer/play/native_audio.h"

#include <mutex>

#include "app/viewer/native_view/spawn.h"
#include "app/viewer/play/audio_forward.h"

namespace quillory::play::native_audio {

std::optional<std::shared_ptr<Launch>> start(private_tmp::PrivateTmp& tmp, viewer::Viewer& relays,
                                             state::Locked<std::vector<std::filesystem::path>>& sdp_files,
                                             const std::string& ffmpeg, quillory_base::rt::ThreadSet& readers) {
  namespace spawn = native_view::spawn;
  const auto port = spawn::free_udp_port();
  if (!port) return std::nullopt;
  auto launch = spawn::audio_player::spawn(tmp, ffmpeg, *port, kChannels, readers);
  if (!launch) return std::nullopt;
  if (auto path = spawn::audio_sdp_path(tmp, *port)) {
    std::lock_guard lock(sdp_files.mu);
    sdp_files.value.push_back(*path);
  }
  viewer::forward_audio_to_loopback(relays, *port);
  return std::make_shared<Launch>(std::move(*launch));
}

}  // namespace quillory::play::native_audio
