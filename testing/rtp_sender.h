#pragma once

// A real H.264 RTP source for tests of the viewer's side: an ffmpeg child
// that sends a flat colour (or any input of its own) to 127.0.0.1:port, and
// the SDP file that describes such a stream.
//
//   quillory_testing::ColourSender sender(5004, {.colour = "0x20d0a0"});
//   quillory_testing::write_h264_sdp(dir / "video.sdp", 5004);
//   auto clip = quillory_testing::spawn_ffmpeg_rtp({"-i", path, "-c", "copy"}, 5004);  // ends with the clip
//
// Thread: one owner; the child is killed when the sender goes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory_testing {

struct SenderOptions {
  std::string colour = "0x3070c0";
  std::string range = "tv";  // "pc" for full-range input
  int gop = 30;
  std::string size = "640x480";
  // Filters drawn over the colour before the conversion (for example
  // "drawbox=x=0:y=0:w=80:h=60:color=red:t=fill"); none when empty.
  std::string draw;
};

// An ffmpeg child that sends what `input` gives (its input and codec
// options), read at its own pace (-re), as RTP to 127.0.0.1:port; nothing,
// with a failed expectation, when it did not start. It ends with the input
// or when this process does.
inline std::optional<proc::Child> spawn_ffmpeg_rtp(std::vector<std::string> input, int port) {
  proc::Command cmd("ffmpeg");
  cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-re"});
  cmd.args(std::move(input));
  cmd.args({"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)})
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Null)
      .die_with_parent();
  auto child = proc::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  return std::move(*child);
}

// An ffmpeg RTP sender of a flat colour on 127.0.0.1:port; killed on drop.
class ColourSender {
 public:
  explicit ColourSender(int port, const SenderOptions& o = {}) {
    const std::string format = o.range == "pc" ? "yuvj420p" : "yuv420p";
    auto child = spawn_ffmpeg_rtp(
        {"-f", "lavfi", "-i", "color=c=" + o.colour + ":size=" + o.size + ":rate=30", "-vf",
         (o.draw.empty() ? "" : o.draw + ",") + "scale=out_color_matrix=bt709:out_range=" + o.range + ",format=" + format,
         "-color_range", o.range, "-colorspace", "bt709", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
         "zerolatency", "-g", std::to_string(o.gop)},
        port);
    if (child) child_ = std::move(*child);
  }
  ~ColourSender() { stop(); }
  void stop() {
    if (!child_.running()) return;
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  quillory_base::proc::Child child_;
};

// The SDP of an H.264 RTP stream (payload type 96) arriving on 127.0.0.1:port.
inline void write_h264_sdp(const std::filesystem::path& path, int port) {
  std::ofstream(path) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      << "a=fmtp:96 packetization-mode=1\r\n";
}

}  // namespace quillory_testing
