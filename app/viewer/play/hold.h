#pragma once

// The one task that owns a play's session while the play runs: it sends the
// viewer's input, side messages, stream requests and keepalives, receives
// every datagram (media to SessionMedia, service frames decoded and their
// side messages dispatched by HostMessages), measures the round trip and
// steers the renderer's jitter budget with it, sweeps for lost video and asks
// for repairs and key frames, drives the bitrate controller every 20 ms and
// every 2 s, applies live setting changes, answers window-list queries, and
// ends the play on Bye, 5 s of host silence, a failed send or a stop.
//
//   hold::HoldArgs args{.session = hold::own_session(std::move(session)), .env = env,
//                       .running = play.alive, .input_rx = std::move(input_rx), …,
//                       .req = req, .controller = std::move(controller), .peer_key = target};
//   auto loop = rt::spawn(executor, hold::hold_session(std::move(args)), "play-hold");
//   state.play_loops.push_back(std::move(loop));   // under play_loops_mu: the end of the plays awaits it
//
// Every end of the play emits "play-ended" (the play id), forgets the play's
// share box, closes its file browser and terminal windows and sends Bye. The
// loop does not remove the play-session record, stop the renderer or remove
// SDP files: that is the play stop's work, which ends the loop by clearing
// the running flag and dropping the queues' senders.
//
// Thread-safety: the loop's state is its own; it shares the running flag,
// the renderer-input holder (one or two lines under its mutex), the play
// table of AppState (briefly, for the session policy and data_sender) and
// the queues. Time comes from `clock`, which must outlive the task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/play_session.h"
#include "app/viewer/play/host_messages.h"
#include "app/viewer/play/play_env.h"
#include "app/viewer/play/stream_settings.h"
#include "base/proc/proc.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "core/adapt/controller.h"
#include "core/connection/session.h"
#include "core/service/transport.h"

namespace quillory::play::hold {

using quillory_core::service::Transport;

// Timings of the loop, each a named policy.
inline constexpr std::chrono::milliseconds kFastStep{20};         // controller poll and loss sweep
inline constexpr std::chrono::seconds kStatsWindow{2};            // statistics window
inline constexpr std::chrono::milliseconds kFirstKeepalive{500};  // after the start
inline constexpr std::chrono::milliseconds kKeepaliveMin{350};    // + 0..300 ms of jitter
inline constexpr std::chrono::seconds kPingOutstanding{1};        // a ping younger than this suppresses the next
inline constexpr std::chrono::seconds kHostSilence{5};            // no service frame for longer ends the play
inline constexpr std::chrono::milliseconds kStatsHold{2500};      // no ClientStats this long after a change
inline constexpr std::chrono::seconds kKeyframeSpacing{1};        // between two key-frame requests
inline constexpr std::chrono::seconds kWindowQueryWait{3};        // a window query's deadline
// Received datagrams waiting for the loop (the session keeps its own,
// byte-budgeted queue behind this one).
inline constexpr std::size_t kDatagramQueue = 64;

// The jitter budget and the loss sweep's two ages, all in ms, from the
// smoothed RTT `s` (0: no sample yet).
struct SweepDelays {
  double repair_wait = 0;  // re-request a missing packet once after this
  double give_up = 0;      // give up on it after this
  double budget = 0;       // the renderer's jitter budget ("maxdelay")
};
SweepDelays sweep_delays(double smoothed_rtt_ms);
// True when the budget moved enough to tell the renderer: |b − last| > last·0.15 + 5.
bool budget_moved(double budget, double last);
// The keepalive generator's seed from the wall clock (never 0).
std::uint32_t keepalive_seed(std::chrono::system_clock::time_point wall);
// One xorshift32 step.
std::uint32_t xorshift32(std::uint32_t x);

// The pending host-window-list query of a play.
class WindowQueries {
 public:
  // Answers a pending query with an empty list, sends QueryWindows and keeps
  // `reply` until now + 3 s; a failed send answers `reply` at once.
  boost::asio::awaitable<void> request(Transport& t, state::WindowListReply reply,
                                       quillory_base::rt::Clock::time_point now);
  // Hands `list` to the pending query, if any, and clears it.
  void finish(std::vector<wire::WindowInfo> list);
  std::optional<quillory_base::rt::Clock::time_point> deadline() const { return deadline_; }

 private:
  std::optional<state::WindowListReply> pending_;
  std::optional<quillory_base::rt::Clock::time_point> deadline_;
};

// What the play start hands over; the loop owns all of it from then on,
// except the shared items.
struct HoldArgs {
  std::shared_ptr<Transport> session;
  std::shared_ptr<PlayEnv> env;
  std::shared_ptr<std::atomic<bool>> running;
  quillory_base::rt::Receiver<wire::InputEvent> input_rx;
  quillory_base::rt::Receiver<wire::DataMsg> data_rx;
  quillory_base::rt::Receiver<state::Restream> restream_rx;
  quillory_base::rt::Receiver<state::WindowListReply> window_query_rx;
  RumbleSender rumble_tx;
  std::shared_ptr<RenderInput> render_input;
  std::uint64_t play_id = 0;
  wire::StreamReq req;  // the request the stream started with
  quillory_core::adapt::controller::Controller controller{quillory_core::adapt::controller::ControllerParams{}};
  std::string peer_key;
  bool nack = false;             // the host announced "nack"
  std::uint32_t rate_cap = 0;    // kbps, 0: none
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The socket media are forwarded from (the one the play's relays hear);
  // none: the loop binds its own (bind_forward_socket).
  quillory_base::proc::Fd forward;
};

// The session as the loop's transport: owns `session` and sends and
// receives through it.
std::shared_ptr<Transport> own_session(quillory_core::connection::session::Session session);

// Runs the play until it ends (see the top of this file).
boost::asio::awaitable<void> hold_session(HoldArgs args);

}  // namespace quillory::play::hold
