#pragma once

// The bodies of start_remote_play and stop_stream on the dispatcher.
//
//   play::install_play_commands(dispatcher, clipboard, drags, forwarding, shareboxes, locks, capture);   // once, at start

#include <boost/asio/awaitable.hpp>

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/play/play_ui.h"

namespace quillory::play {

// The plays started keep their clipboard state in `clipboard`, send the
// host's answers to their drag-outs to `drags`, run their controller
// forwarding in `forwarding` and keep their share boxes in `shareboxes`;
// their forwarding reads `locks` and their stop drops their bindings there;
// their renderers' status readers drive the keyboard `capture`; all six
// outlive the dispatcher's commands and every play.
void install_play_commands(commands::Dispatcher& dispatcher, clipboard::client::Plays& clipboard,
                           dragdrop::client::Drags& drags, controller_forwarding::Forwarding& forwarding,
                           sharebox::Service& shareboxes, controllers::Locks& locks, io_cmds::Capture& capture);

// The play context of a command's call: the call's state, the executor the
// body runs on and the shell of the call's app, whose status sink drives `capture`.
boost::asio::awaitable<PlayContext> command_context(const commands::Call& call, io_cmds::Capture& capture);

}  // namespace quillory::play
