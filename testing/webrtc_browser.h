#pragma once

// A web browser's WebRTC end, for tests of the host's browser path, built on
// webrtcbin: it offers to receive H.264 (payload type 96, packetization mode
// 1, key-frame requests by PLI) and Opus (111), with one data channel, and
// waits for its ICE candidates before it gives the offer (no trickling, as
// the session's offer carries the whole text). Received video is decoded with
// libavcodec (RtpVideoDecoder).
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
  int audio_packets() const;
  int candidates_in_offer() const;

  struct Impl;

 private:
  explicit WebrtcBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host encoder's stand-in: live 320x240 H.264 at 30 frames a second as
// RTP with payload type 96, with a key frame (and its parameter sets) only
// at the start and when key_frame() asks, handed to `out` packet by packet
// or sent to 127.0.0.1:`port`.
class H264RtpSource {
 public:
  explicit H264RtpSource(std::function<void(std::vector<std::uint8_t>)> out);
  explicit H264RtpSource(std::uint16_t port);
  ~H264RtpSource();
  H264RtpSource(const H264RtpSource&) = delete;
  H264RtpSource& operator=(const H264RtpSource&) = delete;
  void key_frame();

 private:
  void start(const std::string& sink);
  std::function<void(std::vector<std::uint8_t>)> out_;
  void* pipeline_ = nullptr;  // GstElement
};

}  // namespace quillory_testing
