#include "core/service/host/host.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/short_names.h"
#include "core/service/dec.h"
#include "core/service/frame.h"

namespace quillory_core::service::host {

using connection::session::Session;

namespace {

// The first byte of a camera frame from the viewer.
constexpr std::uint8_t kCameraFrameKind = 5;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::service::host");
  return log;
}

template <class T, class... Ts>
constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);

// The sources of the loop, in the order of rt::first_ready's answer.
enum Source : std::size_t { kSession = 0, kOutbox = 1, kRestream = 2, kBrowser = 3 };

class Loop {
 public:
  Loop(Session& session, OnStream on_stream, OnInput on_input, DataHandlers handlers, rt::Clock& clock)
      : session_(session), on_stream_(std::move(on_stream)), on_input_(std::move(on_input)),
        h_(std::move(handlers)), clock_(clock), last_heard_(clock.now()) {}

  asio::awaitable<void> run() {
    for (;;) {
      const auto deadline = last_heard_ + kSilenceLimit;
      if (clock_.now() >= deadline && !session_.datagram_waiting()) co_return;
      const std::array<rt::Ready, 4> sources{session_.ready(), rt::Ready(h_.outbox), rt::Ready(h_.restream_requests),
                                             rt::Ready(h_.browser_frames)};
      std::optional<std::size_t> which = rt::poll_ready(sources);
      if (!which) which = co_await rt::first_ready(sources, clock_, deadline);
      if (!which) co_return;  // silence
      bool go_on = true;
      switch (*which) {
        case kSession:
          go_on = co_await from_session();
          break;
        case kOutbox:
          co_await from_outbox();
          break;
        case kRestream:
          co_await restream();
          break;
        case kBrowser:
          from_browser();
          break;
        default:
          break;
      }
      if (!go_on) co_return;
    }
  }

 private:
  // Callers build the message in a named local first: g++ 12 destroys a
  // class temporary inside a co_await expression twice.
  asio::awaitable<void> send(Message m) {
    // A failed send is left to the receive side to notice (closed or silent).
    const auto sent = co_await service::send(std::move(m), session_);
    (void)sent;
  }

  // False when the loop ends (the session closed, or Bye).
  asio::awaitable<bool> from_session() {
    auto payload = session_.try_recv();
    if (!payload) co_return payload.error() != rt::TryRecvError::Closed;
    last_heard_ = clock_.now();
    Bytes& p = *payload;
    if (p.size() >= 2 && p[0] == kCameraFrameKind) {
      h_.on_camera(Bytes(p.begin() + 1, p.end()));
      co_return true;
    }
    auto m = dec(p);
    if (!m) co_return true;
    const bool go_on = co_await on_message(std::move(*m));
    co_return go_on;
  }

  asio::awaitable<bool> on_message(Message m) {
    if (auto* s = std::get_if<msg::StartStream>(&m)) {
      logger()->info("host received StartStream (display_idx: {})", s->req.display_idx);
      const auto peer = session_.peer_addr();
      if (peer) {
        wire::StreamReq req = std::move(s->req);
        co_await on_stream_(std::move(req), *peer);
      }
      Message ok = msg::Ok{};
      co_await send(std::move(ok));
    } else if (auto* i = std::get_if<msg::Input>(&m)) {
      on_input_(std::move(i->event));
    } else if (auto* d = std::get_if<msg::Data>(&m)) {
      dispatch_data(h_, std::move(d->data));
    } else if (std::holds_alternative<msg::Ping>(m)) {
      Message pong = msg::Pong{};
      co_await send(std::move(pong));
    } else if (std::holds_alternative<msg::Bye>(m)) {
      co_return false;
    } else if (std::holds_alternative<msg::QueryStreamCaps>(m)) {
      // The answer may probe encoders: off the runtime's workers, while the loop waits.
      auto query = h_.stream_caps;
      wire::StreamCaps answer = co_await rt::spawn_blocking(std::move(query));
      Message caps = msg::StreamCaps{std::move(answer)};
      co_await send(std::move(caps));
    } else if (std::holds_alternative<msg::QueryWindows>(m)) {
      Message windows = msg::Windows{h_.windows()};
      co_await send(std::move(windows));
    }
    // Every other kind is the viewer's side of a conversation: ignored.
    co_return true;
  }

  asio::awaitable<void> from_outbox() {
    auto item = h_.outbox.try_recv();
    if (!item) {
      if (item.error() == rt::TryRecvError::Closed) h_.outbox = {};
      co_return;
    }
    Message data = msg::Data{std::move(*item)};
    co_await send(std::move(data));
  }

  asio::awaitable<void> restream() {
    auto req = h_.restream_requests.try_recv();
    if (!req) {
      if (req.error() == rt::TryRecvError::Closed) h_.restream_requests = {};
      co_return;
    }
    logger()->info(
        "host-initiated restream (a display-mode change or a key-frame request) (display_idx: {}, "
        "bitrate_kbps: {})",
        req->display_idx, req->bitrate_kbps);
    const auto peer = session_.peer_addr();
    if (peer) co_await on_stream_(std::move(*req), *peer);
  }

  // A browser's data channel: only Input and MediaNack; not heard from the session.
  void from_browser() {
    auto bytes = h_.browser_frames.try_recv();
    if (!bytes) {
      if (bytes.error() == rt::TryRecvError::Closed) h_.browser_frames = {};
      return;
    }
    auto m = dec(*bytes);
    if (!m) return;
    if (auto* i = std::get_if<msg::Input>(&*m)) {
      on_input_(std::move(i->event));
    } else if (auto* d = std::get_if<msg::Data>(&*m)) {
      if (auto* nack = std::get_if<wire::data::MediaNack>(&d->data)) h_.on_nack(std::move(nack->seqs));
    }
  }

  Session& session_;
  OnStream on_stream_;
  OnInput on_input_;
  DataHandlers h_;
  rt::Clock& clock_;
  rt::Clock::time_point last_heard_;
};

}  // namespace

wire::StreamCaps DataHandlers::default_stream_caps() {
  return wire::StreamCaps{.codecs = {"h264"}, .encoders = {"software"}, .features = {}, .displays = {}};
}

void dispatch_data(DataHandlers& h, wire::DataMsg msg) {
  using namespace wire::data;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Clipboard>) {
          h.on_clipboard(std::move(v.text));
        } else if constexpr (std::is_same_v<T, Chat>) {
          h.on_chat(std::move(v.text));
        } else if constexpr (kOneOf<T, FileBegin, FileChunk, FileEnd>) {
          h.on_file(std::move(msg));
        } else if constexpr (kOneOf<T, Audio, AudioEnd>) {
          h.on_audio(std::move(msg));
        } else if constexpr (std::is_same_v<T, Stats>) {
          if (auto stats = wire::ClientStats::parse(v.text)) h.on_stats(std::move(*stats));
        } else if constexpr (std::is_same_v<T, ReverseRequest>) {
          h.on_reverse(std::move(v.text));
        } else if constexpr (std::is_same_v<T, MediaNack>) {
          h.on_nack(std::move(v.seqs));
        } else if constexpr (std::is_same_v<T, Avatar>) {
          h.on_avatar(std::move(v.data));
        } else if constexpr (kOneOf<T, FsList, FsGet, BoxList, BoxGet, FileResend, FileAck>) {
          h.on_fs(std::move(msg));
        } else if constexpr (std::is_same_v<T, PeerName>) {
          h.on_peer_name(std::move(v.name));
        } else if constexpr (std::is_same_v<T, PeerId>) {
          h.on_peer_id(std::move(v.id));
        } else if constexpr (std::is_same_v<T, ScreenshotReq>) {
          h.on_screenshot(std::move(msg));
        } else if constexpr (std::is_same_v<T, CameraEnd>) {
          h.on_camera(std::nullopt);
        } else if constexpr (std::is_same_v<T, Privacy>) {
          h.on_privacy(v.on);
        } else if constexpr (std::is_same_v<T, RtcOffer>) {
          h.on_rtc_offer(std::move(msg));
        } else if constexpr (std::is_same_v<T, AgentClaim>) {
          h.on_agent_claim(std::move(v.token));
        } else if constexpr (kOneOf<T, AnnotStroke, AnnotUndo, AnnotClear, AnnotFade>) {
          h.on_annot(std::move(msg));
        } else if constexpr (std::is_same_v<T, RestartHost>) {
          h.on_restart();
        } else if constexpr (std::is_same_v<T, Recording>) {
          h.on_recording(v.on);
        } else if constexpr (kOneOf<T, TermOpen, TermData, TermAck, TermResize, TermClose>) {
          h.on_term(std::move(msg));
        } else if constexpr (kOneOf<T, ClipWatch, ClipOffer, ClipGet, ClipDone, DropFiles, DragOut, DragEnd>) {
          h.on_clip(std::move(msg));
        } else if constexpr (kOneOf<T, FwdOpen, FwdData, FwdAck, FwdClose>) {
          h.on_fwd(std::move(msg));
        }
        // The rest are the host's own messages or the viewer's answers: dropped.
      },
      msg);
}

asio::awaitable<void> serve_with(Session& session, OnStream on_stream, OnInput on_input, DataHandlers handlers,
                                 rt::Clock& clock) {
  Loop loop(session, std::move(on_stream), std::move(on_input), std::move(handlers), clock);
  co_await loop.run();
}

}  // namespace quillory_core::service::host
