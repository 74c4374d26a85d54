// open() and the connection's task over webrtcbin.
//
// Thread ownership: the GStreamer callbacks (streaming threads, webrtcbin's
// own thread, promise replies) touch nothing but a Poster, which offers one
// Note to the connection's unbounded event channel. open() reads that
// channel until the answer is made, then hands it to Connection::run, the
// one task that touches the connection afterwards. The pipeline is taken
// down on the blocking pool.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sodium.h>

#include <array>
#include <mutex>
#include <sstream>

#include <boost/asio/use_awaitable.hpp>

#include "app/host/hosting/webrtc/webrtc.h"
#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/service/media/rtp.h"

namespace quillory::host::webrtc {

namespace {

namespace rtp = quillory_core::service::media::rtp;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::webrtc");
  return log;
}

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// ---- what the callbacks post ------------------------------------------------------

struct Candidate {
  std::string line;  // "candidate:…"
};
struct GatheringDone {};
struct IceState {
  GstWebRTCICEConnectionState state;
};
struct PeerState {
  GstWebRTCPeerConnectionState state;
};
struct ChannelData {
  Bytes bytes;
};
struct KeyFrameAsked {};
struct Failure {
  std::string text;
};
struct Replied {};  // a promise has its reply
using Note = std::variant<Candidate, GatheringDone, IceState, PeerState, ChannelData, KeyFrameAsked, Failure, Replied>;

struct Poster {
  rt::Sender<Note> tx;
  void post(Note n) { (void)tx.try_send(std::move(n)); }
};
using PosterRef = std::shared_ptr<Poster>;

// A signal handler's user data: a counted Poster, freed with the handler.
gpointer poster_data(const PosterRef& p) { return new PosterRef(p); }
void free_poster(gpointer data, GClosure*) { delete static_cast<PosterRef*>(data); }
Poster& poster(gpointer data) { return **static_cast<PosterRef*>(data); }

void connect_signal(gpointer obj, const char* name, GCallback cb, const PosterRef& p) {
  g_signal_connect_data(obj, name, cb, poster_data(p), free_poster, GConnectFlags(0));
}

void on_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  poster(data).post(Candidate{candidate != nullptr ? candidate : ""});
}
void on_gathering(GstElement* w, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState st{};
  g_object_get(w, "ice-gathering-state", &st, nullptr);
  if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) poster(data).post(GatheringDone{});
}
void on_ice_state(GstElement* w, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState st{};
  g_object_get(w, "ice-connection-state", &st, nullptr);
  poster(data).post(IceState{st});
}
void on_peer_state(GstElement* w, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState st{};
  g_object_get(w, "connection-state", &st, nullptr);
  poster(data).post(PeerState{st});
}
void on_string(GObject*, gchar* str, gpointer data) {
  if (str == nullptr) return;
  const std::string_view s(str);
  poster(data).post(ChannelData{Bytes(s.begin(), s.end())});
}
void on_data(GObject*, GBytes* bytes, gpointer data) {
  if (bytes == nullptr) return;
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
  poster(data).post(ChannelData{Bytes(p, p + n)});
}
void on_data_channel(GstElement*, GObject* channel, gpointer data) {
  PosterRef& p = *static_cast<PosterRef*>(data);
  connect_signal(channel, "on-message-string", G_CALLBACK(on_string), p);
  connect_signal(channel, "on-message-data", G_CALLBACK(on_data), p);
}
GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && gst_video_event_is_force_key_unit(event)) poster(data).post(KeyFrameAsked{});
  return GST_PAD_PROBE_OK;
}
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    poster(data).post(Failure{err != nullptr ? err->message : "pipeline error"});
    if (err != nullptr) g_error_free(err);
  }
  return GST_BUS_DROP;
}
void on_reply(GstPromise*, gpointer data) { poster(data).post(Replied{}); }

// ---- the pipeline ------------------------------------------------------------------

struct Line {
  ChosenLine chosen;
  std::uint32_t ssrc = 0;
  GstElement* src = nullptr;  // owned by the pipeline
  std::optional<std::uint64_t> last_extended;
};

// One connection's pipeline: webrtcbin and an appsrc per chosen line.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
      gst_object_unref(pipeline);
    }
  }
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  std::optional<Line> video, audio;
};

std::string caps_text(const Line& l, Kind kind) {
  std::ostringstream c;
  if (kind == Kind::Video) {
    c << "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" << int(l.chosen.payload_type)
      << ",packetization-mode=(string)" << l.chosen.packetization_mode;
    if (!l.chosen.profile_level_id.empty()) c << ",profile-level-id=(string)" << l.chosen.profile_level_id;
    c << ",rtcp-fb-nack-pli=(boolean)true";
  } else {
    c << "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" << int(l.chosen.payload_type)
      << ",encoding-params=(string)" << l.chosen.channels;
  }
  c << ",ssrc=(uint)" << l.ssrc;
  return c.str();
}

// Adds the appsrc of `line` and a send-only transceiver for it.
bool add_line(Engine& e, Line& line, Kind kind, const PosterRef& p) {
  line.ssrc = randombytes_random();
  GstCaps* caps = gst_caps_from_string(caps_text(line, kind).c_str());
  if (caps == nullptr) return false;
  line.src = gst_element_factory_make("appsrc", nullptr);
  g_object_set(line.src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block",
               FALSE, "max-bytes", static_cast<guint64>(kQueueBytes), nullptr);
  gst_util_set_object_arg(G_OBJECT(line.src), "leaky-type", "downstream");
  gst_bin_add(GST_BIN(e.pipeline), line.src);
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(e.webrtc), "sink_%u");
  GstPad* sink = gst_element_request_pad(e.webrtc, templ, nullptr, caps);
  if (sink == nullptr) {
    gst_caps_unref(caps);
    return false;
  }
  GstPad* src = gst_element_get_static_pad(line.src, "src");
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (kind == Kind::Video)
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, poster_data(p),
                      [](gpointer d) { delete static_cast<PosterRef*>(d); });
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans != nullptr) {
    // The codecs are set here, not left to the appsrc's caps event: that
    // comes from its streaming thread and may come after the answer is made.
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 nullptr);
    gst_object_unref(trans);
  }
  gst_caps_unref(caps);
  gst_object_unref(src);
  gst_object_unref(sink);
  return linked;
}

std::expected<std::unique_ptr<Engine>, std::string> make_engine(const LineChoice& choice,
                                                                const std::optional<Endpoint>& stun,
                                                                const PosterRef& p) {
  ensure_gst();
  auto e = std::make_unique<Engine>();
  e->pipeline = gst_pipeline_new(nullptr);
  e->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (e->pipeline == nullptr || e->webrtc == nullptr) return std::unexpected("webrtcbin is not installed");
  gst_bin_add(GST_BIN(e->pipeline), e->webrtc);
  gst_util_set_object_arg(G_OBJECT(e->webrtc), "bundle-policy", "max-bundle");
  if (stun) {
    const std::string url = "stun://" + stun->address().to_string() + ":" + std::to_string(stun->port());
    g_object_set(e->webrtc, "stun-server", url.c_str(), nullptr);
  }
  GstBus* bus = gst_element_get_bus(e->pipeline);
  gst_bus_set_sync_handler(bus, on_bus, poster_data(p), [](gpointer d) { delete static_cast<PosterRef*>(d); });
  gst_object_unref(bus);
  connect_signal(e->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), p);
  connect_signal(e->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), p);
  connect_signal(e->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), p);
  connect_signal(e->webrtc, "notify::connection-state", G_CALLBACK(on_peer_state), p);
  connect_signal(e->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), p);
  if (choice.video) {
    e->video.emplace();
    e->video->chosen = *choice.video;
    if (!add_line(*e, *e->video, Kind::Video, p)) return std::unexpected("the video line cannot be sent on");
  }
  if (choice.audio) {
    e->audio.emplace();
    e->audio->chosen = *choice.audio;
    if (!add_line(*e, *e->audio, Kind::Audio, p)) return std::unexpected("the audio line cannot be sent on");
  }
  if (gst_element_set_state(e->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::unexpected("the WebRTC pipeline does not start");
  return e;
}

// ---- the candidates of the answer ------------------------------------------------------

struct ParsedCandidate {
  int component = 0;
  std::string transport, ip, port, type;
};
std::optional<ParsedCandidate> parse_candidate(std::string_view line) {
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) != "candidate:") return std::nullopt;
  const auto w = sdp_words(line.substr(10));
  // foundation component transport priority ip port "typ" type …
  if (w.size() < 8 || w[6] != "typ") return std::nullopt;
  ParsedCandidate c;
  c.component = std::atoi(std::string(w[1]).c_str());
  c.transport = text::ascii_lower(w[2]);
  c.ip = std::string(w[4]);
  c.port = std::string(w[5]);
  c.type = std::string(w[7]);
  return c;
}

// The answer with exactly `candidates` on every m-section (all bundled on one transport).
std::string with_candidates(std::string_view answer, const std::vector<std::string>& candidates) {
  std::string out;
  bool in_media = false;
  auto close_media = [&] {
    if (!in_media) return;
    for (const auto& c : candidates) out += "a=" + c + "\r\n";
    out += "a=end-of-candidates\r\n";
  };
  while (!answer.empty()) {
    const auto nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    answer.remove_prefix(nl == std::string_view::npos ? answer.size() : nl + 1);
    if (line.empty()) continue;
    if (line.substr(0, 12) == "a=candidate:" || line == "a=end-of-candidates") continue;
    if (line.substr(0, 2) == "m=") {
      close_media();
      in_media = true;
    }
    out += line;
    out += "\r\n";
  }
  close_media();
  return out;
}

// ---- promises ----------------------------------------------------------------------

class PromiseRef {
 public:
  explicit PromiseRef(GstPromise* p) : p_(p) {}
  PromiseRef(const PromiseRef&) = delete;
  PromiseRef& operator=(const PromiseRef&) = delete;
  ~PromiseRef() { gst_promise_unref(p_); }

 private:
  GstPromise* p_;
};

// Emits `signal` with a fresh promise and waits for its reply, keeping the
// notes that come meanwhile in `kept`. The reply's structure (null when the
// reply carries none); nothing when the promise was not replied to.
asio::awaitable<std::optional<const GstStructure*>> await_promise(rt::Receiver<Note>& notes, std::vector<Note>& kept,
                                                   const std::function<void(GstPromise*)>& emit,
                                                   std::shared_ptr<PromiseRef>& holder, const PosterRef& p) {
  GstPromise* promise = gst_promise_new_with_change_func(on_reply, poster_data(p),
                                                         [](gpointer d) { delete static_cast<PosterRef*>(d); });
  holder = std::make_shared<PromiseRef>(promise);
  emit(promise);
  for (;;) {
    auto n = co_await notes.recv();
    if (!n) co_return std::nullopt;
    if (std::holds_alternative<Replied>(*n)) break;
    kept.push_back(std::move(*n));
  }
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) co_return std::nullopt;
  co_return gst_promise_get_reply(promise);
}

std::optional<std::string> reply_error(const std::optional<const GstStructure*>& got) {
  if (!got) return "no reply";
  const GstStructure* reply = *got;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string t = err != nullptr ? err->message : "error";
    if (err != nullptr) g_error_free(err);
    return t;
  }
  return std::nullopt;
}

const char* ice_state_name(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

std::string pt_text(const std::optional<Line>& l) {
  return l ? std::to_string(l->chosen.payload_type) : std::string("none");
}

// ---- the connection ----------------------------------------------------------------

// Stopping a pipeline waits for its threads: done on the blocking pool.
asio::awaitable<void> take_down(std::unique_ptr<Engine> engine) {
  if (!engine) co_return;
  Engine* raw = engine.release();
  auto job = [raw] { delete raw; };
  co_await rt::spawn_blocking(std::move(job));
}

class Connection {
 public:
  Connection(std::unique_ptr<Engine> engine, Endpoint local, rt::Sender<Bytes> inbound,
             std::shared_ptr<std::atomic<bool>> live, std::vector<MediaLine> offered, rt::Clock& clock)
      : engine_(std::move(engine)), local_(local), inbound_(std::move(inbound)), live_(std::move(live)),
        offered_(std::move(offered)), clock_(clock), created_(clock.now()) {}

  asio::awaitable<void> run(rt::Receiver<Command> commands, rt::Receiver<Note> notes, std::vector<Note> early) {
    for (Note& n : early) on_note(std::move(n));
    while (!dead_) {
      std::array<rt::Ready, 2> sources{rt::Ready(commands), rt::Ready(notes)};
      std::optional<std::size_t> which;
      if (connected_) {
        which = co_await rt::first_ready(sources);
      } else {
        which = co_await rt::first_ready(sources, clock_, created_ + kConnectLimit);
      }
      if (!which) {
        logger()->info("webrtc: the browser did not connect");
        break;
      }
      if (*which == 0) {
        auto c = commands.try_recv();
        if (!c) break;  // the Peer was dropped
        std::visit([this](auto& cmd) { write(cmd); }, *c);
      } else {
        auto n = notes.try_recv();
        if (!n) break;
        on_note(std::move(*n));
      }
    }
    dead_ = true;
    set_live(false);
    co_await take_down(std::move(engine_));
  }

 private:
  void write(const VideoCommand& c) { write(Kind::Video, c.packet); }
  void write(const AudioCommand& c) { write(Kind::Audio, c.packet); }

  void write(Kind kind, const PacketBytes& packet) {
    if (!connected_) return;
    const auto bytes = packet.data();
    const auto header = rtp::read_header(bytes);
    if (!header) return;
    const std::uint8_t ours = kind == Kind::Video ? kVideoPayloadType : kAudioPayloadType;
    std::optional<Line>& line = kind == Kind::Video ? engine_->video : engine_->audio;
    if (header->fields.payload_type != ours || !line) return;
    const std::uint64_t ext = extend_sequence(line->last_extended, header->fields.sequence);
    line->last_extended = ext;
    const std::size_t payload = header->payload_end - header->payload_begin;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, rtp::kHeaderSize + payload, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    rtp::write_header(std::span(map.data, map.size), {.payload_type = line->chosen.payload_type,
                                                      .marker = header->fields.marker,
                                                      .sequence = static_cast<std::uint16_t>(ext),
                                                      .timestamp = header->fields.timestamp,
                                                      .ssrc = line->ssrc});
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(header->payload_begin),
              bytes.begin() + static_cast<std::ptrdiff_t>(header->payload_end), map.data + rtp::kHeaderSize);
    gst_buffer_unmap(buf, &map);
    (void)gst_app_src_push_buffer(GST_APP_SRC(line->src), buf);  // takes the buffer; full: the oldest go
  }

  void on_note(Note n) {
    std::visit(quillory_base::Overload{
                   [this](PeerState& s) {
                     if (s.state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !connected_) {
                       connected_ = true;
                       logger()->info("webrtc: media lines (video: {}, audio: {})", pt_text(engine_->video),
                                      pt_text(engine_->audio));
                       if (engine_->video) set_live(true);
                     } else if (s.state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
                       fail("the peer connection failed");
                     }
                   },
                   [this](IceState& s) {
                     logger()->info("webrtc: ICE state (state: {})", ice_state_name(s.state));
                     if (s.state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                         s.state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
                       if (connected_ && engine_->video) set_live(true);
                     } else if (s.state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
                       set_live(false);
                     }
                   },
                   [this](ChannelData& d) { (void)inbound_.try_send(std::move(d.bytes)); },
                   [this](KeyFrameAsked&) { ask_key_frame(); },
                   [this](Failure& f) { fail(f.text); },
                   [](auto&) {},
               },
               n);
  }

  void fail(const std::string& why) {
    logger()->info("webrtc: the connection failed (error: {})", why);
    dead_ = true;
  }

  void ask_key_frame() { (void)inbound_.try_send(Bytes(kKeyFrameMessage.begin(), kKeyFrameMessage.end())); }

  void set_live(bool live) {
    if (live_->exchange(live, std::memory_order_acq_rel) == live) return;
    logger()->info("webrtc: the direct path changed (live: {})", live);
    ask_key_frame();
  }

  std::unique_ptr<Engine> engine_;
  Endpoint local_;
  rt::Sender<Bytes> inbound_;
  std::shared_ptr<std::atomic<bool>> live_;
  std::vector<MediaLine> offered_;
  rt::Clock& clock_;
  rt::Clock::time_point created_;
  bool connected_ = false;
  bool dead_ = false;
};

// Reads the notes until the engine has gathered, or `deadline` on the
// system clock; keeps the candidates' texts and every other note in order.
asio::awaitable<void> gather(rt::Receiver<Note>& notes, std::vector<Note>& kept, std::vector<std::string>& candidates,
                             rt::Clock::time_point deadline) {
  for (;;) {
    std::array<rt::Ready, 1> sources{rt::Ready(notes)};
    auto which = co_await rt::first_ready(sources, rt::system_clock(), deadline);
    if (!which) co_return;
    auto n = notes.try_recv();
    if (!n) co_return;
    if (auto* c = std::get_if<Candidate>(&*n)) {
      candidates.push_back(c->line);
    } else if (std::holds_alternative<GatheringDone>(*n)) {
      co_return;
    } else {
      kept.push_back(std::move(*n));
    }
  }
}

// An offer parsed for the engine; freed unless handed on.
struct SdpFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpFree>;

// The offer as the engine takes it: an SDP text with at least one media line.
std::expected<SdpMessage, std::string> parse_offer(const std::string& offer) {
  GstSDPMessage* raw = nullptr;
  ensure_gst();
  if (gst_sdp_message_new_from_text(offer.c_str(), &raw) != GST_SDP_OK || raw == nullptr)
    return std::unexpected("bad offer: not an SDP text");
  SdpMessage sdp(raw);
  if (gst_sdp_message_medias_len(sdp.get()) == 0) return std::unexpected("bad offer: no media lines");
  return sdp;
}

// Where the browser may reach us.
struct Addresses {
  Endpoint local;                     // the host candidate: our route's address, the probe socket's port
  std::optional<Endpoint> public_ep;  // what an allowed STUN server saw of the probe
  bool srflx = false;                 // the public address differs from the local one
};

// The host candidate's address, and our public one from the allowed servers
// only (a STUN probe from a socket of our own, closed again).
asio::awaitable<std::expected<Addresses, std::string>> find_addresses(const asio::any_io_executor& executor,
                                                                      const std::vector<Endpoint>& servers) {
  auto socket = udp_socket(executor);
  if (!socket) co_return std::unexpected("no UDP socket: " + socket.error());
  boost::system::error_code ec;
  const auto bound = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  const auto host_ip = local_ipv4().value_or(asio::ip::address_v4::loopback());
  Addresses out{.local = Endpoint(host_ip, bound.port()), .public_ep = std::nullopt, .srflx = false};
  if (!servers.empty()) out.public_ep = co_await public_address(*socket, servers, rand_bytes(), rt::system_clock());
  socket->close(ec);
  out.srflx = out.public_ep && out.public_ep->address() != out.local.address();
  co_return out;
}

// Accepts the offer and makes the answer: the answer's SDP text, or "the
// offer was refused: …". The notes that come meanwhile go to `kept`.
asio::awaitable<std::expected<std::string, std::string>> answer_offer(GstElement* w, SdpMessage sdp,
                                                                      rt::Receiver<Note>& notes_rx,
                                                                      std::vector<Note>& kept, const PosterRef& p) {
  std::shared_ptr<PromiseRef> promise;
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release());
  auto set_remote = [w, remote](GstPromise* pr) { g_signal_emit_by_name(w, "set-remote-description", remote, pr); };
  auto reply = co_await await_promise(notes_rx, kept, set_remote, promise, p);
  gst_webrtc_session_description_free(remote);
  if (auto err = reply_error(reply)) co_return std::unexpected("the offer was refused: " + *err);
  auto create = [w](GstPromise* pr) { g_signal_emit_by_name(w, "create-answer", nullptr, pr); };
  reply = co_await await_promise(notes_rx, kept, create, promise, p);
  if (auto err = reply_error(reply)) co_return std::unexpected("the offer was refused: " + *err);
  GstWebRTCSessionDescription* answer = nullptr;
  if (*reply != nullptr) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (answer == nullptr) co_return std::unexpected(std::string("the offer was refused: no answer"));
  auto set_local = [w, answer](GstPromise* pr) { g_signal_emit_by_name(w, "set-local-description", answer, pr); };
  reply = co_await await_promise(notes_rx, kept, set_local, promise, p);
  gchar* answer_text = gst_sdp_message_as_text(answer->sdp);
  std::string answer_sdp = answer_text;
  g_free(answer_text);
  gst_webrtc_session_description_free(answer);
  if (auto err = reply_error(reply)) co_return std::unexpected("the offer was refused: " + *err);
  co_return answer_sdp;
}

// The answer with the engine's candidates: its host candidate on our
// address, and its server-reflexive one when it carries the address our
// probe found. Fails without a host candidate.
asio::awaitable<std::expected<std::string, std::string>> with_our_candidates(rt::Receiver<Note>& notes_rx,
                                                                             std::vector<Note>& kept,
                                                                             const std::string& answer_sdp,
                                                                             const Addresses& addresses) {
  const Endpoint& local = addresses.local;
  std::vector<std::string> gathered;
  co_await gather(notes_rx, kept, gathered, rt::system_clock().now() + kGatherWait);
  std::vector<std::string> host, reflexive;
  std::string local_text, public_text = "none";
  for (const std::string& c : gathered) {
    auto pc = parse_candidate(c);
    if (!pc || pc->component != 1 || pc->transport != "udp") continue;
    if (pc->type == "host" && pc->ip == local.address().to_string() && host.empty()) {
      host.push_back(c);
      local_text = pc->ip + ":" + pc->port;
    }
    if (addresses.srflx && pc->type == "srflx" && pc->ip == addresses.public_ep->address().to_string() &&
        reflexive.empty()) {
      reflexive.push_back(c);
      public_text = pc->ip + ":" + pc->port;
    }
  }
  if (host.empty()) co_return std::unexpected(std::string("no host candidate on ") + local.address().to_string());
  host.insert(host.end(), reflexive.begin(), reflexive.end());
  logger()->info("webrtc: answered a browser offer (local: {}, public: {})", local_text, public_text);
  co_return with_candidates(answer_sdp, host);
}

}  // namespace

asio::awaitable<std::expected<Opened, std::string>> open(OpenArgs args) {
  rt::Clock& clock = args.clock != nullptr ? *args.clock : rt::system_clock();
  // The STUN servers the offer may name.
  const auto servers = allowed_stun(args.stun, args.allowed);
  if (servers.empty()) logger()->info("webrtc: no allowed STUN server in the offer — host candidate only");
  // The offered lines, and the offer without its multicast-DNS candidates.
  auto offered = media_lines(args.sdp);
  const std::string offer = without_mdns_candidates(args.sdp);
  auto sdp = parse_offer(offer);
  if (!sdp) co_return std::unexpected(sdp.error());
  // Where the browser may reach us.
  auto addresses = co_await find_addresses(args.executor, servers);
  if (!addresses) co_return std::unexpected(addresses.error());
  const Endpoint local = addresses->local;
  // The engine, asking the server that answered for its own server-reflexive candidate.
  auto [notes_tx, notes_rx] = rt::Channel<Note>::unbounded();
  auto p = std::make_shared<Poster>(Poster{std::move(notes_tx)});
  auto choice = choose_lines(offer);
  auto engine = make_engine(choice, addresses->srflx ? std::optional<Endpoint>(servers.front()) : std::nullopt, p);
  if (!engine) co_return std::unexpected(engine.error());
  // Accept the offer and make the answer, then put our candidates in it.
  std::vector<Note> kept;
  auto answered = co_await answer_offer((*engine)->webrtc, std::move(*sdp), notes_rx, kept, p);
  if (!answered) {
    co_await take_down(std::move(*engine));
    co_return std::unexpected(answered.error());
  }
  auto completed = co_await with_our_candidates(notes_rx, kept, *answered, *addresses);
  if (!completed) {
    co_await take_down(std::move(*engine));
    co_return std::unexpected(completed.error());
  }
  std::string answer_sdp = std::move(*completed);
  // The connection's task and its Peer.
  auto [cmd_tx, cmd_rx] = rt::Channel<Command>::unbounded();
  auto live = std::make_shared<std::atomic<bool>>(false);
  auto conn = std::make_shared<Connection>(std::move(*engine), local, args.inbound, live, std::move(offered), clock);
  auto body = [](std::shared_ptr<Connection> c, rt::Receiver<Command> cmds, rt::Receiver<Note> notes,
                 std::vector<Note> early) -> asio::awaitable<void> {
    co_await c->run(std::move(cmds), std::move(notes), std::move(early));
  };
  // Detached: the Peer owns the connection; dropping it closes the command
  // channel and the task ends after taking its engine down on the blocking
  // pool, which a cancel would cut short. It holds the connection by shared
  // pointer and its channels by value.
  rt::spawn(args.executor, body(conn, std::move(cmd_rx), std::move(notes_rx), std::move(kept)), "webrtc").detach();
  co_return Opened{.sdp = std::move(answer_sdp), .peer = std::make_shared<Peer>(std::move(cmd_tx), live)};
}

}  // namespace quillory::host::webrtc
