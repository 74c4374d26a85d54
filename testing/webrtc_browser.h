#pragma once

// A web browser's WebRTC end, for tests of the host's browser path, built on
// webrtcbin: it offers to receive H.264 (payload type 96, packetization mode
// 1, key-frame requests by PLI) and Opus (111), with one data channel, and
// waits for its ICE candidates before it gives the offer (no trickling, as
// the session's offer carries the whole text). Received video is decoded with
// libavcodec (RtpVideoDecoder); like a browser, it asks for a key frame when
// its video stays undecodable for kUndecodedAsk packets.
//
//   auto b = quillory_testing::WebrtcBrowser::create();
//   send(RtcOffer{(*b)->offer(), {"stun:10.0.0.1:3478"}});
//   (*b)->answer(reply.sdp);
//   eventually([&] { return (*b)->frames() >= 30; });
//   (*b)->send_text(R"({"Input":…})");
//
// Every call is safe from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillory_testing {

class WebrtcBrowser {
 public:
  static std::expected<std::unique_ptr<WebrtcBrowser>, std::string> create();
  ~WebrtcBrowser();

  const std::string& offer() const;
  // Takes the host's answer; the reason when webrtcbin refuses it.
  std::expected<void, std::string> answer(const std::string& sdp);
  bool connected() const;
  bool channel_open() const;
  // One message on the data channel; false while it is not open.
  bool send_text(const std::string& text);
  // Asks the host for a key frame (a PLI from the video receiver).
  void request_key_frame();

  int frames() const;      // decoded pictures
  int key_frames() const;  // of which key frames
  int video_packets() const;
  int audio_packets() const;
  int candidates_in_offer() const;

  struct Impl;

 private:
  explicit WebrtcBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives the test's network namespace an address ICE will use (ICE skips
// loopback): a veth pair whose first end has `ip`/24 and carries the default
// route. Once per process; later calls do nothing. Throws when `ip` fails.
void add_namespace_address(const std::string& ip);

// The host encoders' stand-in, as RTP with our payload types: live 320x240
// H.264 at 30 frames a second (96), with a key frame and its parameter sets
// only at the start and when key_frame() asks, or a live Opus tone (97);
// handed to `out` packet by packet or sent to 127.0.0.1:`port`.
class RtpSource {
 public:
  using Out = std::function<void(std::vector<std::uint8_t>)>;
  static std::unique_ptr<RtpSource> h264(Out out);
  static std::unique_ptr<RtpSource> h264_to(std::uint16_t port);
  static std::unique_ptr<RtpSource> opus(Out out);
  ~RtpSource();
  RtpSource(const RtpSource&) = delete;
  RtpSource& operator=(const RtpSource&) = delete;
  void key_frame();  // video only

 private:
  RtpSource(Out out, const std::string& line);
  Out out_;
  void* pipeline_ = nullptr;  // GstElement
};

}  // namespace quillory_testing
