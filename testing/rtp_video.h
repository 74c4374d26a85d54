#pragma once

// The viewer's end of a host video stream, for tests: H.264 RTP packets
// (payload type 96: single NAL units, STAP-A, FU-A) put back together into
// access units at the marker bit and decoded with libavcodec. Each decoded
// picture is summed up by its size, the colour at a quarter of its width and
// height (away from the pointer, which X servers start in the centre) and whether it
// was a key frame; a decoder asked to keep the pictures also keeps each
// one's samples.
//
//   quillory_testing::RtpVideoDecoder dec;
//   for (auto& frame : dec.feed(datagram)) if (frame.key) ++keys;
//   dec.keep_planes();
//   for (auto& frame : dec.feed(datagram)) auto [r, g, b] = frame.planes->rgb(10, 20);
//
//   auto rx = quillory_testing::UdpIntake::bind();     // 127.0.0.1, a free port
//   auto got = rx->receive(std::chrono::milliseconds(500));
//
//   quillory_testing::DecodedStream seen;   // fed on one thread, read on another
//   seen.feed(datagram);  … seen.any_since(mark, [](const auto& f) { return f.key; });
//
// One thread at a time per object, but for DecodedStream.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillory_testing {

// A decoded picture's samples: 8-bit 4:2:0 planes, the chroma ones of
// half the width and height, rows their width apart.
struct DecodedPlanes {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
  // The colour at (x, y) under the BT.709 matrix with limited-range luma
  // (the host's streams), 0 to 255 a channel.
  std::array<int, 3> rgb(int x, int y) const;
};

struct DecodedFrame {
  int width = 0, height = 0;
  std::uint8_t r = 0, g = 0, b = 0;  // at (width / 4, height / 4), BT.601 from the YUV planes
  bool key = false;
  int format = -1;                   // the decoder's AVPixelFormat
  std::uint8_t y = 0, u = 0, v = 0;  // the samples there
  std::uint32_t rtp_timestamp = 0;   // of the access unit's last packet
  std::shared_ptr<const DecodedPlanes> planes;  // only when the decoder keeps them (a 4:2:0 picture)
  bool reddish() const { return r > 150 && g < 90 && b < 90; }
  bool bluish() const { return b > 150 && r < 90 && g < 90; }
};

class RtpVideoDecoder {
 public:
  RtpVideoDecoder();
  ~RtpVideoDecoder();
  RtpVideoDecoder(const RtpVideoDecoder&) = delete;
  RtpVideoDecoder& operator=(const RtpVideoDecoder&) = delete;

  // One RTP datagram; the pictures it completed. Non-RTP bytes and other
  // payload types are ignored.
  std::vector<DecodedFrame> feed(std::span<const std::uint8_t> datagram);
  // From now on each decoded 4:2:0 picture's samples come with it.
  void keep_planes();
  std::uint64_t packets() const { return packets_; }
  // The datagrams' bytes fed so far (RTP headers included).
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
};

// The pictures of one RTP stream decoded so far, for tests that feed it on
// one thread and look at it on another. Thread-safety: any thread.
class DecodedStream {
 public:
  // Decodes `datagram` (as RtpVideoDecoder::feed) and keeps what it completed.
  void feed(std::span<const std::uint8_t> datagram) {
    std::lock_guard lock(mu_);
    for (auto& f : decoder_.feed(datagram)) frames_.push_back(std::move(f));
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // Whether a picture from index `from` on satisfies `pred`.
  template <class Pred>
  bool any_since(std::size_t from, Pred pred) {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < frames_.size(); ++i) {
      if (pred(frames_[i])) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  RtpVideoDecoder decoder_;          // guarded by mu_
  std::vector<DecodedFrame> frames_;  // guarded by mu_
};

// A UDP socket on 127.0.0.1.
class UdpIntake {
 public:
  static std::expected<UdpIntake, std::string> bind();
  UdpIntake(UdpIntake&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  ~UdpIntake();
  std::uint16_t port() const { return port_; }
  // The next datagram, or none after `wait`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait);

 private:
  UdpIntake(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quillory_testing
