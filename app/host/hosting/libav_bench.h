#pragma once

// What the in-process encoder's benchmarks share: their private screen, the
// CPU time the program and its children have used, RTP frames counted as
// they arrive, and the parameters of a low-latency libx264 stream of that
// screen to a loopback port.
//
//   if (!libav_bench::start_screen(xvfb)) return 1;
//   const double before = libav_bench::cpu_self();
//   auto host = libav::LibavHost::start(libav_bench::params(xvfb.display(), 1280, 720, 30, port), threads);
//   libav_bench::wait_frames(intake, 90);
//   const double used = libav_bench::cpu_self() - before;

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/host/hosting/libav.h"
#include "testing/rtp_video.h"
#include "testing/xvfb.h"

namespace quillory::host::libav_bench {

// Starts the benchmarks' screen, a private 1920x1080 Xvfb, in `screen`, with
// the encoder's own key-frame interval; false, said on stderr, when no Xvfb
// starts. Call it before any thread starts, as the painter's fork wants.
inline bool start_screen(std::optional<quillory_testing::Xvfb>& screen) {
  ::unsetenv("QUILLORY_IDR_SEC");
  auto x = quillory_testing::Xvfb::start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "no Xvfb: %s\n", x.error().c_str());
    return false;
  }
  screen.emplace(std::move(*x));
  return true;
}

inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system seconds of this program's threads.
inline double cpu_self() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Of its children that ended and were waited for.
inline double cpu_children() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Counts RTP frames (marker bit) at `in` until `n`; false on a stall.
inline bool wait_frames(quillory_testing::UdpIntake& in, std::size_t n) {
  std::size_t frames = 0;
  while (frames < n) {
    auto d = in.receive(std::chrono::milliseconds(3000));
    if (!d) return false;
    if (d->size() >= 2 && ((*d)[1] & 0x80) != 0) ++frames;
  }
  return true;
}

// libx264 at low latency, 8000 kbps, from `display` to 127.0.0.1:`port`.
inline libav::Params params(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                            std::uint16_t port) {
  libav::Params p;
  p.dest = "127.0.0.1:" + std::to_string(port);
  p.display = display;
  p.width = w;
  p.height = h;
  p.fps = fps;
  p.kbps = 8000;
  p.low_latency = true;
  p.codec = libav::VCodec::H264;
  p.encoder = libav::HwEncoder::Software;
  return p;
}

}  // namespace quillory::host::libav_bench
