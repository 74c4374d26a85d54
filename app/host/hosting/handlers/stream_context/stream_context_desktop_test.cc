// The "stream" line of the session list reaches the shell's event listeners,
// on a real shell under a private X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "app/shell/gtk/shell.h"
#include "testing/shell_suite.h"

namespace quillory::host::handlers {
namespace {

using namespace std::chrono_literals;

class StreamReport : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->listen("session", [this](const std::string& payload) { sessions_.push_back(payload); });
  }
  // Runs the main loop until `n` session events have arrived.
  void wait_for(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sessions_.size() < n && std::chrono::steady_clock::now() < until) gtk_main_iteration_do(FALSE);
    ASSERT_EQ(sessions_.size(), n);
  }

  std::vector<std::string> sessions_;
};

TEST_F(StreamReport, EmitsAStreamSessionEvent) {
  report_stream(*app_, "482 913 056", 7, "KMS · screen + control");
  wait_for(1);
  EXPECT_EQ(sessions_[0], R"({"kind":"stream","peer":"482 913 056","sid":7,"detail":"KMS · screen + control"})");
}

TEST_F(StreamReport, TheAnnouncementEndsWithTheEvent) {
  auto ctx = StreamContext::for_session({.app = app_.get(), .sid = 3, .peer = "direct"});
  wire::StreamReq req;
  req.transmit_audio = false;
  announce_stream(ctx, {.summary = "s", .detail = "Software (CPU) · 720p"}, MediaDest{}, req, "ffmpeg");
  wait_for(1);
  EXPECT_EQ(sessions_[0], R"({"kind":"stream","peer":"direct","sid":3,"detail":"Software (CPU) · 720p"})");
}

}  // namespace
}  // namespace quillory::host::handlers
