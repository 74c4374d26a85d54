#include "app/host/hosting/incoming.h"

#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/host/annot/annot.h"
#include "app/host/hosting/admission.h"
#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/host/hosting/handlers/linux_capture_state.h"
#include "app/host/hosting/host_session.h"
#include "app/host/hosting/mode_watch/mode_watch.h"
#include "app/host/hosting/policy.h"
#include "app/host/hosting/privacy/privacy.h"
#include "app/host/hosting/stream_caps.h"
#include "app/host/recording/host_side.h"
#include "app/host/terminal_host/terminal_host.h"
#include "app/shared/account/account.h"
#include "app/shared/events/events.h"
#include "app/shared/sharebox/sharebox.h"
#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "proto/device_id.h"

namespace quillory::host {

namespace svc_host = quillory_core::service::host;
namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
using quillory_core::connection::session::Session;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::host"); }

// Largest sid: the UI reads sids as JavaScript numbers.
constexpr std::uint64_t kSidMask = (std::uint64_t{1} << 53) - 1;
// Device ids from here on are relay-assigned and shown grouped.
constexpr std::uint32_t kFirstRelayId = 100'000'000;

}  // namespace

std::uint64_t next_ui_sid(state::AppState& state) { return state::take_id(state.next_sid) & kSidMask; }

std::string peer_label(std::uint32_t peer_id, const Session& session) {
  if (peer_id >= kFirstRelayId) return quillory_proto::grouped(peer_id);
  const auto addr = session.peer_addr();
  if (!addr) return "direct";
  const auto ip = addr->address().to_string();
  return (addr->address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(addr->port());
}

StreamHandler no_stream(handlers::StreamContext ctx) {
  return [sid = ctx.sid](quillory_core::service::wire::StreamReq req, svc_host::Endpoint) -> asio::awaitable<void> {
    logger()->info("stream request not served: no stream start installed (sid: {}, display_idx: {})", sid,
                   req.display_idx);
    co_return;
  };
}

void InputHandler::operator()(const wire::InputEvent* event) {
  if (full_) {
    full_(event);
    return;
  }
  if (!can_control(*state_, sid_)) {
    // Nothing is injected yet, so nothing is held to release when control goes.
    had_control_ = false;
    return;
  }
  had_control_ = true;
  if (event && inject_) inject_(sid_, *event);
}

asio::awaitable<void> watch_policy(state::AppState& state, std::uint64_t sid, std::shared_ptr<rt::Notify> changed,
                                   std::shared_ptr<SharedInput> input,
                                   rt::Sender<wire::DataMsg> outbox, rt::Clock& clock) {
  auto next_tick = clock.now();  // the first tick is due at once
  for (;;) {
    const std::array<rt::Ready, 1> sources{rt::Ready(*changed)};
    const auto woke = co_await rt::first_ready(sources, clock, next_tick);
    if (!woke) next_tick = clock.now() + kPolicyInterval;
    {
      std::lock_guard lock(input->mu);
      input->handler(nullptr);
    }
    std::optional<wire::DataMsg> policy;
    {
      std::lock_guard lock(state.connections_mu);
      if (auto it = state.connections.find(sid); it != state.connections.end())
        policy = wire::data::SessionPolicy{.view_only = it->second.view_only, .revision = it->second.revision};
    }
    if (policy) (void)outbox.try_send(std::move(*policy));  // full or closed: dropped this round
  }
}

// Everything an admitted session registered or started, released once.
class SessionCleanupGuard {
 public:
  struct Parts {
    auth::HostEnv* env = nullptr;
    state::AppState* state = nullptr;
    std::string peer;
    std::uint64_t sid = 0;
    std::optional<Membership> membership;
    std::shared_ptr<process::StreamChildren> children;
    std::shared_ptr<handlers::media_packets::TaskList> stream_tasks;
    std::shared_ptr<handlers::linux_capture_state::LinuxCaptureState> linux_capture;
    std::optional<state::OwnedTask> mode_watch;
    asio::any_io_executor executor;  // where a late release of the host's silence runs
    recording::host_side::EndGuard recording_marks;  // the viewer's recording mark
  };
  explicit SessionCleanupGuard(Parts p) : p_(std::move(p)) {}
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;

  ~SessionCleanupGuard() {
    stop_stream();
    end_recording();
    release_privacy();
    p_.mode_watch.reset();
    // A Wayland or KMS capture (and any start of one in flight) ends in the
    // background. The in-process encoder has no session state of its own yet.
    if (p_.linux_capture) handlers::linux_capture_state::end_session_later(*p_.linux_capture, p_.executor);
    release_silence();
    end_membership();
    detach();
    if (auto event = notice_.take()) p_.env->emit_session(*event);
  }

  // Leaves the approved-peer memory; done before the session's end is told.
  void end_membership() { p_.membership.reset(); }

  void stop_stream() {
    if (p_.children) process::drain_procs(*p_.children);
    if (p_.stream_tasks) {
      std::vector<state::OwnedTask> dropped;
      {
        std::lock_guard lock(p_.stream_tasks->mu);
        dropped.swap(p_.stream_tasks->value);
      }
    }
  }

  // A viewer's mark still on is reported off; the host's own recording of
  // the session closes its files in the background.
  void end_recording() {
    p_.recording_marks = {};
    p_.env->recordings().end(p_.sid);
  }

  // The session's privacy request and refusal go; stopping the back-end may
  // wait for a start in progress, so it runs on the blocking pool.
  void release_privacy() {
    if (p_.executor)
      p_.env->privacy().release_later(p_.executor, p_.sid);
    else
      p_.env->privacy().release(p_.sid);
  }

  // A session that ends without its close step (its task dropped) may still
  // hold the host's silence: its release talks to the sound server, so it
  // goes to the blocking pool instead of holding up this thread.
  void release_silence() {
    auto& silence = p_.env->silence();
    if (!silence.owns(p_.sid)) return;
    if (!p_.executor) {
      (void)silence.request(p_.sid, false, quillory_core::audio::settings::ChannelLayout::Stereo);
      return;
    }
    // Detached, not held by the silence: a release must still run once its
    // session has gone, and the host's environment that holds the silence is
    // dropped after the runtime, so a task set there would outlive it.
    rt::spawn(p_.executor, silence.release(p_.sid), "silence-release").detach();
  }

  void detach() {
    if (notice_.detached()) return;
    auto& st = *p_.state;
    std::optional<state::SessionStop> stop;
    {
      std::lock_guard lock(st.disconnects_mu);
      if (auto node = st.disconnects.extract(p_.sid)) stop = std::move(node.mapped());
    }
    stop.reset();  // completes the stop signal
    {
      std::lock_guard lock(st.session_senders_mu);
      st.session_senders.erase(p_.sid);
    }
    p_.env->annotations().end_session(p_.sid);
    p_.env->shareboxes().remove(sharebox::App{.state = p_.state, .emit = {}}, /*host=*/true, p_.sid);
    int left = 2;
    {
      std::lock_guard lock(st.connections_mu);
      left = host_session::remove_active(st.connections, p_.sid,
                                         [&](const state::ConnInfo& c) { return c.peer == p_.peer; });
    }
    if (left == 1) {
      std::lock_guard lock(st.peer_profiles_mu);
      st.peer_profiles.erase(p_.peer);
    }
    std::optional<events::SessionEvent> event;
    if (left != 2) event = events::SessionEvent{.kind = "disconnected", .peer = std::exchange(p_.peer, {}), .sid = p_.sid, .detail = ""};
    notice_.detach(std::move(event));
  }

  // The end event, once (the session task emits it itself on a normal end).
  std::optional<events::SessionEvent> take_event() { return notice_.take(); }

 private:
  Parts p_;
  host_session::ExitNotice<events::SessionEvent> notice_;
};

namespace {

asio::awaitable<void> wait_stop(rt::OneshotReceiver<std::monostate>* stop) {
  const auto got = co_await stop->recv();
  (void)got;  // fired or its sender dropped: both end the session
}

asio::awaitable<void> serve_phase(Session* session, svc_host::OnStream on_stream, svc_host::OnInput on_input,
                                  svc_host::DataHandlers handlers, rt::Clock* clock) {
  co_await svc_host::serve_with(*session, std::move(on_stream), std::move(on_input), std::move(handlers), *clock);
}

// The built data handlers take every data slot of the task's table; the
// task's queries (stream_caps, windows) and receivers stay.
svc_host::DataHandlers with_wired(svc_host::DataHandlers table, std::optional<SessionHandlers> wired) {
  if (!wired) return table;
  svc_host::DataHandlers& w = wired->table;
  w.stream_caps = std::move(table.stream_caps);
  w.windows = std::move(table.windows);
  w.outbox = std::move(table.outbox);
  w.restream_requests = std::move(table.restream_requests);
  w.browser_frames = std::move(table.browser_frames);
  return std::move(w);
}

struct SessionArgs {
  Session session;
  std::string peer;
  std::uint32_t peer_id = 0;  // the offer's relay id; 0 on a direct connection
  std::uint64_t sid = 0;
  std::optional<auth::preauth::PeerKey> key;
  std::shared_ptr<process::StreamChildren> children;
};

// What an admitted session puts in the state's tables, and the ends the
// session keeps of it.
struct Registration {
  std::uint64_t since_ms = 0;
  std::shared_ptr<rt::Notify> changed;  // the connection entry's change notifier
  rt::OneshotReceiver<std::monostate> stop_rx;
  rt::Sender<wire::DataMsg> outbox_tx;
  rt::Receiver<wire::DataMsg> outbox_rx;
};

// Enters an admitted session in the state, one table at a time: its
// connection entry, its stop signal and its outbox.
Registration register_session(state::AppState& st, const std::string& peer, std::uint64_t sid,
                              const Admitted& admitted) {
  auto info = state::ConnInfo::admitted(peer, admitted.view_only, admitted.files_blocked);
  const std::uint64_t since_ms = info.since_ms;
  auto changed = info.changed;
  auto [stop_tx, stop_rx] = rt::Oneshot<std::monostate>::make();
  auto [outbox_tx, outbox_rx] = rt::Channel<wire::DataMsg>::bounded(kOutboxCap);
  {
    std::lock_guard lock(st.connections_mu);
    st.connections.insert_or_assign(sid, std::move(info));
  }
  {
    std::lock_guard lock(st.disconnects_mu);
    st.disconnects.insert_or_assign(sid, state::SessionStop{.peer = peer, .stop = std::move(stop_tx)});
  }
  {
    std::lock_guard lock(st.session_senders_mu);
    st.session_senders.insert_or_assign(sid, state::SessionOutbox{.peer = peer, .tx = outbox_tx});
  }
  return Registration{.since_ms = since_ms,
                      .changed = std::move(changed),
                      .stop_rx = std::move(stop_rx),
                      .outbox_tx = std::move(outbox_tx),
                      .outbox_rx = std::move(outbox_rx)};
}

// The session's handlers as its receive loop takes them, and the parts its
// clean-up guard releases.
struct SessionWiring {
  std::shared_ptr<SharedInput> input;
  svc_host::OnStream on_stream;
  svc_host::OnInput on_input;
  svc_host::DataHandlers table;  // the built data handlers with the task's queries and receivers
  std::shared_ptr<handlers::linux_capture_state::LinuxCaptureState> linux_capture;
  SessionCleanupGuard::Parts cleanup;
};

// Wires the admitted session: its input handler, stream context, data
// handlers (the app's, unless the environment builds its own), display mode
// watch and stream handler.
SessionWiring wire_session(const IncomingEnv& env, auth::HostEnv& host_env, SessionArgs& a, Admitted& admitted,
                           Registration& reg, const asio::any_io_executor& ex) {
  state::AppState& st = host_env.state();
  const std::uint64_t sid = a.sid;
  auto sender = a.session.sender();
  auto [browser_tx, browser_rx] = rt::Channel<svc_host::Bytes>::bounded(kBrowserFramesCap);
  auto [restream_tx, restream_rx] = rt::Channel<wire::StreamReq>::bounded(kRestreamCap);

  auto input = std::make_shared<SharedInput>();
  input->handler = InputHandler(&st, sid, env.inject_input);
  auto ctx = handlers::StreamContext::for_session({.app = env.app, .state = &st, .runtime = env.runtime,
                                                   .silence = &host_env.silence(),
                                                   .recordings = &host_env.recordings(), .sid = sid,
                                                   .peer = a.peer, .peer_name_text = env.device_name,
                                                   .since = reg.since_ms, .data_tx = reg.outbox_tx,
                                                   .media_tx = sender});
  ctx.children = a.children;
  ctx.linux_capture = std::make_shared<handlers::linux_capture_state::LinuxCaptureState>();
  auto linux_capture = ctx.linux_capture;
  std::optional<SessionHandlers> wired;
  if (env.make_data_handlers) {
    wired = env.make_data_handlers({.app = env.app, .state = &st, .host_env = &host_env, .runtime = env.runtime,
                                    .clock = env.clock, .sid = sid, .peer = a.peer, .peer_key = a.key, .relay_ip = env.relay_ip,
                                    .outbox = reg.outbox_tx, .restream = restream_tx, .browser_frames = browser_tx,
                                    .stream = &ctx});
    input->handler = InputHandler(std::move(wired->input));
  }
  auto stream_tasks = ctx.tasks;
  // The display mode watch follows what the stream start records; it ends with the session.
  std::optional<state::OwnedTask> mode_watch;
  if (env.runtime) mode_watch = mode_watch::spawn(*env.runtime, restream_tx, ctx.current_request);
  auto stream_handler = env.make_on_stream(std::move(ctx));
  svc_host::OnStream on_stream = [stream_handler, sid, annots = &host_env.annotations()](
                                     wire::StreamReq req, svc_host::Endpoint peer) -> asio::awaitable<void> {
    annots->on_stream(sid, req);  // the annotation overlay follows the streamed display
    co_await stream_handler(std::move(req), peer);
  };
  svc_host::OnInput on_input = [input](wire::InputEvent event) {
    std::lock_guard lock(input->mu);
    input->handler(&event);
  };
  svc_host::DataHandlers table;
  table.stream_caps = [state = &st, sid, env = &host_env] {
    auto features = media_features();
    terminal_host::add_feature(*state, env->is_guest(), features);
    add_forward_feature(account::of(*state), env->is_guest(), features);
    return stream_caps(*state, sid, std::move(features));
  };
  table.windows = [] { return std::vector<wire::WindowInfo>{}; };
  table.outbox = std::move(reg.outbox_rx);
  table.browser_frames = std::move(browser_rx);
  table.restream_requests = std::move(restream_rx);
  // The viewer's recording marks: shown and audited, never trusted for more.
  auto marks = host_env.recordings().on_client_recording(sid, a.peer);
  auto built = with_wired(std::move(table), std::move(wired));
  built.on_recording = std::move(marks.handler);

  return SessionWiring{.input = std::move(input),
                       .on_stream = std::move(on_stream),
                       .on_input = std::move(on_input),
                       .table = std::move(built),
                       .linux_capture = linux_capture,
                       .cleanup = {.env = &host_env, .state = &st, .peer = a.peer, .sid = sid,
                                   .membership = std::move(admitted.membership), .children = a.children,
                                   .stream_tasks = stream_tasks, .linux_capture = linux_capture,
                                   .mode_watch = std::move(mode_watch), .executor = ex,
                                   .recording_marks = std::move(marks.end_guard)}};
}

// Serves the session until the stop signal or the end of its receive loop,
// with the policy watch beside them; the index of what ended first (0: the
// stop signal).
asio::awaitable<std::size_t> serve(Session& session, SessionWiring& wiring, Registration& reg, state::AppState& st,
                                   std::uint64_t sid, rt::Clock* clock) {
  std::vector<asio::awaitable<void>> activities;
  activities.push_back(wait_stop(&reg.stop_rx));
  activities.push_back(serve_phase(&session, std::move(wiring.on_stream), std::move(wiring.on_input),
                                   std::move(wiring.table), clock));
  activities.push_back(watch_policy(st, sid, reg.changed, wiring.input, reg.outbox_tx, *clock));
  co_return co_await rt::first_of(std::move(activities));
}

// Closes the session: its capture ends, the stream's children and tasks
// stop, the host's silence goes back, the peer leaves the approval memory,
// the tables forget the session and the end is told.
asio::awaitable<void> close_session(SessionCleanupGuard& guard,
                                    handlers::linux_capture_state::LinuxCaptureState& linux_capture,
                                    std::uint64_t sid, const std::string& peer, auth::HostEnv& host_env) {
  co_await handlers::linux_capture_state::end_session(linux_capture);  // bounded by the capture's own stop
  guard.stop_stream();
  co_await host_env.silence().release(sid);  // pactl, on the blocking pool
  guard.end_membership();
  guard.detach();
  logger()->info("session disconnected (peer: {})", peer);
  if (auto event = guard.take_event()) host_env.emit_session(*event);
}

asio::awaitable<void> session_task(SessionArgs a, std::shared_ptr<const IncomingEnv> env) {
  auto ex = co_await asio::this_coro::executor;
  if (env->host_env == nullptr) throw std::logic_error("incoming session without a host environment");
  auth::HostEnv& host_env = *env->host_env;
  state::AppState& st = host_env.state();
  const std::uint64_t sid = a.sid;

  // A direct peer whose key names one of the account's devices is shown by
  // that device's id, not by its address; any other direct peer keeps its
  // address, and what it announces about itself on the LAN goes to the
  // approval window as its claim.
  std::optional<auth::ViewerClaim> claim;
  if (a.peer_id < kFirstRelayId && a.key) {
    bool named = false;
    if (env->peer_device) {
      auto asked = env->peer_device(*a.key);  // named: no temporary inside co_await
      const std::optional<std::uint32_t> device = co_await std::move(asked);
      if (device && *device >= kFirstRelayId) {
        logger()->debug("direct peer named by its device id (sid: {}, address: {})", sid, a.peer);
        a.peer = peer_label(*device, a.session);
        named = true;
      }
    }
    if (!named && env->peer_claim) claim = env->peer_claim(*a.key);
  }

  // Admit the peer, or end here.
  service::NodeTransport transport(a.session);
  // named: no class temporary inside co_await
  Incoming incoming{.peer = a.peer, .sid = sid, .key = a.key, .claim = std::move(claim)};
  auto admission = co_await admit_session(host_env, transport, std::move(incoming));
  auto* admitted = std::get_if<Admitted>(&admission);
  if (!admitted) co_return;

  // Register the session, wire its handlers, and guard what they start.
  Registration reg = register_session(st, a.peer, sid, *admitted);
  SessionWiring wiring = wire_session(*env, host_env, a, *admitted, reg, ex);
  SessionCleanupGuard guard(std::move(wiring.cleanup));
  host_env.privacy().spawn_state_watch(sid, reg.outbox_tx);

  // Serve until the stop signal or the end of the receive loop.
  auto sender = a.session.sender();
  const std::size_t first = co_await serve(a.session, wiring, reg, st, sid, env->clock);

  // The host ends the session: Bye.
  if (first == 0) {
    service::Message bye = service::msg::Bye{};
    const auto sent = co_await service::send_via(std::move(bye), sender);
    (void)sent;
  }

  co_await close_session(guard, *wiring.linux_capture, sid, a.peer, host_env);
}

}  // namespace

asio::awaitable<void> incoming_loop(std::shared_ptr<quillory_core::connection::node::Node> node, IncomingEnv env_in) {
  auto env = std::make_shared<const IncomingEnv>(std::move(env_in));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto offer = co_await node->next_incoming();
    if (!offer) co_return;
    const auto peer_id = offer->peer_id();
    auto accepted = std::move(*offer).accept();
    if (!accepted) continue;
    const std::string peer = peer_label(peer_id, *accepted);
    const std::uint64_t sid = next_ui_sid(*env->state);
    logger()->debug("incoming session (sid: {}, wire_sid: {})", sid, accepted->session_id());
    std::optional<auth::preauth::PeerKey> key = accepted->peer_pubkey();
    SessionArgs args{.session = std::move(*accepted), .peer = peer, .peer_id = peer_id, .sid = sid, .key = key,
                     .children = std::make_shared<process::StreamChildren>()};
    auto task = rt::spawn(ex, session_task(std::move(args), env), "host-session");
    auto& st = *env->state;
    std::lock_guard lock(st.owned_tasks_mu);
    std::erase_if(st.owned_tasks, [](const state::OwnedTask& t) { return t.is_finished(); });
    st.owned_tasks.push_back(std::move(task));
  }
}

}  // namespace quillory::host
