#pragma once

// The GStreamer side of a Wayland capture, apart from the screen-cast
// handshake: for wayland.cc and for tests that look inside a running
// pipeline (its encoder element, its failed flag).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"
#include "core/capture/screencast.h"
#include "core/capture/wayland.h"

typedef struct _GstElement GstElement;

namespace quillory_core::capture::internal {

// Shared between a capture and its two watchers.
struct CaptureFlags {
  std::atomic<bool> failed{false};
  std::atomic<bool> short_gop{false};
  std::atomic<bool> stop{false};
};

// Bus poll interval of the watcher: end-of-stream or an error is seen within it.
inline constexpr std::chrono::milliseconds kBusPoll{250};
// Key frames while short GOP is on.
inline constexpr std::chrono::milliseconds kShortGopInterval{500};
// How long one attempt waits for PLAYING.
inline constexpr std::chrono::seconds kPlayingLimit{3};
inline constexpr int kAttempts = 3;
// Delay before attempt n: n times this.
inline constexpr std::chrono::milliseconds kRetryStep{300};

class PipelineCapture final : public WaylandCapture {
 public:
  // The watchers run on `executor`; the capture keeps them.
  PipelineCapture(std::optional<Source> source, GstElement* pipeline, GstElement* venc,
                  quillory_base::rt::Clock& clock, boost::asio::any_io_executor executor);
  ~PipelineCapture() override;

  bool set_bitrate(std::uint32_t kbps) override;
  void set_short_gop(bool on) override;
  bool request_keyframe() override;
  boost::asio::awaitable<void> stop() && override;

  GstElement* pipeline() const { return pipeline_; }
  GstElement* encoder() const { return venc_; }
  bool failed() const { return flags_->failed.load(); }
  const std::shared_ptr<CaptureFlags>& flags() const { return flags_; }
  // The bus watcher and the key-frame ticker; stop() ends them.
  quillory_base::rt::SharedTaskSet& watchers() { return watchers_; }

 private:
  void end_pipeline();
  std::optional<Source> source_;
  GstElement* pipeline_ = nullptr;
  GstElement* venc_ = nullptr;
  quillory_base::rt::Clock& clock_;
  std::shared_ptr<CaptureFlags> flags_ = std::make_shared<CaptureFlags>();
  quillory_base::rt::SharedTaskSet watchers_;  // last: dropped first, which cancels them
};

// Sets the encoder's bitrate as set_bitrate() does ("bitrate" in kbit/s, else
// "bps" in bit/s saturating at u32); false without either property.
bool set_encoder_bitrate(GstElement* venc, std::uint32_t kbps);

// The whole start with an injected clock (delays, watchers, the close bound).
boost::asio::awaitable<std::expected<Started, std::string>> start(StartRequest request,
                                                                  quillory_base::rt::Clock& clock);

}  // namespace quillory_core::capture::internal
