#include "app/host/hosting/handlers/data_handlers.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "app/host/annot/annot.h"
#include "app/host/clipboard/host.h"
#include "app/host/dragdrop/host.h"
#include "app/host/hosting/handlers/rtc_offer.h"
#include "app/host/hosting/policy.h"
#include "app/host/hosting/privacy/privacy.h"
#include "app/host/terminal_host/terminal_host.h"
#include "app/shared/account/account.h"
#include "app/shared/account/guest_agent.h"
#include "app/shared/account/trust.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/account/tunnels/carry.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/events/events.h"
#include "app/shared/fs_browse/browse.h"
#include "app/shared/sharebox/sharebox.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/adapt/fec_policy.h"
#include "core/input/gamepad.h"

namespace quillory::host::handlers {

namespace {

namespace data = wire::data;
namespace ev = wire::event;
namespace uinput = quillory_core::input::uinput;
namespace fec_policy = quillory_core::adapt::fec_policy;
using quillory_base::Overload;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::handlers");
  return log;
}

// Key codes travel as 32-bit numbers; the injection takes 16-bit ones, and a
// larger code must not wrap onto a real key.
constexpr std::uint32_t kMaxKeyCode = std::numeric_limits<std::uint16_t>::max();

// What every slot of one session shares. The constant part is set when the
// session is wired; the rest belongs to the receive loop, which calls the
// data slots one at a time.
struct Shared {
  state::AppState* state = nullptr;
  std::uint64_t sid = 0;
  std::string peer;
  rt::Sender<wire::DataMsg> outbox;
  rt::Sender<wire::StreamReq> restream;
  asio::any_io_executor executor;  // for the saves on the blocking pool and the restart runner
  rt::Clock* clock = nullptr;
  clipboard::host::Service* clipboard = nullptr;  // the HostEnv's; none without one
  sharebox::Service* shareboxes = nullptr;        // the HostEnv's; none without one
  DataServices services;
  std::shared_ptr<media_packets::RetransmitSlot> retransmit_slot;
  std::shared_ptr<media_packets::ParityValue> parity;
  std::shared_ptr<state::Locked<std::optional<wire::StreamReq>>> current_request;
  std::shared_ptr<KeyFrameHook> key_frame;

  // The receive loop's.
  std::optional<rt::Clock::time_point> last_restream;
  std::uint32_t clean_reports = 0;
  std::optional<AudioHandler> audio;

  template <class T>
  void emit(std::string_view name, const T& payload) const {
    auto text = json::try_write(payload);
    if (text) services.emit(name, std::move(*text));
  }
  // Never waits: a full or closed outbox drops the message.
  void offer(wire::DataMsg m) { (void)outbox.try_send(std::move(m)); }
};

// ---- input -------------------------------------------------------------------

// The session's input. Called from the receive loop and the policy watch
// (under SharedInput's lock) and from the session's drags (the blocking
// pool): mu_ keeps them one at a time.
class SessionInput {
 public:
  explicit SessionInput(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  void operator()(const wire::InputEvent* event) {
    std::lock_guard lock(mu_);
    if (!can_control(*s_->state, s_->sid)) {
      release();
      return;
    }
    released_ = false;
    if (event == nullptr) return;
    if (host_input::apply_pad_event(pads_, *event, s_->outbox, s_->services.make_pad)) return;
    desktop(*event);
  }

 private:
  // Once per loss of control.
  void release() {
    if (released_) return;
    released_ = true;
    s_->services.privacy_let_go(s_->sid);
    if (desktop_) desktop_->flush_held();
    host_input::neutral_all(pads_);
  }

  bool ready() {
    if (tried_) return desktop_ != nullptr;
    tried_ = true;
    auto made = s_->services.make_desktop_input();
    if (!made) {
      logger()->warn("desktop input unavailable: {}", made.error().message);
      return false;
    }
    desktop_ = std::move(*made);
    logger()->info("desktop input ready (backend: {})", desktop_->uses_xtest() ? "xtest" : "uinput");
    return true;
  }

  void desktop(const wire::InputEvent& event) {
    if (std::holds_alternative<ev::Gesture>(event)) return;
    if (!ready()) return;
    uinput::DesktopInput& in = *desktop_;
    std::visit(Overload{
                   [&](const ev::PointerMotion& e) { in.pointer(e.x, e.y); },
                   [&](const ev::PointerRelative& e) { in.pointer_relative(e.dx, e.dy); },
                   [&](const ev::PointerButton& e) {
                     if (e.button == 0 && e.down) s_->services.note_press();
                     in.button(e.button, e.down);
                   },
                   [&](const ev::Scroll& e) { in.scroll(e.dx, e.dy); },
                   [&](const ev::Key& e) {
                     if (e.code <= kMaxKeyCode) in.key(static_cast<std::uint16_t>(e.code), e.down);
                   },
                   [&](const ev::Char& e) { in.type_char(e.ch); },
                   [](const auto&) {},
               },
               static_cast<const wire::InputEvent::variant&>(event));
  }

  std::mutex mu_;  // guards the members below; a leaf lock
  std::shared_ptr<const Shared> s_;
  host_input::PadSlots pads_;
  std::unique_ptr<uinput::DesktopInput> desktop_;
  bool tried_ = false;     // the desktop input is made at most once
  bool released_ = false;  // what was held has been let go since control went
};

// ---- media NACK and statistics -------------------------------------------------

void queue_key_frame_restream(Shared& s) {
  std::optional<wire::StreamReq> request;
  {
    std::lock_guard lock(s.current_request->mu);
    request = s.current_request->value;
  }
  if (!request || request->game_mode || request->loss_recovery != wire::LossRecovery::Normal) return;
  const auto now = s.clock->now();
  if (s.last_restream && now - *s.last_restream < kRestreamSpacing) return;
  if (s.restream.try_send(std::move(*request))) s.last_restream = now;
}

// Whatever encodes the session's video now (the stream start points the
// hook at it); nothing while no encoder can take the request. True when the
// running in-process encoder forces its next frame to be a key frame.
bool ask_key_frame(Shared& s) {
  if (!s.key_frame) return false;
  std::function<bool()> ask;
  {
    std::lock_guard lock(s.key_frame->mu);
    ask = s.key_frame->value;
  }
  return ask && ask();  // outside the hook's lock: it takes the encoder's own slot
}

void on_nack(Shared& s, std::vector<std::uint16_t> seqs) {
  if (std::ranges::find(seqs, std::uint16_t{0}) != seqs.end()) {
    // A restream for a key frame is only for an encoder that cannot force
    // one (the ffmpeg command line): the running in-process encoder answers
    // with its next frame, and a restream of the very request it runs with
    // would stop it, drop its forwarders and start it again, about a second
    // without picture, for nothing the forced frame does not already bring.
    // Otherwise the restream is queued when the running request is not in
    // game mode, its loss recovery is normal, and the last one was queued at
    // least kRestreamSpacing ago.
    if (!ask_key_frame(s)) queue_key_frame_restream(s);
  }
  (void)media_packets::request_retransmit(*s.retransmit_slot, std::move(seqs));
}

void on_stats(Shared& s, const wire::ClientStats& st) {
  const float loss = st.loss;
  if (std::isnan(loss) || loss >= fec_policy::kCleanLoss)
    s.clean_reports = 0;
  else
    ++s.clean_reports;
  const float current = static_cast<float>(s.parity->load()) / 1000.0f;
  const float next = fec_policy::parity_ratio(s.clean_reports, loss, current);
  const double permille = std::clamp(std::round(static_cast<double>(next) * 1000.0), 0.0, 65535.0);
  const auto value = static_cast<std::uint16_t>(permille);
  if (value != s.parity->load()) s.parity->store(value);
  logger()->debug(
      "client stats (loss_pct: {}, rtt: {}, jitter: {}, kbps: {}, point: {}, recovery: {}, nack_sent: {}, "
      "nack_ok: {}, fec_ok: {}, fec_pct: {})",
      loss * 100.0f, st.rtt_ms, st.jitter_ms, st.kbps, st.point, json::name_of(st.recovery), st.nack_sent,
      st.nack_ok, st.fec_ok, static_cast<double>(value) / 10.0);
}

// ---- terminals and forwarding -----------------------------------------------------

// "forward-access": one forwarded connection's open, close or refusal.
struct ForwardAccess {
  std::uint64_t sid = 0;
  std::string peer;
  std::string kind;     // "open", "close" or "refused"
  std::string service;  // empty for "close"
  std::string reason;   // empty for "open"
};
constexpr auto json_shape(json::Tag<ForwardAccess>) {
  return json::record("ForwardAccess", json::req("sid", &ForwardAccess::sid), json::req("peer", &ForwardAccess::peer),
                      json::req("kind", &ForwardAccess::kind), json::req("service", &ForwardAccess::service),
                      json::req("reason", &ForwardAccess::reason));
}

// The engine's events as "forward-access"; opens and refusals are logged,
// closes (as frequent as the connections) only shown. Runs on the engine's task.
quillory_core::forward::OnEvent forward_events(const std::shared_ptr<Shared>& sp) {
  namespace fwd = quillory_core::forward;
  std::weak_ptr<Shared> weak = sp;
  return [weak](fwd::Event e) {
    auto s = weak.lock();
    if (!s) return;
    ForwardAccess access{.sid = s->sid, .peer = s->peer, .kind = "", .service = "", .reason = ""};
    std::visit(Overload{[&](fwd::Event::Opened& o) {
                          access.kind = "open";
                          access.service = std::move(o.service);
                        },
                        [&](fwd::Event::Closed& c) {
                          access.kind = "close";
                          access.reason = std::move(c.reason);
                        },
                        [&](fwd::Event::Refused& r) {
                          access.kind = "refused";
                          access.service = std::move(r.service);
                          access.reason = std::move(r.reason);
                        }},
               e.event);
    if (access.kind != "close") {
      logger()->info("forward: forward (sid: {}, kind: {}, service: {}, reason: {})", s->sid, access.kind,
                     access.service, access.reason);
    }
    s->emit("forward-access", access);
  };
}

}  // namespace

quillory_core::forward::ForwardHost::Connect dial_shared(account::Account& a,
                                                        std::optional<std::array<std::uint8_t, 32>> key,
                                                        rt::Clock* clock, TrustCheck trust) {
  using Dialled = std::expected<std::unique_ptr<quillory_core::forward::Io>, std::string>;
  return [a = &a, key, clock, trust = std::move(trust)](std::string service) -> asio::awaitable<Dialled> {
    if (!key) co_return std::unexpected(std::string("refused"));
    auto asking = trust(*key);
    const account::trust::Peer peer = co_await std::move(asking);
    if (peer.kind != account::trust::Kind::Account) co_return std::unexpected(std::string("refused"));
    auto target = account::tunnels::shared_target(*a, service);
    if (!target) co_return std::unexpected(std::string("unknown"));
    auto connecting = account::tunnels::carry::connect_forward(*target, *clock);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::string("target"));
    auto io = account::tunnels::carry::forward_io(std::move(*connected));
    if (!io) co_return std::unexpected(std::string("target"));
    co_return std::move(io);
  };
}

namespace {

// The session's forwarding engine, started by its first message.
struct ForwardSlot {
  std::mutex mu;  // guards engine; a leaf lock, held for one step
  std::optional<quillory_core::forward::HostEngine> engine;
};

void fill_terminal_and_forwarding(quillory_core::service::host::DataHandlers& t, const std::shared_ptr<Shared>& sp) {
  if (!sp->executor) return;  // no runtime: nothing can run the services
  t.on_term = terminal_host::host_handler({.state = sp->state,
                                             .peer = sp->peer,
                                             .sid = sp->sid,
                                             .outbox = sp->outbox,
                                             .executor = sp->executor,
                                             .clock = sp->clock,
                                             .emit = sp->services.emit,
                                             .is_guest = sp->services.is_guest,
                                             .spawn = sp->services.spawn_shell});
  auto slot = std::make_shared<ForwardSlot>();
  t.on_fwd = [sp, slot](wire::DataMsg msg) {
    std::lock_guard lock(slot->mu);
    if (!slot->engine) {
      quillory_core::forward::ForwardHost host{.check = sp->services.forward_check,
                                               .connect = sp->services.forward_connect,
                                               .on_event = forward_events(sp)};
      slot->engine.emplace(std::move(host).start(sp->executor, sp->outbox, *sp->clock));
    }
    slot->engine->on_msg(std::move(msg));
  };
}

// ---- agent claims -----------------------------------------------------------------

// The claims of a session being answered; they end with the session.
struct ClaimTasks {
  std::mutex mu;  // guards tasks; a leaf lock
  std::vector<rt::Task<void>> tasks;
};

asio::awaitable<void> answer_claim(account::Account& a, std::weak_ptr<Shared> weak, std::string token,
                                   bool view_only) {
  auto asking = account::guest_agent::answer_claim(a, std::move(token), view_only);
  std::string refusal = co_await std::move(asking);
  if (auto s = weak.lock()) s->offer(data::AgentClaimed{.error = std::move(refusal)});
}

// A viewer's claim of this guest machine for its account's AI agents: a
// session missing from the table counts as view-only.
void fill_agent_claims(quillory_core::service::host::DataHandlers& t, const std::shared_ptr<Shared>& sp) {
  if (!sp->executor) return;
  auto claims = std::make_shared<ClaimTasks>();
  std::weak_ptr<Shared> weak = sp;
  t.on_agent_claim = [weak, claims](std::string token) {
    auto s = weak.lock();
    if (!s) return;
    bool view_only = true;
    {
      std::lock_guard lock(s->state->connections_mu);
      if (auto it = s->state->connections.find(s->sid); it != s->state->connections.end()) {
        view_only = it->second.view_only;
      }
    }
    std::lock_guard lock(claims->mu);
    std::erase_if(claims->tasks, [](const rt::Task<void>& task) { return task.is_finished(); });
    claims->tasks.push_back(rt::spawn(
        s->executor, answer_claim(account::of(*s->state), weak, std::move(token), view_only), "agent-claim"));
  };
}

}  // namespace

std::optional<std::string> forward_policy(state::AppState& state, std::uint64_t sid, bool guest) {
  {
    std::lock_guard lock(state.connections_mu);
    auto it = state.connections.find(sid);
    if (it == state.connections.end()) return std::string("session");
    const state::ConnInfo& c = it->second;
    if (c.view_only || c.mode == state::ConnMode::Game || c.no_files) return std::string("refused");
  }
  if (guest || !account::user_id(account::of(state))) return std::string("refused");
  return std::nullopt;
}

namespace {

// ---- the services' defaults ------------------------------------------------------

// The trust answers of `host_env`; without one, the session's own cache on
// the real clock.
TrustCheck session_trust(account::Account& a, auth::HostEnv* host_env) {
  if (host_env != nullptr) return [host_env](std::array<std::uint8_t, 32> key) { return host_env->trust_check(key); };
  auto cache = std::make_shared<account::trust::Cache>(rt::system_clock());
  return [&a, cache](std::array<std::uint8_t, 32> key) { return account::trust::check(a, key, *cache); };
}

void fill_defaults(DataServices& d, const SessionWiring& w) {
  if (!d.make_desktop_input) d.make_desktop_input = [] { return uinput::DesktopInput::create(); };
  if (!d.emit) {
    d.emit = [app = w.app](std::string_view name, std::string payload) {
      if (app) (void)events::emit_json(*app, name, std::move(payload));
    };
  }
  if (!d.is_guest) {
    d.is_guest = [env = w.host_env] { return env != nullptr && env->is_guest(); };
  }
  if (!d.notify_chat) {
    d.notify_chat = [env = w.host_env] {
      if (env != nullptr) (void)env->notify_chat();
    };
  }
  if (!d.note_clipboard_text) {
    d.note_clipboard_text = [env = w.host_env](const std::string& text) {
      if (env != nullptr) env->clipboard().note_text(text);
    };
  }
  if (!d.note_press) {
    d.note_press = [env = w.host_env] {
      if (env != nullptr) env->clipboard().drag_watch().note_press();
    };
  }
  if (!d.clipboard.seen && !d.clipboard.expects && !d.clipboard.claim && w.host_env != nullptr) {
    d.clipboard = clipboard_transfers(w.host_env->clipboard().transfers());
  }
  if (!d.spawn_audio_player) d.spawn_audio_player = audio_io::spawn_audio_player;
  if (!d.forward_check) {
    d.forward_check = [state = w.state, sid = w.sid, guest = d.is_guest] { return forward_policy(*state, sid, guest()); };
  }
  if (!d.forward_connect) {
    d.forward_connect = dial_shared(account::of(*w.state), w.peer_key, w.clock ? w.clock : &rt::system_clock(),
                                    session_trust(account::of(*w.state), w.host_env));
  }
  // The privacy screen's requests may wait for a back-end's start: they run
  // on the blocking pool, in the order they came.
  asio::any_io_executor ex = w.runtime ? w.runtime->executor() : asio::any_io_executor();
  if (!d.privacy_set) {
    d.privacy_set = [ex, env = w.host_env](std::uint64_t sid, bool on) {
      if (env == nullptr) return;
      if (ex) env->privacy().set_later(ex, sid, on); else env->privacy().set(sid, on);
    };
  }
  if (d.spool.budgets == nullptr && w.state != nullptr) d.spool.budgets = &w.state->spool_budgets;
  if (!d.audit_privacy) {
    d.audit_privacy = [state = w.state](std::uint64_t sid, bool on) {
      if (state != nullptr && state->audit_watch != nullptr)
        state->audit_watch->host_privacy(sid, on);
    };
  }
  if (!d.privacy_let_go) {
    d.privacy_let_go = [ex, env = w.host_env](std::uint64_t sid) {
      if (env == nullptr) return;
      if (ex) env->privacy().let_go_later(ex, sid); else env->privacy().let_go(sid);
    };
  }
}

std::shared_ptr<Shared> shared_for(const SessionWiring& w, DataServices services) {
  auto s = std::make_shared<Shared>();
  s->state = w.state;
  s->sid = w.sid;
  s->peer = w.peer;
  s->outbox = w.outbox;
  s->restream = w.restream;
  if (w.runtime) s->executor = w.runtime->executor();
  s->clock = w.clock ? w.clock : &rt::system_clock();
  if (w.host_env != nullptr) {
    s->clipboard = &w.host_env->clipboard();
    s->shareboxes = &w.host_env->shareboxes();
  }
  fill_defaults(services, w);
  s->services = std::move(services);
  s->retransmit_slot = w.stream->retransmit_slot;
  s->parity = w.stream->parity;
  s->current_request = w.stream->current_request;
  s->key_frame = w.stream->key_frame;
  s->audio.emplace(make_on_audio(s->services.spawn_audio_player));
  return s;
}

// ---- the slots ---------------------------------------------------------------------

using Table = quillory_core::service::host::DataHandlers;
using Bytes = quillory_core::service::host::Bytes;

// The file browser, the share box and the acknowledgements and resend
// requests of this host's own transfers. FileAck and FileResend reach the
// sender whatever can_files says: the sender checks them against the session
// that feeds the transfer, and a clipboard part sent to a session without the
// files right would otherwise never see its acknowledgements.
std::function<void(wire::DataMsg)> make_on_fs_slot(const std::shared_ptr<Shared>& sp) {
  if (!sp->executor) return [](wire::DataMsg) {};  // no runtime: nothing can serve a request
  auto browse = fs_browse::make_on_fs({.outbox = sp->outbox,
                                       .sends = &sp->state->file_sends,
                                       .peer = sp->peer,
                                       .sid = sp->sid,
                                       .emit = sp->services.emit,
                                       .executor = sp->executor,
                                       .secrets = sp->services.fs_secrets ? *sp->services.fs_secrets
                                                                          : fs_browse::secret_dirs(fs_browse::app_folders()),
                                       .jail = sp->services.fs_jail});
  sharebox::App box{.state = sp->state, .emit = sp->services.emit};
  return [sp, browse, box](wire::DataMsg msg) {
    const bool own_transfer =
        std::holds_alternative<data::FileAck>(msg) || std::holds_alternative<data::FileResend>(msg);
    if (own_transfer) {
      browse(std::move(msg));
      return;
    }
    if (!can_files(*sp->state, sp->sid)) return;
    if (std::holds_alternative<data::BoxList>(msg) || std::holds_alternative<data::BoxGet>(msg)) {
      if (sp->shareboxes != nullptr) sp->shareboxes->on_msg(box, /*host=*/true, sp->sid, msg);
      return;
    }
    browse(std::move(msg));  // FsList, FsGet
  };
}

void fill_messages(Table& t, const std::shared_ptr<Shared>& sp) {
  t.on_clipboard = [sp](std::string text) {
    if (!clipboard_policy(*sp->state, sp->sid)) return;
    sp->services.note_clipboard_text(text);
    sp->emit("clipboard", events::DataPayload{.peer = sp->peer, .text = std::move(text)});
  };
  t.on_chat = [sp](std::string text) {
    state::append_chat(*sp->state, state::ChatLine{.peer = sp->peer, .text = text, .sent = false});
    sp->services.notify_chat();
    sp->emit("host-chat", events::DataPayload{.peer = sp->peer, .text = std::move(text)});
  };
  t.on_file = make_on_file({.state = sp->state,
                             .sid = sp->sid,
                             .peer = sp->peer,
                             .outbox = sp->outbox,
                             .emit = sp->services.emit,
                             .executor = sp->executor,
                             .clock = sp->clock,
                             .clipboard = sp->services.clipboard,
                             .save_dir = sp->services.save_dir,
                             .spool = sp->services.spool});
  t.on_audio = [sp](wire::DataMsg msg) {
    if (can_control(*sp->state, sp->sid))
      (*sp->audio)(msg);
    else
      (*sp->audio)(wire::DataMsg(data::AudioEnd{}));  // what plays stops; the message goes
  };
  t.on_camera = [](std::optional<Bytes>) {};
  t.on_privacy = [sp](bool on) {
    if (on && !can_control(*sp->state, sp->sid)) {
      logger()->info("privacy mode refused: the session is view-only (sid: {})", sp->sid);
      return;
    }
    sp->services.privacy_set(sp->sid, on);
    sp->services.audit_privacy(sp->sid, on);
  };
  t.on_reverse = [sp](std::string id) {
    if (sp->services.is_guest()) {
      logger()->info("reverse request ignored: guest mode");
      return;
    }
    sp->emit("reverse-request", events::ReverseReq{.id = std::move(id), .peer = sp->peer});
  };
  t.on_nack = [sp](std::vector<std::uint16_t> seqs) { on_nack(*sp, std::move(seqs)); };
  t.on_avatar = [sp](Bytes bytes) {
    auto url = sp->services.avatar_data_url(bytes);
    if (!url) return;
    {
      std::lock_guard lock(sp->state->peer_profiles_mu);
      sp->state->peer_profiles[sp->peer].avatar = url;
    }
    sp->emit("peer-avatar", events::AvatarPayload{.peer = sp->peer, .data_url = std::move(url)});
  };
  t.on_peer_name = [sp](std::string name) {
    {
      std::lock_guard lock(sp->state->peer_profiles_mu);
      sp->state->peer_profiles[sp->peer].name = name;
    }
    sp->emit("peer-name", std::pair<std::string, std::string>{sp->peer, std::move(name)});
  };
  t.on_peer_id = [sp](std::string id) {
    {
      std::lock_guard lock(sp->state->peer_ids_mu);
      sp->state->peer_ids.insert_or_assign(sp->peer, id);
    }
    sp->emit("peer-id", std::pair<std::string, std::string>{sp->peer, std::move(id)});
  };
  t.on_fs = make_on_fs_slot(sp);
  t.on_stats = [sp](wire::ClientStats stats) { on_stats(*sp, stats); };
  t.on_screenshot = [](wire::DataMsg) {};
  t.on_restart = host_restart::make_on_restart(host_restart::SessionSide{
      .emit = sp->services.emit,
      .outbox = sp->outbox,
      .peer = sp->peer,
      .sid = sp->sid,
      .may_control = [state = sp->state, sid = sp->sid] { return state != nullptr && can_control(*state, sid); },
      .runner = {.plan = sp->services.restart_plan,
                 .clock = sp->clock,
                 .executor = sp->executor,
                 .busy = sp->state != nullptr ? &sp->state->restart_busy : nullptr}});
}

// The session's clipboard and drag messages, checked against its rights as
// they are at each message. Without a runtime nothing can fetch or serve,
// and without the host's clipboard service there is nothing to reach.
// Drags inject through the session's input, so control is checked there.
std::function<void(wire::DataMsg)> make_clip_slot(const std::shared_ptr<Shared>& sp,
                                                  std::shared_ptr<SessionInput> input) {
  if (!sp->executor || sp->clipboard == nullptr) return [](wire::DataMsg) {};
  auto inject = [input = std::move(input)](const wire::InputEvent& event) { (*input)(&event); };
  return clipboard::host::make_on_clip(
      *sp->clipboard, clipboard::host::app_handle(sp->services.emit, sp->state->private_tmp), sp->peer,
      sp->sid, sp->outbox,
      [state = sp->state, sid = sp->sid] { return clipboard_policy(*state, sid); },
      [state = sp->state, sid = sp->sid] { return can_files(*state, sid); },
      dragdrop::host::make_drag(std::move(inject)),
      {.executor = sp->executor, .clock = sp->clock, .sends = &sp->state->file_sends});
}

}  // namespace

SessionHandlers make_data_handlers(const SessionWiring& wiring, DataServices services) {
  auto shared = shared_for(wiring, std::move(services));
  SessionHandlers out;
  fill_messages(out.table, shared);
  fill_terminal_and_forwarding(out.table, shared);
  fill_agent_claims(out.table, shared);
  if (wiring.host_env != nullptr) {  // without the host's annotations there is nothing to reach
    annot::AppHandle annot_app{.app = wiring.app, .executor = shared->executor, .clock = shared->clock};
    out.table.on_annot =
        wiring.host_env->annotations().make_handler(std::move(annot_app), wiring.sid, wiring.peer, *wiring.state);
  }
  if (wiring.runtime != nullptr) {
    out.table.on_rtc_offer = make_on_rtc_offer({.sid = wiring.sid,
                                                .relay_ip = wiring.relay_ip,
                                                .peer_slot = wiring.stream->webrtc_peer,
                                                .outbox = wiring.outbox,
                                                .browser_frames = wiring.browser_frames,
                                                .executor = wiring.runtime->executor(),
                                                .clock = wiring.clock});
  }
  auto input = std::make_shared<SessionInput>(shared);
  out.input = [input](const wire::InputEvent* event) { (*input)(event); };
  out.table.on_clip = make_clip_slot(shared, input);
  return out;
}

MakeDataHandlers app_data_handlers() {
  return [](const SessionWiring& wiring) {
    DataServices services;
    services.restart_plan = host_restart::plan(host_restart::kOs);
    return make_data_handlers(wiring, std::move(services));
  };
}

}  // namespace quillory::host::handlers
