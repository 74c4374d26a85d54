#pragma once

// The host side of one admitted session: the receive loop that reads every
// payload the viewer sends, decodes and dispatches it, and sends what the
// host queues for the viewer. The app and the service's unattended host run
// the same loop with their own handlers; the loop knows nothing of either.
//
//   host::DataHandlers h;                              // every slot ignores by default
//   h.on_chat = [](std::string text) { show(text); };
//   h.outbox = std::move(outbox_rx);                   // DataMsg items to send
//   auto on_stream = [&](wire::StreamReq req, host::Endpoint peer) -> asio::awaitable<void> {
//     co_await start_stream(std::move(req), peer);     // the loop reads nothing meanwhile
//   };
//   co_await host::serve_with(session, on_stream, on_input, std::move(h), clock);
//
// The loop ends on the viewer's Bye, when the session closes, or after
// kSilenceLimit without a payload from the viewer. Silence is measured by
// arrival: while a payload waits in the session's queue the loop never ends
// for silence, so a handler that ran long (a stream start) does not get a
// healthy session dropped. Closing a receiver of the table only disables that
// source. Sources are picked by rt::first_ready (random start), one item at a
// time; handlers run one at a time on the loop's task, in arrival order.
// Replies and outbox items are sent one at a time and awaited; a failed send
// is ignored. Undecodable payloads and kinds the host does not take are
// dropped silently.
//
// Log target quillory_core::service::host.
// Thread-safety: serve_with runs on one task; the slots are called on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/connection/session.h"
#include "core/service/data_msg.h"
#include "core/service/message.h"
#include "core/service/wire.h"

namespace quillory_core::service::host {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

// The viewer's keep-alive comes every 2 s or so; three missed ones end the session.
inline constexpr std::chrono::seconds kSilenceLimit{6};

// The stream handler: starts or changes the host stream for one request,
// toward the viewer whose current socket address is `peer`. Called for
// StartStream (the loop sends Ok after it returns) and for host-initiated
// restream requests, only while the session has a peer address. Awaited on
// the loop's task: no other payload of the session is handled until it
// returns, but payloads that arrive meanwhile count as heard.
using OnStream = std::function<boost::asio::awaitable<void>(wire::StreamReq request, Endpoint peer)>;

// The input handler, for Input on the session and from a browser's data channel.
using OnInput = std::function<void(wire::InputEvent event)>;

// The handler slots of the receive loop and its three optional receivers.
// Every data slot takes its payload by value (it may keep it). A slot must not
// be empty: the defaults drop what they get; stream_caps answers displays
// [], features [], encoders ["software"], codecs ["h264"]; windows answers [].
// stream_caps may block (encoder probes): the loop runs it on the blocking
// pool and handles nothing else until it returns.
struct DataHandlers {
  std::function<void(std::string text)> on_clipboard = [](std::string) {};
  std::function<void(std::string text)> on_chat = [](std::string) {};
  std::function<void(wire::DataMsg msg)> on_file = [](wire::DataMsg) {};   // FileBegin, FileChunk, FileEnd
  std::function<void(wire::DataMsg msg)> on_audio = [](wire::DataMsg) {};  // Audio, AudioEnd
  // A camera frame's bytes (after the kind byte 5), or nothing for CameraEnd.
  std::function<void(std::optional<Bytes> frame)> on_camera = [](std::optional<Bytes>) {};
  std::function<void(bool on)> on_privacy = [](bool) {};
  std::function<void(std::string device_id)> on_reverse = [](std::string) {};
  std::function<wire::StreamCaps()> stream_caps = default_stream_caps;
  std::function<std::vector<wire::WindowInfo>()> windows = [] { return std::vector<wire::WindowInfo>{}; };
  std::function<void(std::vector<std::uint16_t> seqs)> on_nack = [](std::vector<std::uint16_t>) {};
  std::function<void(Bytes data)> on_avatar = [](Bytes) {};
  std::function<void(std::string name)> on_peer_name = [](std::string) {};
  std::function<void(std::string id)> on_peer_id = [](std::string) {};
  // FsList, FsGet, BoxList, BoxGet, FileResend, FileAck.
  std::function<void(wire::DataMsg msg)> on_fs = [](wire::DataMsg) {};
  std::function<void(wire::ClientStats stats)> on_stats = [](wire::ClientStats) {};
  std::function<void(wire::DataMsg msg)> on_screenshot = [](wire::DataMsg) {};  // ScreenshotReq
  std::function<void(wire::DataMsg msg)> on_rtc_offer = [](wire::DataMsg) {};   // RtcOffer
  std::function<void(std::string text)> on_agent_claim = [](std::string) {};
  // AnnotStroke, AnnotUndo, AnnotClear, AnnotFade.
  std::function<void(wire::DataMsg msg)> on_annot = [](wire::DataMsg) {};
  std::function<void()> on_restart = [] {};
  std::function<void(bool on)> on_recording = [](bool) {};
  // TermOpen, TermData, TermAck, TermResize, TermClose.
  std::function<void(wire::DataMsg msg)> on_term = [](wire::DataMsg) {};
  // ClipWatch, ClipOffer, ClipGet, ClipDone, DropFiles, DragOut, DragEnd.
  std::function<void(wire::DataMsg msg)> on_clip = [](wire::DataMsg) {};
  // FwdOpen, FwdData, FwdAck, FwdClose.
  std::function<void(wire::DataMsg msg)> on_fwd = [](wire::DataMsg) {};

  // Absent (default-constructed) unless the caller supplies them.
  quillory_base::rt::Receiver<wire::DataMsg> outbox;                // each item goes to the viewer as Data
  quillory_base::rt::Receiver<wire::StreamReq> restream_requests;   // each restarts the stream (no Ok)
  quillory_base::rt::Receiver<Bytes> browser_frames;                // Input and MediaNack from a browser

  static wire::StreamCaps default_stream_caps();
};

// Serves `session` until the viewer says Bye, the session closes or the viewer
// is silent for kSilenceLimit on `clock`. The table and its handlers are
// released when it returns. Cancellable: a cancelled loop sends nothing more.
boost::asio::awaitable<void> serve_with(connection::session::Session& session, OnStream on_stream, OnInput on_input,
                                        DataHandlers handlers,
                                        quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// Routes one decoded data message to its slot; kinds the host does not take
// are dropped. For serve_with and for tests of the routing table.
void dispatch_data(DataHandlers& handlers, wire::DataMsg msg);

}  // namespace quillory_core::service::host
