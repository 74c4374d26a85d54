#include "app/viewer/play/recording_taps.h"

#include "app/viewer/play/viewer.h"

namespace quillory::play {

std::optional<recording::client::RelayTaps> recording_taps(const std::shared_ptr<void>& relays) {
  // The play's start keeps its relay set there (record_play).
  const auto* set = static_cast<const viewer::Viewer*>(relays.get());
  if (!set) return std::nullopt;
  return recording::client::RelayTaps{.video = set->video.subscribe(), .audio = set->audio.subscribe()};
}

}  // namespace quillory::play
