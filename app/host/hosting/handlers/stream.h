#pragma once

// The host's handler of a viewer's StartStream: applies the request to the
// running in-process encoder when only the bitrate or the loss recovery
// changed (a request equal to the running one restarts: the display-mode
// watch repeats the request after a mode change), else ends the previous
// stream's forwarders, opens the loopback intakes and forwarders that carry
// the media inside the session, registers
// the session the first time it streams (connection record, data path,
// SessionPolicy, PeerName, Avatar) and starts the X11 encoder (the blocking
// part on the blocking pool, awaited). The viewer always hears the bitrate
// the host took on (HostRate) unless it asked for 0.
//
//   env.make_on_stream = handlers::make_on_stream;              // going online
//   co_await on_stream(request, viewer_endpoint);               // the receive loop
//
// Media never leave the session in the clear: a request without
// media_over_session, or whose forwarders cannot be set up, starts nothing;
// the viewer gets a "!" Stats line and the local UI the same "stream" detail.
// Under Wayland, or when the desktop service's KMS capture is wanted, a
// change of only the bitrate and loss recovery goes to the running capture
// (LinuxCaptureState::try_restream); otherwise the Wayland and KMS start
// (wayland_start) replaces the X11 encoder start.
//
// Log target quillory_app::host::handlers.
// Thread-safety: one request at a time per session (the receive loop awaits
// each); sessions meet only in the AppState tables, locked one at a time.

#include <string_view>

#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "core/service/host/host.h"

namespace quillory::host::handlers {

inline constexpr std::string_view kNoSessionMediaText =
    "no stream: the viewer must take its media inside the session";

// The session's stream handler; it owns `ctx`. Makes `ctx.linux_capture`
// when the session brought none. Fills `ctx.key_frame`: a key-frame request
// (the session's MediaNack data handler) reaches the running in-process
// encoder and the running Wayland or KMS capture; the hook answers true while
// an in-process encoder runs.
quillory_core::service::host::OnStream make_on_stream(StreamContext ctx);

}  // namespace quillory::host::handlers
