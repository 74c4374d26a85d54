#pragma once

// The host's side of a test session: one message sent to the viewer as its
// JSON frame, the send's outcome ignored (the viewer may have gone already).
//
//   co_await auth::test::send_msg(t, msg::Ok{});
//
// `m` is taken by value, so the coroutine holds its own copy.
// Thread: the transport's.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/compiler_bugs.h"
#include "core/service/message.h"
#include "core/service/transport.h"

namespace quillory::auth::test {

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

inline boost::asio::awaitable<void> send_msg(quillory_core::service::Transport& t, quillory_core::service::Message m) {
  const std::string json = quillory_core::service::to_json(m);
  (void)co_await t.send(quillory_core::service::Frame(json.begin(), json.end()));
}

QUILLORY_GCC12_COROUTINE_FRAMES_END

}  // namespace quillory::auth::test
