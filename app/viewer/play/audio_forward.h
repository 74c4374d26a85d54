#pragma once

// The loopback forwarder of a play's native audio: every datagram of the
// play's audio relay goes unchanged to the audio decoder at 127.0.0.1:<port>.
//
//   viewer::forward_audio_to_loopback(set, decoder_port);   // returns at once
//
// The forwarder subscribes before it returns, so no datagram sent after the
// call is missed. Its receiver is its own: when it falls behind it skips what
// the channel overwrote and goes on, without slowing the relay or its pages.
// It runs in the relay set's task set and ends with it, or when the relay's
// channel closes. Thread-safety: any thread.

#include <cstdint>

#include "app/viewer/play/viewer.h"

namespace quillory::play::viewer {

// Forwards `audio`'s datagrams in a task of `tasks`.
void forward_audio_to_loopback(quillory_base::rt::TaskSet& tasks, const DatagramSender& audio, std::uint16_t port);

// The same for a play's relay set.
inline void forward_audio_to_loopback(Viewer& set, std::uint16_t port) {
  forward_audio_to_loopback(set.tasks, set.audio, port);
}

}  // namespace quillory::play::viewer
