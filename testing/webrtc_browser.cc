#include "testing/webrtc_browser.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/gateways/router_netns.h"
#include "testing/rtp_video.h"

namespace quillory_testing {

struct WebrtcBrowser::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::string offer;
  std::mutex mu;
  std::vector<std::string> candidates;  // guarded by mu
  GstPad* video_pad = nullptr;          // guarded by mu
  RtpVideoDecoder decoder;              // guarded by mu
  std::atomic<int> frames{0}, key_frames{0}, audio{0};
  int undecoded = 0;  // video packets since the last picture or key-frame ask; guarded by mu
  std::atomic<bool> open{false};

  ~Impl() {
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (channel != nullptr) g_object_unref(channel);
    if (video_pad != nullptr) gst_object_unref(video_pad);
  }
};

namespace {

using Impl = WebrtcBrowser::Impl;

constexpr int kUndecodedAsk = 30;  // packets: about a second of the test video

const GstStructure* wait_reply(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  return gst_promise_get_reply(p);
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  const char* media = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : nullptr;
  GstMapInfo map;
  if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    if (media != nullptr && std::string(media) == "video") {
      bool ask = false;
      {
        std::lock_guard lock(impl->mu);
        const auto got = impl->decoder.feed(std::span<const std::uint8_t>(map.data, map.size));
        for (const auto& f : got) {
          ++impl->frames;
          if (f.key) ++impl->key_frames;
        }
        impl->undecoded = got.empty() ? impl->undecoded + 1 : 0;
        // As a browser does: video it cannot decode for a while asks for a key frame.
        if (impl->undecoded >= kUndecodedAsk) {
          impl->undecoded = 0;
          ask = true;
        }
      }
      if (ask) {
        GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
      }
    } else {
      ++impl->audio;
    }
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void on_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, impl, nullptr);
  gst_bin_add(GST_BIN(impl->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  if (media != nullptr && std::string(media) == "video") {
    std::lock_guard lock(impl->mu);
    if (impl->video_pad == nullptr) impl->video_pad = GST_PAD(gst_object_ref(pad));
  }
  gst_caps_unref(caps);
}

void on_candidate(GstElement*, guint, gchar* c, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::lock_guard lock(impl->mu);
  impl->candidates.emplace_back(c);
}

void on_open(GObject*, gpointer data) { static_cast<Impl*>(data)->open = true; }

// The text with `cands` at the end of every m-section.
std::string with_candidates(const std::string& sdp, const std::vector<std::string>& cands) {
  std::string out, block;
  for (const auto& c : cands) block += "a=" + c + "\r\n";
  block += "a=end-of-candidates\r\n";
  bool in_media = false;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t nl = sdp.find("\r\n", at);
    if (nl == std::string::npos) nl = sdp.size();
    const std::string line = sdp.substr(at, nl - at);
    at = nl + 2;
    if (line.rfind("m=", 0) == 0) {
      if (in_media) out += block;
      in_media = true;
    }
    if (line.rfind("a=candidate:", 0) == 0 || line == "a=end-of-candidates") continue;
    out += line + "\r\n";
  }
  if (in_media) out += block;
  return out;
}

}  // namespace

WebrtcBrowser::WebrtcBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebrtcBrowser::~WebrtcBrowser() = default;

std::expected<std::unique_ptr<WebrtcBrowser>, std::string> WebrtcBrowser::create() {
  gst_init(nullptr, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->webrtc == nullptr) return std::unexpected("no webrtcbin");
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  gst_util_set_object_arg(G_OBJECT(impl->webrtc), "bundle-policy", "max-bundle");
  g_signal_connect(impl->webrtc, "pad-added", G_CALLBACK(on_pad), impl.get());
  g_signal_connect(impl->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), impl.get());
  const char* video =
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true";
  const char* audio = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                      "encoding-params=(string)2";
  for (const char* c : {video, audio}) {
    GstCaps* caps = gst_caps_from_string(c);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(impl->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t == nullptr) return std::unexpected("no transceiver");
    gst_object_unref(t);
  }
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::unexpected("pipeline does not start");
  g_signal_emit_by_name(impl->webrtc, "create-data-channel", "input", nullptr, &impl->channel);
  if (impl->channel == nullptr) return std::unexpected("no data channel");
  g_signal_connect(impl->channel, "on-open", G_CALLBACK(on_open), impl.get());

  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(impl->webrtc, "create-offer", nullptr, p);
  const GstStructure* reply = wait_reply(p);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply != nullptr) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(p);
  if (offer == nullptr) return std::unexpected("no offer");
  p = gst_promise_new();
  g_signal_emit_by_name(impl->webrtc, "set-local-description", offer, p);
  wait_reply(p);
  gst_promise_unref(p);
  // Every candidate before the offer goes: the session carries no trickling.
  for (int i = 0; i < 500; ++i) {
    GstWebRTCICEGatheringState st{};
    g_object_get(impl->webrtc, "ice-gathering-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  {
    std::lock_guard lock(impl->mu);
    impl->offer = with_candidates(text, impl->candidates);
  }
  g_free(text);
  gst_webrtc_session_description_free(offer);
  return std::unique_ptr<WebrtcBrowser>(new WebrtcBrowser(std::move(impl)));
}

const std::string& WebrtcBrowser::offer() const { return impl_->offer; }

std::expected<void, std::string> WebrtcBrowser::answer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return std::unexpected("bad answer");
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, p);
  const GstStructure* reply = wait_reply(p);
  std::string error;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    error = err ? err->message : "error";
    if (err) g_error_free(err);
  }
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

bool WebrtcBrowser::connected() const {
  GstWebRTCPeerConnectionState st{};
  g_object_get(impl_->webrtc, "connection-state", &st, nullptr);
  return st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}
bool WebrtcBrowser::channel_open() const { return impl_->open.load(); }

bool WebrtcBrowser::send_text(const std::string& text) {
  if (!impl_->open) return false;
  g_signal_emit_by_name(impl_->channel, "send-string", text.c_str());
  return true;
}

void WebrtcBrowser::request_key_frame() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->video_pad != nullptr) pad = GST_PAD(gst_object_ref(impl_->video_pad));
  }
  if (pad == nullptr) return;
  gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

int WebrtcBrowser::frames() const { return impl_->frames.load(); }
int WebrtcBrowser::key_frames() const { return impl_->key_frames.load(); }
int WebrtcBrowser::video_packets() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->decoder.packets());
}
int WebrtcBrowser::audio_packets() const { return impl_->audio.load(); }
int WebrtcBrowser::candidates_in_offer() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->candidates.size());
}

namespace {
constexpr const char* kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
    "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=100000 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1200 config-interval=-1 ! ";
constexpr const char* kOpus =
    "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=97 ! ";
constexpr const char* kToOut = "appsink name=out sync=false";
}  // namespace

std::unique_ptr<RtpSource> RtpSource::h264(Out out) {
  return std::unique_ptr<RtpSource>(new RtpSource(std::move(out), std::string(kH264) + kToOut));
}
std::unique_ptr<RtpSource> RtpSource::h264_to(std::uint16_t port) {
  return std::unique_ptr<RtpSource>(
      new RtpSource({}, std::string(kH264) + "udpsink host=127.0.0.1 sync=false port=" + std::to_string(port)));
}
std::unique_ptr<RtpSource> RtpSource::opus(Out out) {
  return std::unique_ptr<RtpSource>(new RtpSource(std::move(out), std::string(kOpus) + kToOut));
}

RtpSource::RtpSource(Out out, const std::string& line) : out_(std::move(out)) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &err);
  if (err != nullptr) throw std::runtime_error(err->message);
  pipeline_ = pipeline;
  if (GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "out")) {
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = [](GstAppSink* s, gpointer data) {
      GstSample* sample = gst_app_sink_pull_sample(s);
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(sample);
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        static_cast<RtpSource*>(data)->out_(std::vector<std::uint8_t>(map.data, map.data + map.size));
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cbs, this, nullptr);
    gst_object_unref(appsink);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

RtpSource::~RtpSource() {
  auto* pipeline = static_cast<GstElement*>(pipeline_);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

void RtpSource::key_frame() {
  GstElement* enc = gst_bin_get_by_name(GST_BIN(static_cast<GstElement*>(pipeline_)), "enc");
  GstPad* src = gst_element_get_static_pad(enc, "src");
  gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(src);
  gst_object_unref(enc);
}

void add_namespace_address(const std::string& ip) {
  static std::once_flag once;
  std::call_once(once, [&] {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "add", "q0", "type", "veth", "peer", "name", "q1"},
          {"ip", "addr", "add", ip + "/24", "dev", "q0"},
          {"ip", "link", "set", "q1", "up"},
          {"ip", "link", "set", "q0", "up"},
          {"ip", "route", "add", "default", "dev", "q0"}}) {
      auto r = gateways::run_command(argv);
      if (!r) throw std::runtime_error(r.error());
    }
  });
}

}  // namespace quillory_testing
