#pragma once

// A capture request that the protocol takes as valid: 1920 × 1080 at 60 fps
// and 8000 kb/s in H.264 to rtp://127.0.0.1:5004, every other field at its
// default. Tests change the fields they are about.
//
//   protocol::CaptureStart c = h264_capture();
//   c.codec = "av1";

#include "desktop_helper/protocol/protocol.h"

namespace quillory_desktop_helper::testing {

inline protocol::CaptureStart h264_capture() {
  protocol::CaptureStart c;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.bitrate_kbps = 8000;
  c.dest = "rtp://127.0.0.1:5004";
  c.codec = "h264";
  return c;
}

}  // namespace quillory_desktop_helper::testing
