#pragma once

// Chat lines and plain clipboard text between the two sides of a session.
// On a viewer, send_chat and send_clipboard send DataMsg::Chat and
// DataMsg::Clipboard to the host of a play; on a host, host_send_chat answers
// a connected viewer and records the line in AppState's chat history, which
// chat_log returns ([peer, text, me] per line, oldest first).
//
//   io_cmds::install_chat_commands(dispatcher);   // once, at start
//   co_await io_cmds::send_chat(state, play_id, "hello");   // null or an error text
//
// Texts go as given: no trimming, no length limit. A line is recorded only
// after its send succeeded; send_chat records nothing.
// Thread-safety: any task; the play table, the host session senders and the
// chat history are each locked alone and never across a send.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::io_cmds {

// The fixed text of host_send_chat for a session id with no sender (not
// looked up in the catalogue).
inline constexpr std::string_view kNotConnected = "the device is not connected";

// Sends Chat(text) to play `id`, waiting while its channel is full. Errors:
// err.session for an unknown play, err.message when its channel is closed.
boost::asio::awaitable<commands::Result> send_chat(state::AppState& state, std::uint64_t id, std::string text);
// The same with Clipboard(text); err.clipboard when the channel is closed.
boost::asio::awaitable<commands::Result> send_clipboard(state::AppState& state, std::uint64_t id, std::string text);
// Sends Chat(text) to the viewer of hosted session `sid` and records (its
// peer label, text, true). Errors: kNotConnected, err.message.
boost::asio::awaitable<commands::Result> host_send_chat(state::AppState& state, std::uint64_t sid, std::string text);
// A copy of the chat history as [[peer, text, me], …].
commands::Result chat_log(state::AppState& state);

void install_chat_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::io_cmds
