#include "app/host/hosting/handlers/stream.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/host/hosting/display_mode/display_mode.h"
#include "app/host/hosting/handlers/linux_capture_state.h"
#include "app/host/hosting/handlers/stream_context/live_changes.h"
#include "app/host/hosting/handlers/wayland_start.h"
#include "app/host/hosting/handlers/workers.h"
#include "app/host/hosting/handlers/x11_start.h"
#include "app/host/hosting/libav.h"
#include "app/host/hosting/linux_capture.h"
#include "app/host/recording/host_side.h"
#include "app/shared/avatar/policy.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/capture/session.h"

namespace quillory::host::handlers {

using boost::asio::ip::udp;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::handlers");
  return log;
}

// A record for the session whose view-only flag is clear.
bool can_control(state::AppState& state, std::uint64_t sid) {
  std::lock_guard lock(state.connections_mu);
  const auto it = state.connections.find(sid);
  return it != state.connections.end() && !it->second.view_only;
}

void restrict_view_only(StreamContext& ctx, wire::StreamReq& req) {
  if (ctx.state && can_control(*ctx.state, ctx.sid)) {
    ctx.display = req.display_idx;
    ctx.window = req.window_hwnd;
    return;
  }
  req.adapt.reset();
  req.window_hwnd = ctx.window;
  req.display_idx = ctx.display;
  req.mute_host = false;
  req.game_mode = false;
}

// The live change: true when the running in-process encoder took the request.
bool apply_live(StreamContext& ctx, const wire::StreamReq& req) {
  {
    std::lock_guard lock(ctx.libav->mu);
    const auto& host = ctx.libav->value;
    if (!host || !ctx.previous || !host->alive()) return false;
    // The very request the encoder runs with is a restart: the display-mode
    // watch sends it, and the capture must take a new size. (A key-frame
    // request queues none while this encoder runs: it forces the key frame.)
    if (*ctx.previous == req) return false;
    const auto change = request_change(*ctx.previous, req);
    if (!change.live_applicable()) return false;
    if (change.new_kbps != 0 && change.new_kbps != change.old_kbps) {
      host->send(libav::cmd::Bitrate{std::max(change.new_kbps, libav::kMinKbps)});
    }
    if (change.recovery_changed) host->send(libav::cmd::Recovery{req.loss_recovery});
    ctx.previous = req;
  }
  // The running request is this one now: a restart of it (display-mode watch,
  // key-frame request) keeps the viewer's bitrate and recovery, and a
  // short-GOP or intra-refresh recovery asks for no restarts.
  {
    std::lock_guard lock(ctx.current_request->mu);
    ctx.current_request->value = req;
  }
  logger()->info("libav restream applied live on the in-process encoder bitrate_kbps={} recovery={}",
                 req.bitrate_kbps, static_cast<int>(req.loss_recovery));
  return true;
}

void fail_stream(StreamContext& ctx, std::string_view text) {
  logger()->warn("host stream not started: {} sid={}", text, ctx.sid);
  if (ctx.data_tx) (void)ctx.data_tx.try_send(wire::DataMsg(wire::data::Stats{.text = "!" + std::string(text)}));
  if (ctx.app) report_stream(*ctx.app, ctx.peer, ctx.sid, std::string(text));
}

void end_previous_forwarders(StreamContext& ctx) {
  if (ctx.workers) ctx.workers->stop_cursor();
  std::vector<state::OwnedTask> old;
  {
    std::lock_guard lock(ctx.tasks->mu);
    old.swap(ctx.tasks->value);
  }
  old.clear();  // the previous forwarders end
  std::optional<rt::Sender<media_packets::NackList>> slot;
  {
    std::lock_guard lock(ctx.retransmit_slot->mu);
    slot.swap(ctx.retransmit_slot->value);
  }
}

void send_avatar_later(StreamContext& ctx) {
  if (!ctx.runtime || !ctx.state) return;
  auto job = [](state::AppState* state, rt::Sender<wire::DataMsg> tx) -> boost::asio::awaitable<void> {
    auto lookup = [state] {
      std::string mode;
      {
        std::lock_guard lock(state->config_mu);
        mode = state->config.avatar_mode;
      }
      return avatar::policy::resolve(avatar::Sources::of_process(state->private_tmp),
                                     avatar::policy::mode_of(mode));
    };
    auto picture = co_await rt::spawn_blocking(std::move(lookup));
    if (picture && tx) (void)tx.try_send(wire::DataMsg(wire::data::Avatar{.data = std::move(*picture)}));
  };
  // Detached: one lookup and one send; it holds the state, which outlives the
  // runtime, and the session's sender. The session's task list (ctx.tasks) is
  // cleared at every new stream, which must not cancel the avatar.
  rt::spawn(*ctx.runtime, job(ctx.state, ctx.data_tx), "host-avatar").detach();
}

void register_first_stream(StreamContext& ctx, const wire::StreamReq& req) {
  if (ctx.streamed || !ctx.state) return;
  ctx.streamed = true;
  auto& st = *ctx.state;
  {
    std::lock_guard lock(st.connections_mu);
    auto it = st.connections.find(ctx.sid);
    if (it != st.connections.end()) {
      it->second.mode = req.game_mode ? state::ConnMode::Game : state::ConnMode::Remote;
    } else {
      state::ConnInfo info;
      info.peer = ctx.peer;
      info.since_ms = ctx.since;
      info.revision = 1;
      info.mode = req.game_mode ? state::ConnMode::Game : state::ConnMode::Remote;
      info.view_only = true;
      st.connections.emplace(ctx.sid, std::move(info));
    }
  }
  {
    std::lock_guard lock(st.session_senders_mu);
    st.session_senders.insert_or_assign(ctx.sid, state::SessionOutbox{.peer = ctx.peer, .tx = ctx.data_tx});
  }
  std::optional<wire::data::SessionPolicy> policy;
  {
    std::lock_guard lock(st.connections_mu);
    if (auto it = st.connections.find(ctx.sid); it != st.connections.end()) {
      policy = wire::data::SessionPolicy{.view_only = it->second.view_only, .revision = it->second.revision};
    }
  }
  if (policy && ctx.data_tx) (void)ctx.data_tx.try_send(wire::DataMsg(*policy));
  if (ctx.data_tx) {
    (void)ctx.data_tx.try_send(wire::DataMsg(wire::data::PeerName{.name = std::exchange(ctx.peer_name_text, {})}));
  }
  send_avatar_later(ctx);
}

boost::asio::awaitable<void> handle(std::shared_ptr<StreamContext> c, wire::StreamReq req, udp::endpoint viewer) {
  StreamContext& ctx = *c;
  (void)viewer;  // media go inside the session, never to the viewer's address
  restrict_view_only(ctx, req);
  HostRateNote note(ctx.data_tx, req.bitrate_kbps);
  display_mode::apply_screen_adaptation(req, *ctx.screen_adaptation);
  if (apply_live(ctx, req)) co_return;
  // The Wayland capture or the service's KMS capture: a live change first.
  const bool linux_path = quillory_core::capture::is_wayland() || linux_capture::kms_wanted();
  if (linux_path && ctx.linux_capture) {
    auto taken = ctx.linux_capture->try_restream(req);
    if (std::holds_alternative<linux_capture_state::AppliedLive>(taken)) co_return;
    req = std::get<wire::StreamReq>(std::move(taken));
  }
  note.set_restart();
  state::StreamCfg cfg;
  if (ctx.state) {
    std::lock_guard lock(ctx.state->stream_cfg_mu);
    cfg = ctx.state->stream_cfg;
  }
  if (!ctx.workers) ctx.workers = std::make_shared<workers::StreamWorkers>();
  end_previous_forwarders(ctx);
  std::expected<MediaDest, std::string> dest = std::unexpected("media outside the session");
  if (req.media_over_session) dest = open_media_destination(ctx, req);
  register_first_stream(ctx, req);
  if (!dest) {
    logger()->warn("host stream: no media path inside the session: {}", dest.error());
    fail_stream(ctx, kNoSessionMediaText);
    co_return;
  }
  // The forwarders run: the host records the session when its setting says so.
  if (ctx.state && ctx.recordings) {
    ctx.recordings->stream_started(*ctx.state, ctx.sid, ctx.peer, ctx.data_tx, req.codec);
  }
  if (linux_path) {
    // A named job: see below. The start's slow part is the first encoder validation.
    auto linux_job = [c, req, d = *dest, cfg] { (void)wayland_start::start(*c, req, d, cfg); };
    co_await rt::spawn_blocking(std::move(linux_job));
    co_return;
  }
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = [c, req, d = *dest, cfg] { x11_start::start(*c, req, d, cfg); };
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

quillory_core::service::host::OnStream make_on_stream(StreamContext ctx) {
  if (!ctx.linux_capture) ctx.linux_capture = std::make_shared<linux_capture_state::LinuxCaptureState>();
  if (ctx.key_frame) {
    // A key-frame request reaches the in-process encoder while one runs, and
    // the running Wayland or KMS capture.
    std::lock_guard lock(ctx.key_frame->mu);
    ctx.key_frame->value = [libav = ctx.libav, capture_state = ctx.linux_capture] {
      std::shared_ptr<libav::LibavHost> host;
      if (libav) {
        std::lock_guard slot(libav->mu);
        host = libav->value;
      }
      const bool forced = host && host->alive();
      if (host) host->send(libav::cmd::KeyFrame{});
      capture_state->request_keyframe();
      return forced;
    };
  }
  auto shared = std::make_shared<StreamContext>(std::move(ctx));
  return [shared](wire::StreamReq request, udp::endpoint viewer) -> boost::asio::awaitable<void> {
    return handle(shared, std::move(request), viewer);
  };
}

}  // namespace quillory::host::handlers
