#pragma once

// A small window manager for tests of window tools: it announces EWMH
// support, maps the windows clients ask to map, keeps _NET_CLIENT_LIST in
// mapping order and _NET_ACTIVE_WINDOW on the newest or the activated one,
// and honours activation requests (_NET_ACTIVE_WINDOW client messages to
// the root window) or, when told to refuse, ignores them.
//
//   auto wm = quillory_testing::EwmhWm::start(xvfb->display());
//   ASSERT_TRUE(wm) << wm.error();
//   (*wm)->refuse_activation(true);
//
// Thread-safety: the manager runs on a thread of its own with its own X
// connection; the methods may be called from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace quillory_testing {

class EwmhWm {
 public:
  // Connects to `display` and takes the root window's redirection; fails
  // when another manager holds it or the display cannot be opened.
  static std::expected<std::unique_ptr<EwmhWm>, std::string> start(const std::string& display);
  ~EwmhWm();
  EwmhWm(const EwmhWm&) = delete;
  EwmhWm& operator=(const EwmhWm&) = delete;

  void refuse_activation(bool refuse) { refuse_ = refuse; }
  // Activation requests seen so far.
  int requests() const { return requests_; }
  // The number of managed windows (mapped and still there).
  std::size_t clients() const { return clients_; }

 private:
  struct State;
  explicit EwmhWm(std::unique_ptr<State> state);
  void run();

  std::unique_ptr<State> state_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> clients_{0};
  std::jthread thread_;
};

}  // namespace quillory_testing
