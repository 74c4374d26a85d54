#pragma once

// What the host does with each thing a viewer sends in a session: input
// through the host's virtual pads and desktop input, clipboard text, chat,
// files, microphone audio, camera frames, privacy and reverse-connect
// requests, avatar (dropped unless a small PNG or JPEG), name and device id,
// annotations (app/host/annot), media NACKs and key-frame requests,
// the viewer's loss statistics, and a browser viewer's WebRTC offer
// (rtc_offer.h). One set per admitted session, built by
// the session task through IncomingEnv::make_data_handlers:
//
//   IncomingEnv env{…, .make_data_handlers = handlers::app_data_handlers()};
//   // or, with test services:
//   env.make_data_handlers = [&](const SessionWiring& w) {
//     return handlers::make_data_handlers(w, {.make_desktop_input = recording_input, .emit = record});
//   };
//
// RestartHost: host_restart's handler of the session, with the services'
// restart plan (none unless given: app_data_handlers gives the system's).
//
// Policy: input, microphone, turning privacy on and restarts need can_control; files
// (file_handler.h: also a clipboard pull of the session), the file browser
// (fs_browse) and the share box (sharebox) can_files, but the FileAck and
// FileResend of this host's own transfers always reach the sender (it checks
// the session); clipboard text clipboard_policy; terminals
// terminal_host::session_policy (refusals go to the viewer and to the UI as
// "terminal-access"); port forwarding the forward check (refusals go to the
// viewer and to the UI as "forward-access"); the clipboard's watch, offers,
// pulls and pastes (clipboard::host::make_on_clip, on the wiring's HostEnv's
// clipboard service; none without a HostEnv or a runtime) clipboard_policy
// and can_files at each message. The other refusals are silent
// except a privacy request from a view-only session (logged).
//
// Terminals and forwarding: the session's terminal host service and its
// forwarding engine start with their first message and end with the session
// (every terminal and connection still open is reported closed with
// "session").
// Every handler returns at once: replies and restreams are offered to their
// bounded channels without waiting (dropped when full or closed); saves of
// received files run on the blocking pool.
//
// Input: the desktop input is made on the first pointer or key event of the
// session, once (logged "desktop input ready" with the back-end, or "desktop
// input unavailable: …"; a failure leaves the session without pointer and key
// injection). When control goes, everything held is released once: the
// privacy request is withdrawn, held keys and buttons are released and every
// pad gets the neutral state; control coming back re-arms that.
//
// MediaNack: 0 in the list asks for a key frame (through the session's
// StreamContext::key_frame hook, which the stream start points at whatever
// encodes now, and, when the hook says no in-process encoder took it and the
// running stream is neither in game mode nor in a short-GOP / intra-refresh
// recovery, a restream of the running request, at most one per
// kRestreamSpacing); then the whole list always goes to the video forwarder's
// retransmit channel (dropped while none runs).
//
// Stats: consecutive reports with loss below fec_policy::kCleanLoss are
// counted (a loss that is not a number ends the run); the session's parity
// value becomes fec_policy::parity_ratio in thousandths, and each report is
// logged as "client stats (…)".
//
// Log target quillory_app::host::handlers.
// Thread-safety: the data slots run on the session's receive loop, one at a
// time; the input handler is called under SharedInput's lock (receive loop
// and policy watch). Events may be emitted from the blocking pool (saves).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/clipboard/host.h"
#include "app/host/host_restart/host_restart.h"
#include "app/host/hosting/gamepads.h"
#include "app/host/hosting/handlers/file_handler.h"
#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "app/host/hosting/incoming.h"
#include "app/shared/account/trust.h"
#include "app/shared/avatar/avatar.h"
#include "app/shared/fs_browse/jail.h"
#include "core/forward/forward.h"
#include "core/input/uinput.h"
#include "core/terminal/host.h"

namespace quillory::host::handlers {

// A key-frame restream is queued at most this often per session: the restart
// it causes begins with a key frame, and a burst of requests must not restart
// the encoder over and over.
inline constexpr std::chrono::milliseconds kRestreamSpacing{1500};

using DesktopInputResult = std::expected<std::unique_ptr<quillory_core::input::uinput::DesktopInput>,
                                         quillory_core::input::uinput::OpenError>;

// What the handlers reach outside the session. Every member has the app's
// default; tests replace the ones they watch.
struct DataServices {
  // The desktop input back-end, made once per session on its first pointer or
  // key event. Default: DesktopInput::create().
  std::function<DesktopInputResult()> make_desktop_input;
  // The virtual pads; empty: types::create_virtual_pad_target.
  host_input::PadFactory make_pad;
  // UI events (name, JSON payload). Empty: to the wiring's app, when it has one.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // Guest mode. Empty: the wiring's HostEnv.
  std::function<bool()> is_guest;
  // The host user's attention for a chat line. Empty: the wiring's HostEnv
  // (none without one).
  std::function<void()> notify_chat;
  // A viewer's clipboard text was accepted: the host's clipboard watcher
  // does not send it back. Empty: note_text of the wiring's HostEnv's
  // clipboard service (nothing without one).
  std::function<void(const std::string& text)> note_clipboard_text;
  // The privacy screen's request and its withdrawal. Empty: set_later and
  // let_go_later of the wiring's HostEnv's privacy screen on the wiring's
  // runtime (none without a HostEnv).
  std::function<void(std::uint64_t sid, bool on)> privacy_set;
  std::function<void(std::uint64_t sid)> privacy_let_go;
  // The audit record of a privacy change. Empty: the audit watch of the
  // wiring's state (nothing without one).
  std::function<void(std::uint64_t sid, bool on)> audit_privacy;
  // The data URL of a viewer's avatar; none drops it.
  std::function<std::optional<std::string>(std::span<const std::uint8_t> bytes)> avatar_data_url =
      avatar::received_data_url;
  // Called before an injected press of button 0. Empty: note_press of the
  // drag watch of the wiring's HostEnv's clipboard service (nothing without
  // one).
  std::function<void()> note_press;
  // The microphone player. Empty: the first of pacat, pw-cat, aplay.
  AudioHandler::Spawn spawn_audio_player;
  // Where received files are saved. Empty: files::received_dir().
  std::filesystem::path save_dir;
  // Where their chunks are spooled. Default: files::spool_dir(); without
  // budgets, the wiring's state's (spool_budgets).
  files::SpoolPlace spool;
  // The clipboard's pulls of received transfers. All hooks empty: the claim
  // table of the wiring's HostEnv's clipboard service (empty hooks, "not
  // mine", without one).
  ClipboardTransfers clipboard;
  // The file browser's hidden list and home folder. None / empty: the app's
  // folders and the user's home (HOME).
  std::optional<std::vector<std::string>> fs_secrets;
  std::function<std::optional<fs_browse::HomeJail>()> fs_jail;
  // What a RestartHost of the viewer runs. None: every restart is refused, so
  // no handler built without the app's plan can restart this computer.
  std::optional<host_restart::Plan> restart_plan;
  // Starts the shell of each terminal. Empty: the user's shell.
  quillory_core::terminal::host::Spawn spawn_shell;
  // Whether the session may forward now, and how a named service is reached.
  // Empty: forward_policy, and the dial of a shared tunnel (dial_shared, with
  // the trust answers of the wiring's host environment): "refused" for a
  // viewer without a static key or one the account server does not confirm
  // as a device of this account (an organisation member included),
  // "unknown" for a name no tunnel of the signed-in user has, "target" when
  // the target does not take the TCP connection or the TLS handshake (any
  // certificate) within 8 s each.
  quillory_core::forward::ForwardHost::Check forward_check;
  quillory_core::forward::ForwardHost::Connect forward_connect;
};

// The host's check of a session's port forwarding: "session" when the
// session is gone, "refused" for a view-only or game-mode session or an
// account member admitted without full access, in guest mode, or without a
// signed-in user; else none. The record is read under connections_mu, the
// account after it is released.
std::optional<std::string> forward_policy(state::AppState& state, std::uint64_t sid, bool guest);

// The host's dial of a shared service, asked per connection (so a device
// taken out of the account meanwhile is refused): "refused" without `key` or
// when the account server does not confirm `key` as a device of the
// signed-in account (an organisation member included), "unknown" when no
// tunnel of the signed-in user of `a` has that id, "target" when the target does
// not take the TCP connection or the TLS handshake (any certificate) within
// its limits on `clock`; else the connected end. `trust` gives the account
// server's answer for a key (the app's: its host environment's trust_check).
using TrustCheck =
    std::function<boost::asio::awaitable<account::trust::Peer>(std::array<std::uint8_t, 32> key)>;
quillory_core::forward::ForwardHost::Connect dial_shared(account::Account& a,
                                                        std::optional<std::array<std::uint8_t, 32>> key,
                                                        quillory_base::rt::Clock* clock, TrustCheck trust);

// The handlers of one session. Slots not named at the top of this file keep
// the table's defaults (the clipboard-pull and recording handlers are built
// by their own areas), but for the annotation messages, which go to the
// make_handler of the wiring's host environment's annotations (none without
// one). A viewer's AgentClaim is answered, in a task of its
// own, with AgentClaimed from guest_agent::answer_claim.
SessionHandlers make_data_handlers(const SessionWiring& wiring, DataServices services = {});

// make_data_handlers with the app's services, the system's restart plan
// included: what go_online installs.
MakeDataHandlers app_data_handlers();

}  // namespace quillory::host::handlers
