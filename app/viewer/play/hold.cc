#include "app/viewer/play/hold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "app/shared/events/events.h"
#include "app/viewer/play/session_media.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/service/client.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::play::hold {
namespace {

namespace client = quillory_core::service::client;
namespace service = quillory_core::service;
using quillory_core::adapt::controller::Controller;
using quillory_core::adapt::controller::Decision;
using quillory_core::adapt::controller::kNoRecoveryChange;
using quillory_core::adapt::controller::WindowStats;
using Clock = rt::Clock;
using namespace std::chrono_literals;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::play::hold");
  return log;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::duration ms(double v) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(v));
}

bool env_present(const char* name) { return quillory_base::sys::env(name).has_value(); }

// ---- Receiving --------------------------------------------------------------
//
// The session's datagrams are taken off the session by a small task of its
// own and queued, each stamped with its arrival: host silence is measured
// from there, not from when the loop gets to the datagram, and the loop can
// see that one is waiting.

struct DatagramEv {
  service::Frame bytes;
  Clock::time_point arrival;
};

asio::awaitable<void> datagram_pump(std::shared_ptr<Transport> t, rt::Sender<DatagramEv> tx, Clock* clock) {
  for (;;) {
    auto d = co_await t->recv();
    if (!d) co_return;  // dropping tx closes the queue: the session has ended
    DatagramEv ev{std::move(*d), clock->now()};
    auto queued = co_await tx.send(std::move(ev));
    if (!queued) co_return;
  }
}

// The next firing of an interval after it fired at `due`: missed firings
// are skipped, not caught up.
Clock::time_point next_tick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  const auto next = due + period;
  return next > now ? next : now + period;
}

// The forwarding socket the start handed over, or a fresh one.
std::optional<quillory_base::proc::Fd> forward_socket(quillory_base::proc::Fd& given) {
  if (given) return std::move(given);
  return bind_forward_socket();
}

// ---- The loop -------------------------------------------------------------

enum class Step { Go, End };

class Loop {
 public:
  Loop(HoldArgs a, asio::any_io_executor ex)
      : a_(std::move(a)),
        clock_(*a_.clock),
        ex_(ex),
        media_(a_.req.media_over_session ? forward_socket(a_.forward) : std::nullopt, a_.req.port,
               a_.req.audio_port, clock_),
        host_(a_.play_id, a_.env, a_.render_input, std::move(a_.rumble_tx), clock_, ex),
        start_(clock_.now()),
        last_keyframe_(start_),
        last_rate_change_(start_ - 60s),
        last_host_frame_(start_) {
    next_fast_ = start_;
    next_stats_ = start_;
    next_keepalive_ = start_ + kFirstKeepalive;
    keepalive_x_ = keepalive_seed(clock_.wall_now());
    settings_ = stream_settings::StreamSettings(a_.req, a_.rate_cap, a_.controller);
    settings_.request.hdr = a_.req.hdr || env_present("QUILLORY_HDR");
    settings_.request.yuv444 = false;
    media_flag_ = a_.req.media_over_session;
    rtts_.reserve(8);
  }

  asio::awaitable<void> run();

 private:
  wire::StreamReq& req() { return settings_.request; }
  Clock::time_point now() const { return clock_.now(); }
  void line(std::string_view text) {
    if (a_.render_input) renderer_control::write_line(*a_.render_input, text);
  }
  void emit_rtt(double rtt) {
    if (auto text = json::try_write(events::PlayRtt{.id = a_.play_id, .rtt = rtt})) {
      a_.env->emit("play-rtt", std::move(*text));
    }
  }
  asio::awaitable<void> send_nack(std::vector<std::uint16_t> seqs) {
    const wire::DataMsg nack{wire::data::MediaNack{std::move(seqs)}};
    (void)co_await client::send_data(*a_.session, nack);
  }
  asio::awaitable<bool> send_request() {
    req().yuv444 = env_present("QUILLORY_YUV444");
    auto sent = co_await client::request_stream(*a_.session, req());
    co_return sent.has_value();
  }

  void start_receiver();
  Clock::time_point next_deadline() const;
  asio::awaitable<std::optional<Step>> due_timer();
  asio::awaitable<Step> take(std::size_t source);
  asio::awaitable<Step> on_datagram(DatagramEv d);
  void on_pong();
  asio::awaitable<Step> on_keepalive();
  asio::awaitable<Step> on_fast();
  asio::awaitable<void> sweep();
  struct Report {
    wire::DataMsg stats;
    bool changed = false;
  };
  asio::awaitable<Step> on_stats();
  std::optional<Report> window_step(Clock::time_point t);
  Report decide(const WindowStats& w, Clock::time_point t);
  asio::awaitable<Step> on_restream(state::Restream change);
  asio::awaitable<void> end();

  HoldArgs a_;
  Clock& clock_;
  asio::any_io_executor ex_;
  rt::Receiver<DatagramEv> datagrams_;
  rt::Task<> receiver_;
  Clock::time_point next_fast_;
  Clock::time_point next_stats_;
  Clock::time_point next_keepalive_;
  std::uint32_t keepalive_x_ = 0;
  stream_settings::StreamSettings settings_;
  SessionMedia media_;
  HostMessages host_;
  WindowQueries windows_;
  bool media_flag_ = false;
  std::vector<float> rtts_;
  float smoothed_rtt_ = 0;
  double last_budget_ = 0;
  Clock::time_point start_;
  Clock::time_point last_keyframe_;
  Clock::time_point last_rate_change_;
  std::optional<Clock::time_point> ping_sent_;
  Clock::time_point last_host_frame_;
  std::uint32_t last_remembered_ = 0;
};

void Loop::start_receiver() {
  auto [tx, rx] = rt::Channel<DatagramEv>::bounded(kDatagramQueue);
  datagrams_ = std::move(rx);
  receiver_ = rt::spawn(ex_, datagram_pump(a_.session, std::move(tx), &clock_), "play-recv");
}

Clock::time_point Loop::next_deadline() const {
  auto at = std::min({next_fast_, next_stats_, next_keepalive_});
  if (auto w = windows_.deadline()) at = std::min(at, *w);
  return at;
}

// Timers first: each fires at most once per period, so they cannot starve
// the queues, and a busy queue cannot hold them back.
asio::awaitable<std::optional<Step>> Loop::due_timer() {
  const auto t = now();
  if (next_stats_ <= t) {
    next_stats_ = next_tick(next_stats_, kStatsWindow, t);
    {
      const Step r = co_await on_stats();
      co_return r;
    }
  }
  if (next_fast_ <= t) {
    next_fast_ = next_tick(next_fast_, kFastStep, t);
    {
      const Step r = co_await on_fast();
      co_return r;
    }
  }
  if (next_keepalive_ <= t) {
    keepalive_x_ = xorshift32(keepalive_x_);
    next_keepalive_ = t + kKeepaliveMin + std::chrono::milliseconds(keepalive_x_ % 301);
    {
      const Step r = co_await on_keepalive();
      co_return r;
    }
  }
  if (auto w = windows_.deadline(); w && *w <= t) {
    windows_.finish({});
    co_return Step::Go;
  }
  co_return std::nullopt;
}

asio::awaitable<void> Loop::run() {
  start_receiver();
  for (;;) {
    if (!a_.running || !a_.running->load()) break;
    const std::optional<Step> timer = co_await due_timer();
    if (timer) {
      if (*timer == Step::End) break;
      continue;
    }
    const std::array<rt::Ready, 5> sources{rt::Ready(a_.input_rx), rt::Ready(a_.data_rx), rt::Ready(datagrams_),
                                           rt::Ready(a_.restream_rx), rt::Ready(a_.window_query_rx)};
    auto which = co_await rt::first_ready(sources, clock_, next_deadline());
    if (!which) continue;  // a timer is due
    const Step step = co_await take(*which);
    if (step == Step::End) break;
  }
  co_await end();
}

// Reads the ready source without waiting. A closed input or datagram queue
// ends the play; any other closed queue stops taking part.
asio::awaitable<Step> Loop::take(std::size_t source) {
  switch (source) {
    case 0: {
      auto in = a_.input_rx.try_recv();
      if (!in) co_return in.error() == rt::TryRecvError::Closed ? Step::End : Step::Go;
      if (!a_.env->clipboard_gate(a_.play_id, *in)) co_return Step::Go;
      auto sent = co_await client::send_input(*a_.session, *in);
      co_return sent ? Step::Go : Step::End;
    }
    case 1: {
      auto side = a_.data_rx.try_recv();
      if (!side) {
        if (side.error() == rt::TryRecvError::Closed) a_.data_rx = {};
        co_return Step::Go;
      }
      auto sent = co_await client::send_data(*a_.session, *side);
      if (!sent) {
        logger()->warn("side-channel send failed (message dropped) e={}",
                       quillory_core::connection::to_string(sent.error()));
      }
      co_return Step::Go;
    }
    case 2: {
      auto d = datagrams_.try_recv();
      if (!d) co_return d.error() == rt::TryRecvError::Closed ? Step::End : Step::Go;
      {
      const Step r = co_await on_datagram(std::move(*d));
      co_return r;
    }
    }
    case 3: {
      auto change = a_.restream_rx.try_recv();
      if (!change) {
        if (change.error() == rt::TryRecvError::Closed) a_.restream_rx = {};
        co_return Step::Go;
      }
      {
      const Step r = co_await on_restream(std::move(*change));
      co_return r;
    }
    }
    case 4: {
      auto reply = a_.window_query_rx.try_recv();
      if (!reply) {
        if (reply.error() == rt::TryRecvError::Closed) a_.window_query_rx = {};
        co_return Step::Go;
      }
      co_await windows_.request(*a_.session, std::move(*reply), now());
      co_return Step::Go;
    }
  }
  co_return Step::Go;
}

asio::awaitable<Step> Loop::on_datagram(DatagramEv d) {
  if (is_media(d.bytes)) {
    auto nacks = media_.receive(std::move(d.bytes), a_.controller, a_.nack, ms_between(start_, d.arrival));
    if (!nacks.empty()) co_await send_nack(std::move(nacks));
    co_return Step::Go;
  }
  last_host_frame_ = std::max(last_host_frame_, d.arrival);
  auto frame = client::decode_host_frame(d.bytes);
  if (std::holds_alternative<service::msg::Bye>(frame)) {
    logger()->info("host sent Bye — ending play session id={}", a_.play_id);
    co_return Step::End;
  }
  if (std::holds_alternative<service::msg::Pong>(frame)) {
    on_pong();
  } else if (auto* m = std::get_if<wire::DataMsg>(&frame)) {
    host_.dispatch(std::move(*m), a_.controller, last_rate_change_, req().bitrate_kbps);
  } else if (auto* w = std::get_if<std::vector<wire::WindowInfo>>(&frame)) {
    windows_.finish(std::move(*w));
  }
  co_return Step::Go;
}

void Loop::on_pong() {
  const auto sent = std::exchange(ping_sent_, std::nullopt);
  if (!sent) return;
  const double rtt = ms_between(*sent, now());
  emit_rtt(rtt);
  rtts_.push_back(static_cast<float>(rtt));
  smoothed_rtt_ = smoothed_rtt_ > 0 ? 0.7f * smoothed_rtt_ + 0.3f * static_cast<float>(rtt) : static_cast<float>(rtt);
  const double budget = sweep_delays(smoothed_rtt_).budget;
  const bool moved = budget_moved(budget, last_budget_);
  if (a_.render_input) {
    std::lock_guard lock(a_.render_input->mu);
    if (a_.render_input->value && *a_.render_input->value) {
      const int fd = a_.render_input->value->get();
      renderer_control::write_line(fd, fmt::format("rtt {:.1f}\n", rtt));
      if (moved) {
        const double us = std::clamp(std::round(budget * 1000), 0.0,
                                     static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        renderer_control::write_line(fd, fmt::format("maxdelay {}\n", static_cast<std::uint32_t>(us)));
      }
    }
  }
  if (moved) last_budget_ = budget;
}

asio::awaitable<Step> Loop::on_keepalive() {
  if (ping_sent_ && now() - *ping_sent_ <= kPingOutstanding) co_return Step::Go;
  auto sent = co_await client::send_keepalive(*a_.session);
  if (!sent) co_return Step::End;
  ping_sent_ = now();
  co_return Step::Go;
}

asio::awaitable<Step> Loop::on_fast() {
  if (media_flag_ && !settings_.rate_lock) {
    if (auto d = a_.controller.poll_fast(ms_between(start_, now()))) {
      bool changed = false;
      if (d->rate) {
        req().bitrate_kbps = *d->rate;
        changed = true;
      }
      if (d->point) {
        changed = true;
        if (!settings_.resolution_lock) {
          req().width = d->point->width;
          req().height = d->point->height;
        }
        if (!settings_.fps_lock) req().fps = d->point->fps;
        last_rate_change_ = now();
      }
      if (changed) {
        logger()->info("abr fast step kbps={} point={} reason={}", req().bitrate_kbps, a_.controller.point().label(),
                       d->reason);
        const bool ok = co_await send_request();
        if (!ok) co_return Step::End;
      }
    }
  }
  co_await sweep();
  co_return Step::Go;
}

asio::awaitable<void> Loop::sweep() {
  auto& rec = media_.recovery();
  if (rec.missing_count() == 0) co_return;
  const auto delays = sweep_delays(smoothed_rtt_);
  const auto t = now();
  auto [again, expired] = rec.sweep_with_age(ms(delays.give_up), ms(delays.repair_wait), a_.nack,
                                             [t](const auto& m) { return t - m.since; });
  if (a_.nack && !again.empty()) co_await send_nack(std::move(again));
  if (expired == 0) co_return;
  if (a_.nack && t - last_keyframe_ >= kKeyframeSpacing) {
    last_keyframe_ = t;
    std::vector<std::uint16_t> keyframe(1, 0);  // sequence 0 alone: the host sends a key frame
    co_await send_nack(std::move(keyframe));
  }
  line("hold 300\n");
  logger()->debug("unrepaired video loss → keyframe request + renderer hold expired={}", expired);
}

asio::awaitable<Step> Loop::on_stats() {
  const auto t = now();
  // Never for silence while a datagram waits to be handled: it may be the
  // host's frame that arrived in time.
  if (t - last_host_frame_ > kHostSilence && datagrams_.size() == 0) co_return Step::End;
  auto report = window_step(t);
  if (!report) co_return Step::Go;
  (void)co_await client::send_data(*a_.session, report->stats);
  if (report->changed) {
    const bool ok = co_await send_request();
    if (!ok) co_return Step::End;
  }
  co_return Step::Go;
}

// The statistics window's work that does not wait: the controller's step,
// the log, the remembered rate and the report to send (none while held back
// or without media in the session). Kept out of the coroutine so no
// temporary lives across a suspension.
std::optional<Loop::Report> Loop::window_step(Clock::time_point t) {
  auto& rec = media_.recovery();
  std::vector<float> samples = std::exchange(rtts_, {});
  const WindowStats w{.rtt_ms = samples, .bytes = media_.video_bytes(), .received = rec.seen(),
                      .lost = rec.unrecovered(), .nacks_sent = rec.requested(), .nacks_answered = rec.late(),
                      .fec_repairs = rec.repaired()};
  std::optional<Report> out;
  if (media_flag_ && t - last_rate_change_ >= kStatsHold) out = decide(w, t);
  media_.reset_window();
  samples.clear();
  if (samples.capacity() <= 64) rtts_ = std::move(samples);
  return out;
}

Loop::Report Loop::decide(const WindowStats& w, Clock::time_point t) {
  const Decision d = a_.controller.tick(w);
  bool changed = false;
  if (d.recovery != kNoRecoveryChange) {
    req().loss_recovery = static_cast<wire::LossRecovery>(std::min<std::uint8_t>(d.recovery, 2));
    changed = true;
  }
  if (d.rate && !settings_.rate_lock) {
    req().bitrate_kbps = *d.rate;
    changed = true;
  }
  if (d.point) {
    if (!settings_.resolution_lock) {
      req().width = d.point->width;
      req().height = d.point->height;
    }
    if (!settings_.fps_lock) req().fps = d.point->fps;
    changed = true;
    last_rate_change_ = t;
  }
  const auto& s = a_.controller.snapshot();
  const std::string label = a_.controller.point().label();
  if (d.rate || d.point || d.recovery != kNoRecoveryChange) {
    logger()->info(
        "abr step loss_pct={:.2f} eff_pct={:.2f} rtt={:.1f} excess={:.1f} jitter={:.1f} delay={} trend={:.3f} "
        "target={} kbps={} point={} ceiling={} host_kbps={} probe_wait={} noise_pct={:.2f} fec_pct={:.2f} "
        "recovery={} manual={} reason={}",
        s.loss * 100, s.effective_loss * 100, s.smoothed_rtt, s.excess_rtt, s.rtt_jitter,
        static_cast<int>(s.delay), s.modified_trend, a_.controller.target(), req().bitrate_kbps, label,
        a_.controller.ceiling(), a_.controller.host_rate().value_or(0), a_.controller.probe_wait(),
        a_.controller.noise_floor() * 100, a_.controller.fec_share() * 100, d.recovery, a_.controller.manual(),
        d.reason);
  } else {
    logger()->debug(
        "abr window loss_pct={:.2f} rtt={:.1f} excess={:.1f} jitter={:.1f} delay={} trend={:.3f} target={} kbps={} "
        "point={} ceiling={} nack_sent={} nack_ok={} fec_ok={}",
        s.loss * 100, s.smoothed_rtt, s.excess_rtt, s.rtt_jitter, static_cast<int>(s.delay), s.modified_trend,
        a_.controller.target(), req().bitrate_kbps, label, a_.controller.ceiling(), w.nacks_sent,
        w.nacks_answered, w.fec_repairs);
  }
  const std::uint32_t proven = a_.controller.proven_rate();
  if (proven != 0 && proven != last_remembered_) {
    a_.env->remember_rate(a_.peer_key, proven);
    last_remembered_ = proven;
  }
  std::string point = settings_.resolution_lock || settings_.fps_lock ? std::string() : label;
  wire::ClientStats stats{.v = 1, .loss = s.loss, .rtt_ms = s.smoothed_rtt, .jitter_ms = s.rtt_jitter,
                          .kbps = req().bitrate_kbps, .recovery = req().loss_recovery,
                          .nack_sent = w.nacks_sent, .nack_ok = w.nacks_answered, .fec_ok = w.fec_repairs,
                          .point = std::move(point)};
  return Report{.stats = wire::DataMsg{wire::data::Stats{stats.to_json()}}, .changed = changed};
}

asio::awaitable<Step> Loop::on_restream(state::Restream change) {
  last_rate_change_ = now();
  settings_.apply(change, a_.controller);
  const bool ok = co_await send_request();
  logger()->info("restream request_stream sent display_idx={} ok={}", req().display_idx, ok);
  co_return ok ? Step::Go : Step::End;
}

asio::awaitable<void> Loop::end() {
  // Commands sent from here on are refused at once, so whoever sees
  // "play-ended" finds the play's intakes closed.
  a_.restream_rx = {};
  a_.window_query_rx = {};
  a_.env->emit("play-ended", json::write(a_.play_id));
  a_.env->sharebox_remove(a_.play_id);
  a_.env->files_window_close(a_.play_id);
  a_.env->terminal_close(a_.play_id);
  co_await host_.stop();  // the play's resends end before it does
  (void)co_await client::send_bye(*a_.session);
  datagrams_.close();
  if (receiver_) (void)co_await receiver_.stop();
}

}  // namespace

SweepDelays sweep_delays(double s) {
  if (s <= 0) return {.repair_wait = 40, .give_up = 300, .budget = 320};
  const double repair = std::max(1.2 * s + 20, 40.0);
  const double give_up = std::clamp(repair + 1.5 * s + 20, 60.0, 500.0);
  return {.repair_wait = repair, .give_up = give_up, .budget = give_up + 20};
}

bool budget_moved(double budget, double last) { return std::fabs(budget - last) > last * 0.15 + 5; }

std::uint32_t keepalive_seed(std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  if (since.count() < 0) return 0x9e3779b9u;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return static_cast<std::uint32_t>(ns) | 1u;
}

std::uint32_t xorshift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

asio::awaitable<void> WindowQueries::request(Transport& t, state::WindowListReply reply, Clock::time_point now) {
  finish({});
  auto sent = co_await service::client::send_window_query(t);
  if (!sent) {
    (void)reply.send({});
    co_return;
  }
  pending_ = std::move(reply);
  deadline_ = now + kWindowQueryWait;
}

void WindowQueries::finish(std::vector<wire::WindowInfo> list) {
  if (!pending_) return;
  (void)pending_->send(std::move(list));
  pending_.reset();
  deadline_.reset();
}

namespace {

// A node session and its transport, kept together.
class OwnedSessionTransport final : public Transport {
 public:
  explicit OwnedSessionTransport(quillory_core::connection::session::Session s)
      : session_(std::move(s)), t_(session_) {}
  asio::awaitable<service::SendResult> send(service::Frame f) override { return t_.send(std::move(f)); }
  asio::awaitable<service::SendResult> send_then_rekey(service::Frame f,
                                                       quillory_core::crypto::SecretBytes<64> isk) override {
    return t_.send_then_rekey(std::move(f), std::move(isk));
  }
  void rekey(const quillory_core::crypto::SecretBytes<64>& isk) override { t_.rekey(isk); }
  asio::awaitable<std::optional<service::Frame>> recv() override { return t_.recv(); }
  std::optional<service::SessionId32> pake_sid() const override { return t_.pake_sid(); }

 private:
  quillory_core::connection::session::Session session_;
  service::NodeTransport t_;
};

}  // namespace

std::shared_ptr<Transport> own_session(quillory_core::connection::session::Session session) {
  return std::make_shared<OwnedSessionTransport>(std::move(session));
}

asio::awaitable<void> hold_session(HoldArgs args) {
  auto ex = co_await asio::this_coro::executor;
  Loop loop(std::move(args), ex);
  co_await loop.run();
}

}  // namespace quillory::play::hold
