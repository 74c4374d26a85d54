#include "desktop_helper/unix/host/session.h"

#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/task_set.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/service/auth.h"
#include "core/service/frame.h"
#include "core/service/host/host.h"
#include "core/service/node_transport.h"
#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix::host {

namespace service = quillory_core::service;
namespace svc_auth = quillory_core::service::auth;
namespace svc_host = quillory_core::service::host;
using quillory_core::connection::session::IncomingSession;
using quillory_core::connection::session::Session;
using quillory_core::connection::session::SessionSender;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::host");
  return log;
}

// The first 4 bytes of a viewer's key, for log lines.
std::string key_text(const PeerKey& key) { return hex(std::span<const std::uint8_t>(key.data(), 4)); }

// One place among the sessions waiting for admission, given back once.
class PendingPlace {
 public:
  explicit PendingPlace(std::atomic<std::size_t>& counter) : counter_(&counter) {}
  PendingPlace(const PendingPlace&) = delete;
  PendingPlace& operator=(const PendingPlace&) = delete;
  ~PendingPlace() { give_back(); }
  void give_back() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
    counter_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* counter_;
};

// What a blocking thread got from a channel.
enum class Got : std::uint8_t { Item, TimedOut, Closed };

template <class T>
asio::awaitable<std::optional<T>> recv_any(rt::Receiver<T>* rx) {
  auto got = co_await rx->recv();
  co_return got;
}

// The next item of `rx` for a thread outside the runtime, waited for on
// `ex`: within `wait` when given, else without a limit. A runtime that
// cancels the wait counts as a closed channel.
template <class T>
std::pair<Got, std::optional<T>> recv_on(const asio::any_io_executor& ex, rt::Receiver<T>& rx,
                                         std::optional<rt::Clock::duration> wait) {
  try {
    if (wait) {
      auto got = rt::spawn(ex, rt::recv_within(rt::system_clock(), *wait, rx), "service-wait").block();
      if (!got) return {Got::TimedOut, std::nullopt};
      if (!*got) return {Got::Closed, std::nullopt};
      return {Got::Item, std::move(*got)};
    }
    auto got = rt::spawn(ex, recv_any(&rx), "service-wait").block();
    if (!got) return {Got::Closed, std::nullopt};
    return {Got::Item, std::move(got)};
  } catch (const std::exception&) {
    return {Got::Closed, std::nullopt};
  }
}

// The media forwarder started on `ex` from the stream thread; nothing when it
// could not start (or the runtime is going away).
std::optional<forward::Forwarder> start_forwarder(const asio::any_io_executor& ex, SessionSender sender,
                                                  rt::Receiver<forward::NackList> nacks) {
  try {
    return rt::spawn(ex, forward::start(std::move(sender), std::move(nacks)), "service-forward-start").block();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> send_to_viewer(rt::Sender<wire::DataMsg>* tx, wire::DataMsg msg) {
  (void)co_await tx->send(std::move(msg));  // a session that has ended drops it
}

// The viewer's video error: a Stats line it shows in place of the picture.
wire::DataMsg video_error(const std::string& text) { return wire::data::Stats{.text = "!" + text}; }

// Passes a back-end object's trouble on to the viewer from a worker thread:
// each new text once, as a video error or as a line of the host's chat.
class TroubleTeller {
 public:
  enum class As : std::uint8_t { VideoError, Chat };
  TroubleTeller(asio::any_io_executor ex, rt::Sender<wire::DataMsg> viewer, As as)
      : ex_(std::move(ex)), viewer_(std::move(viewer)), as_(as) {}

  // Nothing for an empty text or the text told last; blocks while the
  // session's outgoing data is full.
  void tell(const std::string& text) {
    if (text == told_) return;
    tell_again(text);
  }
  // The same, but the text told last too: for a viewer who asked anew and
  // may not have been listening the first time.
  void tell_again(const std::string& text) {
    told_ = text;
    if (text.empty()) return;
    wire::DataMsg msg = as_ == As::VideoError ? video_error(text) : wire::DataMsg(wire::data::Chat{.text = text});
    try {
      rt::spawn(ex_, send_to_viewer(&viewer_, std::move(msg)), "service-tell").block();
    } catch (const std::exception&) {
      // The runtime is going away, and the session with it.
    }
  }

 private:
  asio::any_io_executor ex_;
  rt::Sender<wire::DataMsg> viewer_;
  As as_;
  std::string told_;
};

// The capturer's trouble, asked on the stream thread and kept in the slot,
// where the NACK handler finds it for a key-frame request.
std::string ask_trouble(const Capturer& capturer, NackSlot& slot) {
  std::string text = capturer.trouble();
  std::lock_guard lock(slot.mu);
  slot.trouble = text;
  return text;
}

asio::awaitable<void> policy_loop(rt::Sender<wire::DataMsg> tx, bool view_only, rt::Clock* clock) {
  for (;;) {
    wire::DataMsg policy = wire::data::SessionPolicy{.view_only = view_only, .revision = 1};
    const auto sent = co_await tx.send(std::move(policy));
    if (!sent) co_return;
    co_await rt::sleep_for(*clock, kPolicyPeriod);
  }
}

// The stream callback's body: the request goes to the stream thread.
asio::awaitable<void> queue_stream(rt::Sender<Cmd> commands, wire::StreamReq req) {
  Cmd cmd = StreamCmd{std::make_unique<wire::StreamReq>(std::move(req))};
  (void)commands.try_send(std::move(cmd));  // a closed channel drops it
  co_return;
}

wire::StreamCaps caps_of(Backend& backend, const ScreenSize& size, const std::string& encoder) {
  wire::StreamCaps caps;
  caps.codecs = {"h264"};
  caps.encoders = {encoder};
  caps.features = feature_words(backend.features());
  caps.displays = {wire::DisplayInfo{.idx = 0,
                                     .name = "Screen",
                                     .width = size.width,
                                     .height = size.height,
                                     .primary = true,
                                     .modes = {},
                                     .virtual_screen = false}};
  return caps;
}

// Starts a named thread of the host's life; a thread that cannot start is
// left out. The function is shared: the set keeps a copy of it.
template <class F>
void start_owned(Ctx& ctx, const char* name, F fn) {
  try {
    ctx.threads.start(name, [fn = std::make_shared<F>(std::move(fn))] { (*fn)(); });
  } catch (const std::system_error&) {
    // The session goes on without what the thread would have done.
  }
}

}  // namespace

bool cache_may_answer(const ApiFailed& error) {
  if (!error.status) return true;
  return *error.status >= 500 && *error.status <= 599;
}

bool view_only(const Trust& trust) {
  const auto* member = std::get_if<TrustMember>(&trust);
  return member != nullptr && member->view_only;
}

asio::awaitable<Trust> trust_of(Ctx& ctx, const PeerKey& peer) {
  auto answer = co_await ctx.api->trusted(ctx.server, ctx.token, peer);
  if (answer) {
    ctx.trust.remember(peer, *answer);
    co_return *answer;
  }
  if (std::holds_alternative<ApiRemoved>(answer.error())) {
    // The account no longer knows this machine: the enrolment ends, and with
    // it this life of the host.
    if (auto machine = ctx.machine) {
      auto job = [machine] { (void)machine->unenroll(); };
      co_await rt::spawn_blocking(std::move(job));
    }
    co_return TrustNo{};
  }
  const auto& failed = std::get<ApiFailed>(answer.error());
  const Trust recent = cache_may_answer(failed) ? ctx.trust.recent(peer) : Trust{TrustNo{}};
  logger()->warn("host: no trust answer error={} recent={}", error_text(answer.error()), trust_text(recent));
  co_return recent;
}

void stream_worker(rt::Receiver<Cmd> commands, asio::any_io_executor ex, SessionSender sender,
                   std::shared_ptr<NackSlot> nacks, std::unique_ptr<Capturer> capturer,
                   std::unique_ptr<SoundCapture> sound, rt::Sender<wire::DataMsg> viewer) {
  std::optional<forward::Forwarder> fwd;
  TroubleTeller teller(ex, std::move(viewer), TroubleTeller::As::VideoError);
  for (;;) {
    auto [got, cmd] = recv_on(ex, commands, std::optional<rt::Clock::duration>(kKeepAliveEvery));
    if (got == Got::TimedOut) {
      if (capturer) {
        capturer->keep_alive();
        teller.tell(ask_trouble(*capturer, *nacks));
      }
      continue;
    }
    if (got == Got::Closed || std::holds_alternative<StopCmd>(*cmd)) break;
    std::unique_ptr<wire::StreamReq> req = std::move(std::get<StreamCmd>(*cmd).request);
    if (!req) continue;
    if (!req->media_over_session) {
      logger()->warn("host: the client asked for a direct stream; only media over the session works here");
      continue;
    }
    if (!fwd) {
      auto [tx, rx] = forward::nack_channel();
      auto started = start_forwarder(ex, sender, std::move(rx));
      if (!started) {
        logger()->warn("host: no media intake");
        continue;
      }
      fwd = std::move(started);
      std::lock_guard lock(nacks->mu);
      nacks->tx = std::move(tx);
    }
    if (capturer) {
      capturer->set(*req, fwd->video_port);
      // Told on every request, not only when new: a viewer that asks again
      // has no picture yet and may have missed the first telling.
      teller.tell_again(ask_trouble(*capturer, *nacks));
    }
    if (sound) sound->set(audio_on(*req), fwd->audio_port);
  }
  {
    std::lock_guard lock(nacks->mu);
    nacks->tx.reset();
    nacks->trouble.clear();
  }
  sound.reset();
  capturer.reset();
  fwd.reset();  // cancels the forwarding task; the intakes close their ports
}

void input_worker(rt::Receiver<wire::InputEvent> events, asio::any_io_executor ex, std::unique_ptr<InputSink> sink,
                  rt::Sender<wire::DataMsg> viewer) {
  TroubleTeller teller(ex, std::move(viewer), TroubleTeller::As::Chat);
  for (;;) {
    auto [got, event] = recv_on(ex, events, std::nullopt);
    if (got != Got::Item) break;
    if (!sink) continue;
    sink->apply(*event);
    teller.tell(sink->trouble());
  }
  sink.reset();
}

void spawn_policy(rt::TaskSet& tasks, rt::Sender<wire::DataMsg> tx, bool view_only, rt::Clock& clock) {
  tasks.spawn(policy_loop(std::move(tx), view_only, &clock), "host-policy");
}

asio::awaitable<void> serve_session(std::shared_ptr<Ctx> ctx, IncomingSession incoming) {
  // Admission.
  const std::size_t waiting = ctx->pending.fetch_add(1);
  PendingPlace pending(ctx->pending);
  if (waiting >= kMaxPending) co_return;  // the unaccepted offer goes with `incoming`
  auto accepted = std::move(incoming).accept();
  if (!accepted) co_return;
  std::optional<Session> session(std::move(*accepted));

  {
    service::NodeTransport transport(*session);
    auto first = co_await rt::timeout(ctx->clock, kFirstAuthWait, svc_auth::recv_first_auth(transport));
    if (!first || !*first) co_return;  // silent, another message first, or closed: nothing is sent
  }

  const std::optional<PeerKey> key = session->peer_pubkey();
  if (!key) co_return;

  const Trust trust = co_await trust_of(*ctx, *key);
  if (std::holds_alternative<TrustNo>(trust)) {
    logger()->info("host: refused a client of another account key={}", key_text(*key));
    service::Message denied = service::msg::Denied{};
    const auto sent = co_await service::send(std::move(denied), *session);
    (void)sent;
    co_return;
  }
  service::Message ok = service::msg::Ok{};
  const auto sent = co_await service::send(std::move(ok), *session);
  if (!sent) co_return;
  logger()->info("host: a session of the account key={} trust={}", key_text(*key), trust_text(trust));
  pending.give_back();

  // Wiring.
  const bool only_view = view_only(trust);
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Backend> backend = ctx->backend;
  auto nacks = std::make_shared<NackSlot>();
  auto [cmd_tx, cmd_rx] = rt::Channel<Cmd>::unbounded();
  // The session's outgoing data: the policy task and the workers' notices.
  auto [outbox_tx, outbox_rx] = rt::Channel<wire::DataMsg>::bounded(kOutboxRoom);
  SessionSender sender = session->sender();
  start_owned(*ctx, "service-stream", [rx = std::move(cmd_rx), ex, sender, nacks, backend, viewer = outbox_tx]() mutable {
    auto capturer = backend->capturer();
    auto sound = backend->sound();
    stream_worker(std::move(rx), ex, std::move(sender), std::move(nacks), std::move(capturer), std::move(sound),
                  std::move(viewer));
  });
  auto [input_tx, input_rx] = rt::Channel<wire::InputEvent>::unbounded();
  start_owned(*ctx, "service-input", [rx = std::move(input_rx), ex, backend, viewer = outbox_tx]() mutable {
    auto sink = backend->input();
    input_worker(std::move(rx), ex, std::move(sink), std::move(viewer));
  });

  const ScreenSize size = co_await screen_size_off_workers(backend);
  const std::string encoder = backend->encoder();
  std::unique_ptr<MicSink> mic = co_await mic_off_workers(backend);

  svc_host::DataHandlers table;
  table.stream_caps = [backend, size, encoder] { return caps_of(*backend, size, encoder); };
  table.on_nack = [nacks, viewer = outbox_tx.downgrade()](std::vector<std::uint16_t> seqs) {
    if (seqs == std::vector<std::uint16_t>{0}) {
      // A key-frame request: the encoder decides those. A viewer still
      // without a picture asks about once a second; while the capture is in
      // trouble it hears why again, once per request, without the session
      // waiting for it (a full outbox drops the telling).
      std::string trouble;
      {
        std::lock_guard lock(nacks->mu);
        trouble = nacks->trouble;
      }
      if (trouble.empty()) return;
      if (auto tx = viewer.upgrade()) (void)tx->try_send(video_error(trouble));
      return;
    }
    std::lock_guard lock(nacks->mu);
    if (nacks->tx) (void)forward::request_resend(*nacks->tx, std::move(seqs));
  };
  if (!only_view && mic) {
    std::shared_ptr<MicSink> sink(std::move(mic));
    table.on_audio = [sink](wire::DataMsg msg) {
      if (auto* audio = std::get_if<wire::data::Audio>(&msg)) {
        sink->play(audio->data);
      } else if (std::holds_alternative<wire::data::AudioEnd>(msg)) {
        sink->end();
      }
    };
  }
  // The session's own tasks: they end with it.
  rt::TaskSet tasks(ex);
  spawn_policy(tasks, std::move(outbox_tx), only_view, ctx->clock);
  table.outbox = std::move(outbox_rx);

  svc_host::OnStream on_stream = [commands = cmd_tx](wire::StreamReq req, svc_host::Endpoint) {
    return queue_stream(commands, std::move(req));
  };
  svc_host::OnInput on_input = [only_view, events = std::move(input_tx)](wire::InputEvent event) mutable {
    if (only_view) return;
    (void)events.try_send(std::move(event));  // a closed channel drops it
  };
  co_await svc_host::serve_with(*session, std::move(on_stream), std::move(on_input), std::move(table), ctx->clock);
  co_await tasks.stop();

  // End.
  session.reset();
  Cmd stop = StopCmd{};
  (void)cmd_tx.try_send(std::move(stop));
  logger()->info("host: the session ended");
}

}  // namespace quillory_desktop_helper::unix::host
