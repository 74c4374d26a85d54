#pragma once

// For tests of the code around the in-process Wayland capture: a capture
// that records what it is asked in a FakeCaptureLog, which the test keeps and
// which outlives the capture.
//
//   auto log = std::make_shared<quillory_testing::FakeCaptureLog>();
//   LinuxCapture cap(quillory_testing::fake_capture(log));
//   cap.set_bitrate(4000);   // log->bitrates() == {4000}
//
// Thread-safety: the log may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/capture/wayland.h"

namespace quillory_testing {

class FakeCaptureLog {
 public:
  std::vector<std::uint32_t> bitrates() const { return locked(bitrates_); }
  std::vector<bool> short_gops() const { return locked(short_gops_); }
  int keyframes() const { return locked(keyframes_); }
  int stops() const { return locked(stops_); }
  int drops() const { return locked(drops_); }
  // Whether set_bitrate reports success (an encoder with a bitrate property).
  void set_has_bitrate(bool on) {
    std::lock_guard lock(mu_);
    has_bitrate_ = on;
  }

  bool bitrate(std::uint32_t kbps) {
    std::lock_guard lock(mu_);
    bitrates_.push_back(kbps);
    return has_bitrate_;
  }
  void short_gop(bool on) {
    std::lock_guard lock(mu_);
    short_gops_.push_back(on);
  }
  void keyframe() {
    std::lock_guard lock(mu_);
    ++keyframes_;
  }
  void stopped() {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  void dropped() {
    std::lock_guard lock(mu_);
    ++drops_;
  }

 private:
  template <class T>
  T locked(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  mutable std::mutex mu_;
  std::vector<std::uint32_t> bitrates_;
  std::vector<bool> short_gops_;
  int keyframes_ = 0, stops_ = 0, drops_ = 0;
  bool has_bitrate_ = true;
};

// drops() counts captures released without stop().
class FakeWaylandCapture final : public quillory_core::capture::WaylandCapture {
 public:
  explicit FakeWaylandCapture(std::shared_ptr<FakeCaptureLog> log) : log_(std::move(log)) {}
  ~FakeWaylandCapture() override {
    if (!stopped_) log_->dropped();
  }
  bool set_bitrate(std::uint32_t kbps) override { return log_->bitrate(kbps); }
  void set_short_gop(bool on) override { log_->short_gop(on); }
  bool request_keyframe() override {
    log_->keyframe();
    return true;
  }
  boost::asio::awaitable<void> stop() && override {
    stopped_ = true;
    log_->stopped();
    co_return;
  }

 private:
  std::shared_ptr<FakeCaptureLog> log_;
  bool stopped_ = false;
};

inline std::unique_ptr<quillory_core::capture::WaylandCapture> fake_capture(std::shared_ptr<FakeCaptureLog> log) {
  return std::make_unique<FakeWaylandCapture>(std::move(log));
}

}  // namespace quillory_testing
