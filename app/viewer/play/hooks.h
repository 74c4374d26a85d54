#pragma once

// The calls a play's start and stop make into areas that join it later
// (controller locks): each does nothing until its area is built; the call
// sites stay as they are. The audit watch is built (the play is booked and
// its start and end recorded), the monitor-switch debounce too (its entry
// of the play is forgotten), the clipboard's sync (the play's clipboard
// state and its watch of the host's changes), and so is the terminal
// client, which the start keeps in the play's record.
//
// Thread: any.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/state/state.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/controllers/pads.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::play::hooks {

// The play's start and end go to the audit watch of ctx.state.
inline void audit_play_started(const PlayContext& ctx, std::uint64_t play_id, std::string_view target, bool game) {
  if (auto* watch = ctx.state->audit_watch) watch->play_started(play_id, target, game);
}
// Its end also ends the play's recording (the recording's play-end hook).
inline void audit_play_ended(const PlayContext& ctx, std::uint64_t play_id, bool app_exit) {
  if (auto* watch = ctx.state->audit_watch) watch->play_ended(play_id, app_exit);
}
// The play's entry in the monitor switches' debounce of ctx.state goes.
inline void forget_monitor_debounce(const PlayContext& ctx, std::uint64_t play_id) {
  ctx.state->monitor_debounce.forget(play_id);
}
// The play's controller and keyboard/mouse locks in ctx.locks go with it.
inline void clear_session_locks(const PlayContext& ctx, std::uint64_t play_id) {
  if (ctx.locks) ctx.locks->clear(play_id);
}
// The play's clipboard, kept in ctx.clipboard (nothing without one): its
// events go to every window, its messages into the play's data channel,
// replayed paste keys through the session.
inline void clipboard_on_play_start(const PlayContext& ctx, std::uint64_t play_id,
                                    const std::vector<std::string>& host_features, bool game,
                                    quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> data_tx,
                                    quillory_core::connection::session::SessionSender session) {
  if (!ctx.clipboard) return;
  clipboard::client::App app{.state = ctx.state,
                             .emit =
                                 [ui = ctx.ui](std::string_view name, std::string payload) {
                                   if (ui) ui->emit(name, std::move(payload));
                                 },
                             .executor = ctx.executor,
                             .sends = &ctx.state->file_sends};
  ctx.clipboard->on_play_start(std::move(app), play_id, host_features, game, std::move(data_tx),
                               clipboard::client::session_keys(std::move(session)));
}
// The play's terminal client: its events go to every window, its messages
// into the play's data channel.
inline quillory_core::terminal::client::ClientHandle start_terminal_client(
    const PlayContext& ctx, std::uint64_t play_id, quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> data_tx) {
  auto emit = [ui = ctx.ui](std::string_view name, std::string payload) {
    if (ui) ui->emit(name, std::move(payload));
  };
  return remote_terminal::start_client(std::move(emit), play_id, std::move(data_tx), ctx.executor);
}

}  // namespace quillory::play::hooks
