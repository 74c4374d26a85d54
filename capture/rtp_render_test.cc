// RtpSender's packets shown by the real renderer (quillory-render on Xvfb):
// an H.264 clip sent access unit by access unit until the renderer reports
// the picture's size. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/proc/owned.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "capture/rtp.h"
#include "testing/h264_clip.h"
#include "testing/rtp_sender.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace rtp = quillory_capture::rtp;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kPort = 5004;


TEST(RtpSenderRender, TheRendererShowsTheStream) {
  auto x = quillory_testing::Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << x.error();
  quillory_testing::TempDir dir;
  const auto units =
      quillory_testing::h264_access_units(dir.path() / "clip.h264", "testsrc2=size=320x240:rate=30", 30);
  ASSERT_EQ(units.size(), 30u);
  quillory_testing::write_h264_sdp(dir.path() / "video.sdp", kPort);

  proc::Command cmd(QUILLORY_RENDER_BIN);
  cmd.arg((dir.path() / "video.sdp").string()).env("DISPLAY", x->display()).die_with_parent();
  cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Null);
  auto child = proc::OwnedChild::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  std::atomic<bool> shown{false};
  std::string dims;
  std::thread reader([&, fd = child->get().take_stdout()]() mutable {
    proc::LineReader lines(std::move(fd));
    for (;;) {
      auto line = lines.next_raw_line();
      if (!line || !*line) return;
      if ((*line)->starts_with("vidsink-dims ") && !shown) {
        dims = **line;
        shown = true;
      }
    }
  });

  sockaddr_storage dest{};
  auto* a = reinterpret_cast<sockaddr_in*>(&dest);
  a->sin_family = AF_INET;
  a->sin_port = htons(kPort);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto sender = rtp::RtpSender::create(dest);
  ASSERT_TRUE(sender);
  // The renderer may start listening after the first units: the clip loops
  // (a key frame every ten pictures) until it reports a picture.
  std::uint32_t ts = 0;
  for (int i = 0; i < 30 * 40 && !shown; ++i) {
    (void)sender->send_access_unit(units[static_cast<std::size_t>(i) % units.size()], ts += 3000);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(shown.load());
  child = std::unexpected(std::string("stopped"));  // killed: its output ends
  reader.join();
  EXPECT_NE(dims.find("320"), std::string::npos) << dims;
  EXPECT_NE(dims.find("240"), std::string::npos) << dims;
}

}  // namespace
