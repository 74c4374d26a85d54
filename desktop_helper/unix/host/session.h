#pragma once

// The unattended host's service of one incoming session: admission by the
// account's trust answer, then the stream and input threads over the
// back-end and the engine's message loop.
//
//   rt::spawn(ex, host::serve_session(ctx, std::move(incoming)), "host-session");
//
// Thread-safety: each call runs as its own task; the Ctx is shared.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "core/connection/session.h"
#include "core/service/wire.h"
#include "desktop_helper/unix/host/ctx.h"

namespace quillory_desktop_helper::unix::host {

// Serves one session until it ends; refused sessions end early.
boost::asio::awaitable<void> serve_session(std::shared_ptr<Ctx> ctx, quillory_core::connection::session::IncomingSession incoming);

}  // namespace quillory_desktop_helper::unix::host
