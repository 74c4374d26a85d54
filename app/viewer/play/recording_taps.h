#pragma once

// The recording's way into a play's relays: new receivers of the video and
// audio channels of a play's relay set (PlaySession::relays), given as the
// viewer's recordings' RelayTapper.
//
//   recording::client::Recordings recordings({.relay_taps = play::recording_taps, …});
//
// Thread: any, under the plays lock (subscribing never waits).

#include <memory>
#include <optional>

#include "app/viewer/recording/client.h"

namespace quillory::play {

std::optional<recording::client::RelayTaps> recording_taps(const std::shared_ptr<void>& relays);

}  // namespace quillory::play
