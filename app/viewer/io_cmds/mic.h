#pragma once

// The microphone uplink of a play: `mic_start` runs the first raw-PCM
// recorder that starts (parecord, pw-record, arecord) and a thread, one of
// the play's readers, that sends what it records to the host as
// DataMsg::Audio, one message per read of at most kMicChunkBytes; `mic_stop`
// ends the recorder and sends AudioEnd.
// `camera_start` always fails: this platform has no meeting camera.
//
//   io_cmds::install_mic_commands(dispatcher);
//   co_await io_cmds::mic_start(state, play_id);   // null, or the error text
//
// At most one recorder per play: the play's microphone slot is locked while
// one starts. A recorder that exited by itself is replaced by the next
// mic_start. Log target quillory::io_cmds::mic. Thread-safety: any task.

#include <cstdint>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "base/proc/proc.h"
#include "base/rt/channel.h"
#include "core/service/wire.h"

namespace quillory::io_cmds {

// 1920 samples of 16-bit mono at 48 kHz: 40 ms.
inline constexpr std::size_t kMicChunkBytes = 3840;

boost::asio::awaitable<commands::Result> mic_start(state::AppState& state, std::uint64_t id);
boost::asio::awaitable<commands::Result> mic_stop(state::AppState& state, std::uint64_t id);

// The reader thread's body: sends each read of `pipe` (at most
// kMicChunkBytes, exactly the bytes read) as Audio on `tx`, waiting while the
// channel is full (on `ex`, which must not be this thread's), until end of
// stream, a read error, a closed channel or `stop` (which also ends a wait
// on a full channel). Sends no AudioEnd.
void forward_microphone(quillory_base::proc::Fd pipe, quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> tx,
                        boost::asio::any_io_executor ex, std::stop_token stop = {});

void install_mic_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::io_cmds
