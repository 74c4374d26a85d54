#include "app/viewer/play/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "app/shared/account/account.h"
#include "app/shared/avatar/avatar.h"
#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/viewer/connect/connect.h"
#include "app/viewer/native_view/mpv_stats.h"
#include "app/viewer/native_view/spawn.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "app/viewer/play/adapt_memory.h"
#include "app/viewer/play/audio_pcm.h"
#include "app/viewer/play/codec_plan.h"
#include "app/viewer/play/controller_forwarding.h"
#include "app/viewer/play/hooks.h"
#if QUILLORY_NATIVE_AUDIO
#include "app/viewer/play/native_audio.h"
#endif
#include "app/shared/process/process.h"
#include "app/shared/state/state.h"
#include "app/viewer/native_view/render_stats.h"
#include "app/viewer/play/renderer_control.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/session_loop.h"
#include "app/viewer/play/session_media.h"
#include "app/viewer/play/startup.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::play {
namespace {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace spawn = quillory::native_view::spawn;
using Session = quillory_core::connection::session::Session;
using Result = std::expected<PlayInfo, std::string>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::start");
  return log;
}

// Capacities of the play's queues.
constexpr std::size_t kInputQueue = 256;
constexpr std::size_t kRumbleQueue = 64;
constexpr std::size_t kSideQueue = 512;
constexpr std::size_t kRestreamQueue = 8;
constexpr std::size_t kWindowQueryQueue = 4;

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool native_path(bool native_video) {
  std::error_code ec;
  return native_video || fs::exists("/dev/mpp_service", ec);
}

std::vector<codec_plan::DecoderEntry> local_decoders(state::AppState& st) {
  std::vector<codec_plan::DecoderEntry> out;
  std::lock_guard lock(st.caps_mu);
  if (!st.caps) return out;
  for (const auto& d : st.caps->decoders) out.push_back({d.codec, d.ok, d.incompatible_with});
  return out;
}

// The player start_player settled on.
struct PlayerOutcome {
  Player player = Player::NoNative;
  std::uint16_t video_port = 0;
  // The video relay's port; video_port equals it while the page plays.
  std::uint16_t relay_port = 0;
  std::optional<fs::path> sdp;
  std::optional<std::uint64_t> wid;
};

// The external player for the SDP file and window of `out`. Not started: no
// native player, and `out` is left as it is.
void start_external_player(const PlayContext& ctx, startup::Startup& guard, PlayerOutcome& out, std::uint16_t port,
                           std::uint64_t play_id) {
  auto socket = spawn::mpv_socket_path(ctx.state->private_tmp, play_id);
  if (!socket) return;
  auto child = spawn::spawn_mpv(*out.sdp, out.wid, *socket);
  if (!child) return;
  guard.mpv = std::move(*child);
  guard.mpv_socket = *socket;
  out.video_port = port;
  out.player = Player::OtherNative;
  // Focus is followed only for a window of its own: an embedded one shares
  // the main window's focus tracking.
  native_view::render::start_mpv_ipc_stats(
      {.state = ctx.state, .executor = ctx.executor, .sink = ctx.ui->status_sink()}, play_id, *socket, !out.wid);
}

// The native player, if any. Everything it starts goes into `guard`.
asio::awaitable<PlayerOutcome> start_player(const PlayContext& ctx, startup::Startup& guard, const StartArgs& args,
                                            const StartOptions& opt, const std::string& codec,
                                            std::uint16_t relay_port, std::uint64_t play_id) {
  PlayerOutcome out{.video_port = relay_port, .relay_port = relay_port};
  auto port = spawn::free_udp_port();
  if (!port) co_return out;
  auto sdp = spawn::write_sdp(ctx.state->private_tmp, *port, codec);
  if (!sdp) co_return out;
  {
    std::lock_guard lock(guard.sdp_files->mu);
    guard.sdp_files->value.push_back(*sdp);
  }
  out.sdp = *sdp;
  if (opt.env("QUILLORY_SINGLE_SURFACE")) {
    guard.surface_requested = true;
    std::string sdp_text = sdp->string();
    auto installed = co_await ctx.ui->install_single_surface(play_id, std::move(sdp_text));
    if (installed) {
      guard.surface_installed = true;
      out.video_port = *port;
      out.player = Player::OtherNative;
      co_return out;
    }
  }
  guard.resident = take_resident(*ctx.state);
  if (guard.resident) {
    if (guard.resident->readers) guard.readers = guard.resident->readers;
    guard.cell = guard.resident->reader_id ? guard.resident->reader_id
                                           : std::make_shared<std::atomic<std::uint64_t>>(play_id);
    guard.cell->store(play_id);
    guard.resident->reader_id = guard.cell;
  } else {
    guard.cell = std::make_shared<std::atomic<std::uint64_t>>(play_id);
  }
  auto main_wid = co_await ctx.ui->window_xid();
  std::optional<std::uint64_t> container;
  if (guard.resident) {
    ctx.ui->rename_native_container(guard.resident->container_id, play_id);
    guard.resident->container_id = play_id;
    container = co_await ctx.ui->container_xid(play_id);
  } else if (main_wid) {
    container = co_await ctx.ui->create_native_container(play_id);
  }
  out.wid = container ? container : main_wid;
  const std::string program = process::bundled_bin(opt.resource_dir, "quillory-render");
  const bool pace = renderer_control::pace_from_env(opt.env(renderer_control::kPaceEnv));

  if (guard.resident) {
    auto entry = std::move(*guard.resident);
    guard.resident.reset();
    auto exited = entry.child.try_wait();
    if (exited && *exited) {
      logger()->warn("parked quillory-render already exited \u2014 dropping dead resident, spawning fresh pid={} status={}",
                     entry.child.pid(), (*exited)->to_string());
      (void)entry.child.wait();
    } else {
      if (!exited) {
        logger()->warn("renderer liveness unavailable \u2014 retaining the resident owner pid={} err={}",
                       entry.child.pid(), exited.error());
      }
      renderer_control::reopen(*entry.stdin_holder, entry.game, args.game_mode, *sdp);
      logger()->info("reusing resident quillory-render for reconnect pid={} resident_game_mode={} new_game_mode={}",
                     entry.child.pid(), entry.game, args.game_mode);
      {
        std::optional<proc::Fd> pipe;
        {
          std::lock_guard lock(entry.stdin_holder->mu);
          pipe = std::move(entry.stdin_holder->value);
          entry.stdin_holder->value.reset();
        }
        std::lock_guard lock(guard.stdin_holder->mu);
        guard.stdin_holder->value = std::move(pipe);
      }
      guard.renderer = std::move(entry.child);
      out.video_port = *port;
      out.player = Player::OwnRenderer;
      co_return out;
    }
  }
  std::optional<spawn::Child> child;
  if (!opt.env("QUILLORY_USE_MPV")) child = spawn::spawn_render(program, *sdp, out.wid, args.game_mode, pace, *guard.readers);
  if (!child) {
    if (opt.env("QUILLORY_USE_MPV"))
      logger()->info("play: QUILLORY_USE_MPV set — playing with mpv play_id={}", play_id);
    else if (program.find('/') == std::string::npos)
      logger()->info("play: quillory-render not found beside the app, in its build tree or on PATH — playing with "
                     "mpv play_id={}",
                     play_id);
    else
      logger()->info("play: quillory-render did not start — playing with mpv program={} play_id={}", program,
                     play_id);
    start_external_player(ctx, guard, out, *port, play_id);
    co_return out;
  }
  native_view::render_stats::start_render_reader(*guard.readers, ctx.ui->status_sink(), play_id, child->take_stdout(),
                                                guard.cell);
  {
    std::lock_guard lock(guard.stdin_holder->mu);
    guard.stdin_holder->value = std::move(child->stdin_pipe());
  }
  guard.renderer = std::move(*child);
  out.video_port = *port;
  out.player = Player::OwnRenderer;
  co_return out;
}

// The password to offer the host and where it came from.
struct Credentials {
  std::string password;                // the one given, else the saved one, else none
  std::optional<std::string> saved;    // the saved one, looked up only when none was given
  std::optional<std::string> link_id;  // a session link's id, kept only with a given password
};

// Refuses a guest; else the password to offer: the one given, else the one
// saved for the target (in the given file, else the app's own).
std::expected<Credentials, std::string> take_password(state::AppState& st, const StartArgs& args,
                                                     const StartOptions& opt) {
  if (auto refusal = account::refuse_guest(account::of(st))) return std::unexpected(*refusal);
  Credentials out;
  if (args.link_id && !args.link_id->empty() && args.password) out.link_id = args.link_id;
  if (!args.password) {
    out.saved = opt.passwords ? peer_passwords::get(st.peer_passwords_mu, *opt.passwords, args.target)
                              : peer_passwords::get(st, args.target);
  }
  out.password = args.password ? *args.password : out.saved.value_or("");
  return out;
}

// What the connect and the plan read of the app's state, each under its own lock.
struct Settings {
  std::shared_ptr<quillory_core::connection::node::Node> node;
  std::optional<std::string> forced;  // a forced codec (QUILLORY_FORCE_CODEC, when UTF-8)
  std::string requested;              // the codec asked for
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;
  std::string relay_addr;
  quillory_core::config::NetworkMode mode{};
  bool native_video = false;
};

// The settings; without a node (offline) the "go online" text.
std::expected<Settings, std::string> read_settings(state::AppState& st, const StartArgs& args,
                                                   const StartOptions& opt) {
  Settings out;
  {
    std::lock_guard lock(st.node_mu);
    out.node = st.node;
  }
  if (!out.node) return std::unexpected(std::string(i18n::t("err.online")));
  out.forced = opt.env("QUILLORY_FORCE_CODEC");
  if (out.forced && !quillory_base::text::is_valid_utf8(*out.forced)) out.forced.reset();
  out.requested = out.forced ? *out.forced : args.codec;
  {
    std::lock_guard lock(st.discovery_mu);
    out.discovery = st.discovery;
  }
  {
    std::lock_guard lock(st.config_mu);
    out.relay_addr = st.config.relay;
    out.mode = st.config.network_mode;
    out.native_video = st.config.native_video;
  }
  return out;
}

// A session to the host, not yet authenticated.
struct Connection {
  std::unique_ptr<Session> session;
  std::string label;
  bool host_key_checked = false;
  bool relayed = false;
  std::string transport;  // "relay" or "direct"
};

// Connects to the target (pins in the given store, else the app's own),
// lets the node go and tells every window "conn-phase".
asio::awaitable<std::expected<Connection, std::string>> connect_to_host(const PlayContext& ctx, const StartArgs& args,
                                                                        const StartOptions& opt, Settings& settings) {
  // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
  connect::ConnectResult connected = std::unexpected(std::string());
  if (opt.known_peers) {
    connected = co_await connect::connect_target(account::of(*ctx.state), ctx.state->known_peers_mu,
                                                 *opt.known_peers, settings.node, settings.relay_addr,
                                                 args.target, settings.discovery, settings.mode);
  } else {
    connected = co_await connect::connect_target(*ctx.state, settings.node, settings.relay_addr, args.target,
                                                 settings.discovery, settings.mode);
  }
  settings.node.reset();
  if (!connected) co_return std::unexpected(connected.error());
  auto session = std::make_unique<Session>(std::move(connected->session));
  const bool relayed = session->via_relay();
  Connection out{.session = std::move(session),
                 .label = connected->label,
                 .host_key_checked = connected->host_key_checked,
                 .relayed = relayed,
                 .transport = relayed ? "relay" : "direct"};
  ctx.ui->emit("conn-phase", json::write(events::ConnPhase{args.target, out.transport}));
  co_return std::move(out);
}

// Authenticates within the limit; a password the user typed anew replaces
// the saved one. The text of a time-out, a failure or a denial.
asio::awaitable<std::expected<void, std::string>> authenticate(state::AppState& st, service::Transport& t,
                                                               const Connection& c, const StartArgs& args,
                                                               const StartOptions& opt,
                                                               const Credentials& credentials) {
  auth::HostSession host{.protocol = c.session->protocol_version(), .host_key_checked = c.host_key_checked};
  // Arguments as named values: g++ 12 mishandles braced temporaries inside a co_await.
  auth::InitialPassword initial{credentials.password, credentials.saved.has_value()};
  auto authenticating =
      auth::client_authenticate(t, host, c.label, std::move(initial), credentials.link_id, opt.prompter);
  auto authed = co_await rt::timeout(*opt.clock, opt.auth_limit, std::move(authenticating));
  if (!authed) co_return std::unexpected(std::string("connect-timed-out"));
  if (auto* f = std::get_if<auth::Failed>(&*authed)) co_return std::unexpected(f->error);
  if (std::holds_alternative<auth::Denied>(*authed)) co_return std::unexpected(std::string(i18n::t("err.denied")));
  const auto& saved = credentials.saved;
  if (auto* ok = std::get_if<auth::Accepted>(&*authed); ok && ok->typed && saved && *saved != *ok->typed) {
    if (opt.passwords) {
      peer_passwords::replace(account::of(st), st.peer_passwords_mu, *opt.passwords, args.target, *ok->typed);
    } else {
      peer_passwords::replace(st, args.target, *ok->typed);
    }
  }
  co_return std::expected<void, std::string>();
}

// What the host offers.
struct Offer {
  wire::StreamCaps caps;  // empty when the host did not answer in time
  bool answered = false;  // any of its lists holds something
  bool nack = false;      // the host resends what the viewer reports lost
};

// Asks the host what it offers, within the capability limit; refuses a host
// that answers without media inside the session.
asio::awaitable<std::expected<Offer, std::string>> ask_offer(service::Transport& t, const StartOptions& opt) {
  Offer out;
  auto querying = service::client::query_stream_caps(t);
  auto got_caps = co_await rt::timeout(*opt.clock, opt.caps_limit, std::move(querying));
  if (got_caps && *got_caps) out.caps = std::move(**got_caps);
  const wire::StreamCaps& caps = out.caps;
  logger()->info("host caps received codecs={} encoders={} features={}", json::write(caps.codecs),
                 json::write(caps.encoders), json::write(caps.features));
  out.answered = !caps.codecs.empty() || !caps.encoders.empty() || !caps.features.empty() || !caps.displays.empty();
  // Hosts here serve media only inside the session, and the relays and the
  // renderer listen on loopback: a host that says it does not would give a
  // black play.
  if (out.answered && !has(caps.features, "mos")) co_return std::unexpected(std::string(kNoMediaInSession));
  out.nack = has(caps.features, "nack");
  co_return std::move(out);
}

// The codec and the path the stream takes.
struct Plan {
  codec_plan::CodecPlan codec;
  bool native = false;  // a native player may show the video
  PeerClass peer;       // a direct peer's address class; none through the relay
};

Plan plan_stream(state::AppState& st, const Settings& settings, const Offer& offer, const Connection& c) {
  Plan out;
  const auto decoders = local_decoders(st);
  out.native = native_path(settings.native_video);
  out.codec = codec_plan::negotiate(settings.requested, settings.forced.has_value(),
                                    out.native ? codec_plan::ClientDecoderSource::LocalDecoders
                                               : codec_plan::ClientDecoderSource::H264Only,
                                    decoders, offer.caps);
  logger()->info("stream codec resolved codec={} allowed={}", out.codec.codec, json::write(out.codec.negotiated));
  if (!c.relayed) {
    if (auto addr = c.session->peer_addr()) out.peer = classify(addr->address());
  }
  return out;
}

// The play's two relays (video and audio) behind one token, in their set,
// and the forwarding socket of the play's loop, the one sender they hear.
struct Relays {
  std::unique_ptr<viewer::Viewer> set;
  std::string token;
  viewer::Relay video;
  viewer::Relay audio;
  quillory_base::proc::Fd forward;
};

// The port a socket bound on 127.0.0.1 has; none (errno set) when it cannot be told.
std::optional<std::uint16_t> bound_port(const quillory_base::proc::Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return ntohs(a.sin_port);
}

std::expected<Relays, std::string> open_relays(const PlayContext& ctx, const StartOptions& opt) {
  const std::string failed = std::string(i18n::t("err.videoRecv")) + ": ";
  // Bound first, so that the relays know their sender instead of guessing it.
  auto forward = hold::bind_forward_socket();
  const auto sender = forward ? bound_port(*forward) : std::nullopt;
  if (!sender) return std::unexpected(failed + quillory_base::sys::errno_text(errno));
  auto set = std::make_unique<viewer::Viewer>(ctx.executor);
  std::string token = viewer::new_token();
  auto video = opt.relay(set->tasks, token, *sender, {});
  if (!video) return std::unexpected(failed + video.error());
  // The pages get the sound decoded; the native player takes the Opus packets.
  auto audio = opt.relay(set->tasks, token, *sender, audio_pcm::page_filter());
  if (!audio) return std::unexpected(failed + audio.error());
  set->video = video->sender;
  set->audio = audio->sender;
  return Relays{
      .set = std::move(set), .token = std::move(token), .video = *video, .audio = *audio, .forward = std::move(*forward)};
}

// Sends the first StartStream, built for the player chosen; after a failed
// send the guard's clean-up has run to its end before the error is given.
asio::awaitable<std::expected<FirstRequest, std::string>> request_first_stream(
    const PlayContext& ctx, service::Transport& t, startup::Startup& guard, const StartArgs& args,
    const StartOptions& opt, const Offer& offer, const Plan& plan, const Connection& c, const PlayerOutcome& player,
    std::uint16_t audio_port) {
  state::AppState& st = *ctx.state;
  wire::StreamCaps request_caps = offer.caps;
  if (!offer.answered) request_caps.features.push_back("mos");
  bool stored_hdr = false;
  {
    std::lock_guard lock(st.stream_cfg_mu);
    stored_hdr = st.stream_cfg.hdr;
  }
  const std::uint32_t fps = co_await ctx.ui->auto_fps();
  auto first = first_request(
      FirstRequestInput{.player = player.player,
                        .caps = request_caps,
                        .relayed = c.relayed,
                        .relay_cap_kbps = c.session->rate_cap_kbps(),
                        .private_peer = plan.peer.private_net,
                        .game = args.game_mode,
                        .quality = args.quality,
                        .codec = plan.codec.codec,
                        .negotiated = plan.codec.negotiated,
                        .encoder = args.encoder,
                        .display_idx = args.display_idx,
                        .window_hwnd = args.window_hwnd,
                        .video_port = player.video_port,
                        .audio_port = audio_port,
                        .stored_hdr = stored_hdr,
                        .remembered = opt.adapt_memory ? adapt_memory::hint(*opt.adapt_memory, args.target, *opt.clock)
                                                       : adapt_memory::hint(args.target),
                        .auto_fps = fps},
      opt.env);
  service::SendResult sent;
  if (opt.send_request) {
    sent = co_await opt.send_request(t, first.req);
  } else {
    sent = co_await service::client::request_stream(t, first.req);
  }
  if (!sent) {
    if (auto cleanup = guard.begin_cleanup()) (void)co_await cleanup->join();
    co_return std::unexpected(quillory_core::connection::to_string(sent.error()));
  }
  co_return std::move(first);
}

// The play's sound through a native player when the video may play natively
// and an audio relay listens; none otherwise (the page plays the audio relay).
std::shared_ptr<void> start_native_sound([[maybe_unused]] private_tmp::PrivateTmp& tmp,
                                         [[maybe_unused]] const StartOptions& opt,
                                         [[maybe_unused]] startup::Startup& guard, [[maybe_unused]] bool native,
                                         [[maybe_unused]] std::uint16_t audio_port) {
  std::shared_ptr<void> native_sound;
#if QUILLORY_NATIVE_AUDIO
  if (native && audio_port != 0) {
    try {
      const std::string ffmpeg = process::bundled_bin(opt.resource_dir, "ffmpeg");
      if (auto started = native_audio::start(tmp, *guard.relays, *guard.sdp_files, ffmpeg, *guard.readers))
        native_sound = *started;
    } catch (const std::system_error&) {
      // No program path: the play goes on without native audio.
    }
  }
#endif
  return native_sound;
}

// One of the play's channels: the sender goes into its record, the receiver
// to its loop.
template <class T>
struct Queue {
  rt::Sender<T> tx;
  rt::Receiver<T> rx;
};

template <class T>
Queue<T> queue(std::size_t capacity) {
  auto [tx, rx] = rt::Channel<T>::bounded(capacity);
  return Queue<T>{std::move(tx), std::move(rx)};
}

struct Channels {
  Queue<wire::InputEvent> input = queue<wire::InputEvent>(kInputQueue);
  Queue<Rumble> rumble = queue<Rumble>(kRumbleQueue);
  Queue<wire::DataMsg> data = queue<wire::DataMsg>(kSideQueue);
  Queue<state::Restream> restream = queue<state::Restream>(kRestreamQueue);
  Queue<state::WindowListReply> window = queue<state::WindowListReply>(kWindowQueryQueue);
};

// Forwards the game pads when the play asks for it and the context has a
// forwarding; without it the host's rumble is dropped.
void forward_controllers(const PlayContext& ctx, const StartArgs& args, std::uint64_t play_id,
                         const std::shared_ptr<std::atomic<bool>>& running, Channels& channels) {
  if (args.gamepad && ctx.forwarding != nullptr) {
    ctx.forwarding->spawn({.state = ctx.state,
                           .play_id = play_id,
                           .running = running,
                           .input_tx = channels.input.tx,
                           .rumble_rx = std::move(channels.rumble.rx),
                           .leave = [ui = ctx.ui] { ui->emit("kbd-leave", "null"); },
                           .locks = ctx.locks});
  } else {
    channels.rumble.rx = {};
  }
}

// Tells the host who watches: this device's name and, while online, its id.
void introduce_viewer(state::AppState& st, rt::Sender<wire::DataMsg>& data_tx) {
  std::string name;
  {
    std::lock_guard lock(st.config_mu);
    name = std::string(quillory_base::text::trim(st.config.device_name));
  }
  if (quillory_core::config::is_generic_device_name(name)) name = quillory_core::discovery::os_display_name();
  (void)data_tx.try_send(wire::DataMsg(wire::data::PeerName{name}));
  std::shared_ptr<quillory_core::connection::node::Node> n;
  {
    std::lock_guard lock(st.node_mu);
    n = st.node;
  }
  if (n) {
    if (auto id = n->self_id()) (void)data_tx.try_send(wire::DataMsg(wire::data::PeerId{id->grouped()}));
  }
}

// Offers this side's avatar to the host once, without waiting (a full queue
// drops it). The setting is copied now and the picture computed on the
// blocking pool; the task is one of the play's and ends with it, and holds
// the data channel only weakly so it never keeps a finished play's queue open.
void offer_avatar(viewer::Viewer& play, state::AppState& st, const StartOptions& opt,
                  const rt::Sender<wire::DataMsg>& data_tx) {
  std::string mode;
  {
    std::lock_guard lock(st.config_mu);
    mode = st.config.avatar_mode;
  }
  auto offer = [](avatar::Sources sources, std::string mode,
                  rt::WeakSender<wire::DataMsg> weak) -> asio::awaitable<void> {
    auto job = [sources = std::move(sources), mode = std::move(mode)] {
      return avatar::avatar_png(sources, mode);
    };
    auto bytes = co_await rt::spawn_blocking(std::move(job));
    if (!bytes) co_return;
    if (auto tx = weak.upgrade()) {
      (void)tx->try_send(wire::DataMsg(wire::data::Avatar{.data = std::move(*bytes)}));
    }
  };
  play.tasks.spawn(offer(avatar::Sources::of_process(st.private_tmp, opt.resource_dir), std::move(mode),
                         data_tx.downgrade()),
                   "play-avatar");
}

// What the play's record keeps of the start.
struct RecordParts {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<void> native_sound;
  std::shared_ptr<state::Locked<std::string>> codec_holder;
  std::shared_ptr<state::Locked<state::RenderSeed>> seed;
  std::optional<quillory_core::terminal::client::ClientHandle> terminal;
};

// Inserts the play's record, which takes over what the guard held; the guard
// lets go.
void record_play(state::AppState& st, startup::Startup& guard, std::uint64_t play_id, const StartArgs& args,
                 const StartOptions& opt, const Offer& offer, const PlayerOutcome& player, const Session& session,
                 const Channels& channels, const RecordParts& parts) {
  state::PlaySession record{.input_tx = channels.input.tx, .data_tx = channels.data.tx, .sender = session.sender(),
                            .alive = parts.running, .restream_tx = channels.restream.tx,
                            .window_query_tx = channels.window.tx};
  record.relays = std::shared_ptr<viewer::Viewer>(std::move(guard.relays));
  record.native_audio = parts.native_sound;
  record.mpv_socket = guard.mpv_socket;
  if (guard.mpv) record.mpv_child = process::OwnedChild(std::move(*guard.mpv));
  if (guard.renderer) record.render_child = process::OwnedChild(std::move(*guard.renderer));
  if (guard.audio) record.audio_child = process::OwnedChild(std::move(*guard.audio));
  guard.mpv.reset();
  guard.renderer.reset();
  guard.audio.reset();
  record.first_sdp = player.sdp ? std::optional(player.sdp->string()) : std::nullopt;
  record.sdp_path = player.sdp;
  record.sdp_files = guard.sdp_files;
  record.readers = guard.readers;
  record.render_stdin = guard.stdin_holder;
  record.render_codec = parts.codec_holder;
  record.render_seed = parts.seed;
  record.reader_id = guard.cell;
  record.render_wid = player.wid;
  if (player.player == Player::OwnRenderer) record.render_program = process::bundled_bin(opt.resource_dir, "quillory-render");
  record.host_camera = has(offer.caps.features, "camera");
  record.host_terminal = has(offer.caps.features, "terminal");
  record.terminal = parts.terminal;
  record.video_port = player.video_port;
  record.relay_port = player.relay_port;
  record.game_mode = args.game_mode;
  {
    std::lock_guard lock(st.plays_mu);
    st.plays.insert_or_assign(play_id, std::move(record));
  }
  guard.disarm();
}

}  // namespace

PeerClass classify(const asio::ip::address& a) {
  PeerClass c;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    c.loopback = b[0] == 127;
    c.private_net = c.loopback || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                    (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  } else {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return classify(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    c.loopback = v6.is_loopback();
    c.private_net = c.loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }
  return c;
}

asio::awaitable<Result> start_remote_play(PlayContext ctx, StartArgs args, StartOptions opt) {
  state::AppState& st = *ctx.state;
  // Refuse a guest, or take the password to offer.
  auto credentials = take_password(st, args, opt);
  if (!credentials) co_return std::unexpected(credentials.error());
  auto settings = read_settings(st, args, opt);
  if (!settings) co_return std::unexpected(settings.error());

  // Connect and authenticate.
  auto connection = co_await connect_to_host(ctx, args, opt, *settings);
  if (!connection) co_return std::unexpected(connection.error());
  service::NodeTransport t(*connection->session);
  auto authenticated = co_await authenticate(st, t, *connection, args, opt, *credentials);
  if (!authenticated) co_return std::unexpected(authenticated.error());

  // The host's offer, and the plan made from it.
  auto offer = co_await ask_offer(t, opt);
  if (!offer) co_return std::unexpected(offer.error());
  const Plan plan = plan_stream(st, *settings, *offer, *connection);

  // The relays, the play's id and the guard of what the start sets up.
  auto relays = open_relays(ctx, opt);
  if (!relays) co_return std::unexpected(relays.error());
  const std::uint64_t play_id = state::take_id(st.next_play_id);
  startup::Startup guard(ctx, play_id, args.game_mode, std::move(relays->set));
  auto codec_holder = state::make_locked<std::string>();
  auto seed = state::make_locked<state::RenderSeed>();

  // Choose a player: a native one when this machine may decode natively,
  // else the page behind the relays.
  PlayerOutcome player{.video_port = relays->video.udp_port, .relay_port = relays->video.udp_port};
  if (plan.native) {
    player = co_await start_player(ctx, guard, args, opt, plan.codec.codec, relays->video.udp_port, play_id);
  }
  const bool is_native = guard.surface_installed || guard.renderer.has_value() || guard.mpv.has_value();
  // Named now: recording the play takes the children out of the guard.
  std::string player_name = guard.surface_installed ? "surface"
                            : guard.renderer        ? "quillory-render"
                            : guard.mpv             ? "mpv"
                                                    : "";
  if (guard.renderer || guard.mpv) {
    std::lock_guard lock(codec_holder->mu);
    codec_holder->value = plan.codec.codec;
  }

  // Request the stream.
  auto first =
      co_await request_first_stream(ctx, t, guard, args, opt, *offer, plan, *connection, player, relays->audio.udp_port);
  if (!first) co_return std::unexpected(first.error());

  // The play's sound, channels, game pads, introduction and hooks.
  std::shared_ptr<void> native_sound =
      start_native_sound(st.private_tmp, opt, guard, plan.native, relays->audio.udp_port);
  auto running = std::make_shared<std::atomic<bool>>(true);
  Channels channels;
  forward_controllers(ctx, args, play_id, running, channels);
  introduce_viewer(st, channels.data.tx);
  if (guard.relays) offer_avatar(*guard.relays, st, opt, channels.data.tx);
  hooks::clipboard_on_play_start(ctx, play_id, offer->caps.features, args.game_mode, channels.data.tx,
                                 connection->session->sender());
  hooks::audit_play_started(ctx, play_id, args.target, args.game_mode);
  auto terminal = hooks::start_terminal_client(ctx, play_id, channels.data.tx);

  // Record the play; the guard lets go.
  record_play(st, guard, play_id, args, opt, *offer, player, *connection->session, channels,
              {.running = running, .native_sound = native_sound, .codec_holder = codec_holder, .seed = seed,
               .terminal = std::move(terminal)});

  // Hand the session to the play's loop.
  spawn_session_loop(ctx, LoopStart{.session = std::move(connection->session),
                                    .play_id = play_id,
                                    .running = running,
                                    .input_rx = std::move(channels.input.rx),
                                    .data_rx = std::move(channels.data.rx),
                                    .restream_rx = std::move(channels.restream.rx),
                                    .window_rx = std::move(channels.window.rx),
                                    .rumble_tx = std::move(channels.rumble.tx),
                                    .stdin_holder = guard.stdin_holder,
                                    .controller = std::make_unique<quillory_core::adapt::controller::Controller>(
                                        std::move(first->controller)),
                                    .target = args.target,
                                    .first = first->req,
                                    .relay_cap = first->relay_cap,
                                    .nack = offer->nack,
                                    .save_dir = opt.save_dir,
                                    .forward = std::move(relays->forward)});

  // Answer the UI.
  co_return PlayInfo{.id = play_id,
                     .transport = connection->transport,
                     .ws_port = relays->video.ws_port,
                     .audio_ws_port = native_sound ? std::uint16_t{0} : relays->audio.ws_port,
                     .ws_token = relays->token,
                     .local = plan.peer.loopback,
                     .native = is_native,
                     .embedded = guard.surface_installed,
                     .mac_layer = false,
                     .host_codecs = plan.codec.negotiated,
                     .host_encoders = offer->caps.encoders,
                     .host_displays = offer->caps.displays,
                     .host_features = offer->caps.features,
                     .client_codecs = plan.codec.client_codecs,
                     .player = std::move(player_name)};
}

}  // namespace quillory::play
