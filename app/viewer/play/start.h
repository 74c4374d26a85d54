#pragma once

// Starting a play (the command start_remote_play): connect, authenticate,
// learn what the host offers, plan the codec, start the play's relays and
// its player, ask the host for the stream, register the play and hand it to
// its loop.
//
//   play::StartArgs args{.target = "123 456 789", .codec = "auto", .encoder = "auto"};
//   auto info = co_await play::start_remote_play(ctx, args, play::StartOptions{.prompter = prompter});
//   if (!info) return fail(info.error());      // a text for the UI
//
// Failures answer one text: account::refuse_guest's; "go online first";
// the connect procedure's; "connect-timed-out" (no authentication answer in
// 40 s); the authentication's; "Connection denied."; "the host does not
// send its media inside the session, which this viewer needs" (a host whose
// capability answer lacks "mos"); "couldn't start the video receiver: …";
// the send error of StartStream, answered only after the start-up guard's
// clean-up has run to its end. Everything started before the record is
// inserted belongs to the guard (startup.h).
//
// "conn-phase" {target, transport} goes to every window right after the
// connection stands. A capability query that is not answered in 2 s leaves
// host_* empty and still asks for media inside the session (all media of
// hosts here come that way; the relays and the renderer listen on loopback).
//
// Thread: a task of the runtime; AppState members are locked only for a
// copy, a push, a pop or an insert.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/viewer/auth/viewer.h"
#include "app/viewer/play/first_request.h"
#include "app/viewer/play/play_info.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/play/viewer.h"
#include "base/rt/clock.h"
#include "base/rt/task_set.h"
#include "core/service/transport.h"
#include "core/service/wire.h"

namespace quillory::play {

// The command's arguments (`port` is accepted and not used).
struct StartArgs {
  std::string target;
  std::uint16_t port = 0;
  std::string codec;
  std::string encoder;
  bool gamepad = false;
  bool game_mode = false;
  std::optional<std::string> quality;
  bool touchpad_as_mouse = false;
  std::optional<std::uint32_t> display_idx;
  std::optional<std::int64_t> window_hwnd;
  std::optional<std::string> password;
  std::optional<std::string> link_id;
};

// The limit of the capability query.
inline constexpr std::chrono::seconds kCapsLimit{2};
// The text of a host whose capabilities offer no media inside the session.
inline constexpr char kNoMediaInSession[] =
    "the host does not send its media inside the session, which this viewer needs";

// Makes one relay (viewer::relay): its tasks, the play's token, the port of
// the play's forwarding socket on 127.0.0.1 and the page filter.
using RelayFactory = std::function<std::expected<viewer::Relay, std::string>(
    quillory_base::rt::TaskSet&, std::string token, std::uint16_t sender_port, viewer::PageFilter filter)>;

// What the app fixes and tests replace.
struct StartOptions {
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  std::chrono::milliseconds auth_limit = auth::kPlayAuthLimit;
  std::chrono::milliseconds caps_limit = kCapsLimit;
  RelayFactory relay = viewer::relay;
  Env env = process_env();
  // Where the renderer program is looked for (process::bundled_bin).
  std::optional<std::filesystem::path> resource_dir;
  // The pin store and the saved passwords; none: the app's own files.
  std::optional<std::filesystem::path> known_peers;
  std::optional<std::filesystem::path> passwords;
  std::optional<std::filesystem::path> adapt_memory;
  // Where the play's loop saves the files the host sends; empty: the
  // received-files folder.
  std::filesystem::path save_dir;
  auth::Prompter prompter;
  // Sends the first StartStream; none: client::request_stream on the session.
  std::function<boost::asio::awaitable<quillory_core::service::SendResult>(quillory_core::service::Transport&,
                                                                         const quillory_core::service::wire::StreamReq&)>
      send_request;
};

boost::asio::awaitable<std::expected<PlayInfo, std::string>> start_remote_play(PlayContext ctx, StartArgs args,
                                                                              StartOptions options);

// Whether a peer address is loopback (127.0.0.0/8, ::1) or private (also
// 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10).
struct PeerClass {
  bool loopback = false;
  bool private_net = false;
};
PeerClass classify(const boost::asio::ip::address& a);

}  // namespace quillory::play
