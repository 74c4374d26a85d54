#include "app/play/start.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "app/account/account.h"
#include "app/connect/connect.h"
#include "app/i18n/i18n.h"
#include "app/native_view/mpv_stats.h"
#include "app/native_view/spawn.h"
#include "app/peer_passwords/peer_passwords.h"
#include "app/play/adapt_memory.h"
#include "app/play/codec_plan.h"
#include "app/play/controller_forwarding.h"
#include "app/play/hooks.h"
#if QUILLORY_NATIVE_AUDIO
#include "app/play/native_audio.h"
#endif
#include "app/play/render_stats.h"
#include "app/play/renderer_control.h"
#include "app/play/resident.h"
#include "app/play/session_loop.h"
#include "app/play/startup.h"
#include "app/process/process.h"
#include "app/session_cmds/respawn.h"
#include "app/state/state.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/text/text.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::play {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = quillory_base::proc;
namespace rt = quillory_base::rt;
namespace json = quillory_base::json;
namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace spawn = quillory::native_view::spawn;
using Session = quillory_core::connection::session::Session;
using Result = std::expected<PlayInfo, std::string>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::start");
  return log;
}

struct ConnPhase {
  std::string target;
  std::string transport;
};
constexpr auto json_shape(json::Tag<ConnPhase>) {
  return json::record("ConnPhase", json::req("target", &ConnPhase::target),
                      json::req("transport", &ConnPhase::transport));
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

// What step 17 settled on.
struct PlayerOutcome {
  Player player = Player::NoNative;
  std::uint16_t video_port = 0;
  std::optional<fs::path> sdp;
  std::optional<std::uint64_t> wid;
};

// The external player for the SDP file and window of `out`. Not started: no
// native player, and `out` is left as it is.
void start_external_player(const PlayContext& ctx, startup::Startup& guard, PlayerOutcome& out, std::uint16_t port,
                           std::uint64_t play_id) {
  auto socket = spawn::mpv_socket_path(play_id);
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

// Step 17: the native player, if any. Everything it starts goes into `guard`.
asio::awaitable<PlayerOutcome> start_player(const PlayContext& ctx, startup::Startup& guard, const StartArgs& args,
                                            const StartOptions& opt, const std::string& codec,
                                            std::uint16_t relay_port, std::uint64_t play_id) {
  PlayerOutcome out{.video_port = relay_port};
  auto port = spawn::free_udp_port();
  if (!port) co_return out;
  auto sdp = spawn::write_sdp(*port, codec);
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
  const bool pace = session_cmds::pace_from_env(opt.env(session_cmds::kPaceEnv));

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
    start_external_player(ctx, guard, out, *port, play_id);
    co_return out;
  }
  render_stats::start_render_reader(*guard.readers, ctx.ui->status_sink(), play_id, child->take_stdout(), guard.cell);
  {
    std::lock_guard lock(guard.stdin_holder->mu);
    guard.stdin_holder->value = std::move(child->stdin_pipe());
  }
  guard.renderer = std::move(*child);
  out.video_port = *port;
  out.player = Player::OwnRenderer;
  co_return out;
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
  // 1, 2: the account, the password and the link.
  if (auto refusal = account::refuse_guest()) co_return std::unexpected(*refusal);
  std::optional<std::string> link_id;
  if (args.link_id && !args.link_id->empty() && args.password) link_id = args.link_id;
  std::optional<std::string> saved;
  if (!args.password) {
    saved = opt.passwords ? peer_passwords::get(*opt.passwords, args.target) : peer_passwords::get(args.target);
  }
  const std::string password = args.password ? *args.password : saved.value_or("");
  // 3, 4, 5.
  std::shared_ptr<quillory_core::connection::node::Node> node;
  {
    std::lock_guard lock(st.node_mu);
    node = st.node;
  }
  if (!node) co_return std::unexpected(std::string(i18n::t("err.online")));
  auto forced = opt.env("QUILLORY_FORCE_CODEC");
  if (forced && !quillory_base::text::is_valid_utf8(*forced)) forced.reset();
  const std::string requested = forced ? *forced : args.codec;
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;
  {
    std::lock_guard lock(st.discovery_mu);
    discovery = st.discovery;
  }
  std::string relay_addr;
  quillory_core::config::NetworkMode mode;
  bool native_video = false;
  {
    std::lock_guard lock(st.config_mu);
    relay_addr = st.config.relay;
    mode = st.config.network_mode;
    native_video = st.config.native_video;
  }
  // 6, 7: connect.
  // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
  connect::ConnectResult connected = std::unexpected(std::string());
  if (opt.known_peers) {
    connected = co_await connect::connect_target(*opt.known_peers, node, relay_addr, args.target, discovery, mode);
  } else {
    connected = co_await connect::connect_target(node, relay_addr, args.target, discovery, mode);
  }
  node.reset();
  if (!connected) co_return std::unexpected(connected.error());
  auto session = std::make_unique<Session>(std::move(connected->session));
  const bool relayed = session->via_relay();
  const std::string transport = relayed ? "relay" : "direct";
  ctx.ui->emit("conn-phase", json::write(ConnPhase{args.target, transport}));
  service::NodeTransport t(*session);

  // 8: authenticate within the limit.
  auth::HostSession host{.protocol = session->protocol_version(), .host_key_checked = connected->host_key_checked};
  // Arguments as named values: g++ 12 mishandles braced temporaries inside a co_await.
  auth::InitialPassword initial{password, saved.has_value()};
  auto authenticating = auth::client_authenticate(t, host, connected->label, std::move(initial), link_id, opt.prompter);
  auto authed = co_await rt::timeout(*opt.clock, opt.auth_limit, std::move(authenticating));
  if (!authed) co_return std::unexpected(std::string("connect-timed-out"));
  if (auto* f = std::get_if<auth::Failed>(&*authed)) co_return std::unexpected(f->error);
  if (std::holds_alternative<auth::Denied>(*authed)) co_return std::unexpected(std::string(i18n::t("err.denied")));
  if (auto* ok = std::get_if<auth::Accepted>(&*authed); ok && ok->typed && saved && *saved != *ok->typed) {
    if (opt.passwords) {
      peer_passwords::replace(*opt.passwords, args.target, *ok->typed);
    } else {
      peer_passwords::replace(args.target, *ok->typed);
    }
  }

  // 9, 10: the host's offer.
  wire::StreamCaps caps;
  auto querying = service::client::query_stream_caps(t);
  auto got_caps = co_await rt::timeout(*opt.clock, opt.caps_limit, std::move(querying));
  if (got_caps && *got_caps) caps = std::move(**got_caps);
  logger()->info("host caps received codecs={} encoders={} features={}", json::write(caps.codecs),
                 json::write(caps.encoders), json::write(caps.features));
  const bool answered = !caps.codecs.empty() || !caps.encoders.empty() || !caps.features.empty() ||
                        !caps.displays.empty();
  // Hosts here serve media only inside the session, and the relays and the
  // renderer listen on loopback: a host that says it does not would give a
  // black play.
  if (answered && !has(caps.features, "mos")) co_return std::unexpected(std::string(kNoMediaInSession));
  const bool nack = has(caps.features, "nack");

  // 11 to 14: the plan.
  const auto decoders = local_decoders(st);
  const bool native = native_path(native_video);
  auto plan = codec_plan::negotiate(requested, forced.has_value(),
                                    native ? codec_plan::ClientDecoderSource::LocalDecoders
                                           : codec_plan::ClientDecoderSource::H264Only,
                                    decoders, caps);
  logger()->info("stream codec resolved codec={} allowed={}", plan.codec, json::write(plan.negotiated));
  PeerClass peer;
  if (!relayed) {
    if (auto addr = session->peer_addr()) peer = classify(addr->address());
  }

  // 15, 16: relays, play id, guard.
  auto relays = std::make_unique<viewer::Viewer>(ctx.executor);
  const std::string token = viewer::new_token();
  auto video = opt.relay(relays->tasks, token);
  if (!video) co_return std::unexpected(std::string(i18n::t("err.videoRecv")) + ": " + video.error());
  auto audio = opt.relay(relays->tasks, token);
  if (!audio) co_return std::unexpected(std::string(i18n::t("err.videoRecv")) + ": " + audio.error());
  relays->video = video->sender;
  relays->audio = audio->sender;
  const std::uint64_t play_id = state::take_id(st.next_play_id);
  startup::Startup guard(ctx, play_id, args.game_mode, std::move(relays));
  auto codec_holder = state::make_locked<std::string>();
  auto seed = state::make_locked<state::RenderSeed>();

  // 17, 18: the player.
  PlayerOutcome player{.video_port = video->udp_port};
  if (native) player = co_await start_player(ctx, guard, args, opt, plan.codec, video->udp_port, play_id);
  const bool is_native = guard.surface_installed || guard.renderer.has_value() || guard.mpv.has_value();
  if (guard.renderer || guard.mpv) {
    std::lock_guard lock(codec_holder->mu);
    codec_holder->value = plan.codec;
  }

  // 19, 20: the request.
  wire::StreamCaps request_caps = caps;
  if (!answered) request_caps.features.push_back("mos");
  bool stored_hdr = false;
  {
    std::lock_guard lock(st.stream_cfg_mu);
    stored_hdr = st.stream_cfg.hdr;
  }
  const std::uint32_t fps = co_await ctx.ui->auto_fps();
  auto first = first_request(
      FirstRequestInput{.player = player.player,
                        .caps = request_caps,
                        .relayed = relayed,
                        .relay_cap_kbps = session->rate_cap_kbps(),
                        .private_peer = peer.private_net,
                        .game = args.game_mode,
                        .quality = args.quality,
                        .codec = plan.codec,
                        .negotiated = plan.negotiated,
                        .encoder = args.encoder,
                        .display_idx = args.display_idx,
                        .window_hwnd = args.window_hwnd,
                        .video_port = player.video_port,
                        .audio_port = audio->udp_port,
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

  // 21: native audio; without it the page plays the audio relay. 22 to 29.
  std::shared_ptr<void> native_sound;
#if QUILLORY_NATIVE_AUDIO
  if (native && audio->udp_port != 0) {
    try {
      const std::string ffmpeg = process::bundled_bin(opt.resource_dir, "ffmpeg");
      if (auto started = native_audio::start(*guard.relays, *guard.sdp_files, ffmpeg, *guard.readers)) native_sound = *started;
    } catch (const std::system_error&) {
      // No program path: the play goes on without native audio.
    }
  }
#endif
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [input_tx, input_rx] = rt::Channel<wire::InputEvent>::bounded(kInputQueue);
  auto [rumble_tx, rumble_rx] = rt::Channel<Rumble>::bounded(kRumbleQueue);
  if (args.gamepad) {
    controller_forwarding::spawn({.state = &st,
                                  .play_id = play_id,
                                  .running = running,
                                  .input_tx = input_tx,
                                  .rumble_rx = std::move(rumble_rx),
                                  .leave = [ui = ctx.ui] { ui->emit("kbd-leave", "null"); }});
  } else {
    rumble_rx = {};  // without controller forwarding the host's rumble is dropped
  }
  auto [data_tx, data_rx] = rt::Channel<wire::DataMsg>::bounded(kSideQueue);
  std::string name;
  {
    std::lock_guard lock(st.config_mu);
    name = std::string(quillory_base::text::trim(st.config.device_name));
  }
  if (quillory_core::config::is_generic_device_name(name)) name = quillory_core::discovery::os_display_name();
  (void)data_tx.try_send(wire::DataMsg(wire::data::PeerName{name}));
  {
    std::shared_ptr<quillory_core::connection::node::Node> n;
    {
      std::lock_guard lock(st.node_mu);
      n = st.node;
    }
    if (n) {
      if (auto id = n->self_id()) (void)data_tx.try_send(wire::DataMsg(wire::data::PeerId{id->grouped()}));
    }
  }
  auto [restream_tx, restream_rx] = rt::Channel<state::Restream>::bounded(kRestreamQueue);
  auto [window_tx, window_rx] = rt::Channel<state::WindowListReply>::bounded(kWindowQueryQueue);
  hooks::clipboard_on_play_start(play_id, args.game_mode);
  hooks::audit_play_started(play_id, args.target, args.game_mode);
  hooks::start_terminal_client(play_id);

  // 30: the record; the guard lets go.
  state::PlaySession record{.input_tx = input_tx, .data_tx = data_tx, .sender = session->sender(),
                            .alive = running, .restream_tx = restream_tx, .window_query_tx = window_tx};
  record.relays = std::shared_ptr<viewer::Viewer>(std::move(guard.relays));
  record.native_audio = native_sound;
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
  record.render_codec = codec_holder;
  record.render_seed = seed;
  record.reader_id = guard.cell;
  record.render_wid = player.wid;
  if (player.player == Player::OwnRenderer) record.render_program = process::bundled_bin(opt.resource_dir, "quillory-render");
  record.host_camera = has(caps.features, "camera");
  record.host_terminal = has(caps.features, "terminal");
  record.video_port = player.video_port;
  record.game_mode = args.game_mode;
  {
    std::lock_guard lock(st.plays_mu);
    st.plays.insert_or_assign(play_id, std::move(record));
  }
  guard.disarm();

  // 31: the loop.
  spawn_session_loop(ctx, LoopStart{.session = std::move(session),
                                    .play_id = play_id,
                                    .running = running,
                                    .input_rx = std::move(input_rx),
                                    .data_rx = std::move(data_rx),
                                    .restream_rx = std::move(restream_rx),
                                    .window_rx = std::move(window_rx),
                                    .rumble_tx = std::move(rumble_tx),
                                    .stdin_holder = guard.stdin_holder,
                                    .controller = std::make_unique<quillory_core::adapt::controller::Controller>(
                                        std::move(first.controller)),
                                    .target = args.target,
                                    .first = first.req,
                                    .relay_cap = first.relay_cap,
                                    .nack = nack,
                                    .save_dir = opt.save_dir});

  // 32.
  co_return PlayInfo{.id = play_id,
                     .transport = transport,
                     .ws_port = video->ws_port,
                     .audio_ws_port = native_sound ? std::uint16_t{0} : audio->ws_port,
                     .ws_token = token,
                     .local = peer.loopback,
                     .native = is_native,
                     .embedded = guard.surface_installed,
                     .mac_layer = false,
                     .host_codecs = plan.negotiated,
                     .host_encoders = caps.encoders,
                     .host_displays = caps.displays,
                     .host_features = caps.features,
                     .client_codecs = plan.client_codecs};
}

}  // namespace quillory::play
