#pragma once

// Test doubles of the play loop's tests: a PlayEnv that records every event
// and feature call, and a fake renderer whose standard input is a pipe read
// back line by line.
//
//   hold::test::RecordingEnv env(state);
//   hold::test::FakeRenderer renderer;
//   renderer.lines();                 // every complete line written so far

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shared/state/play_session_test_support.h"
#include "app/viewer/play/host_messages.h"
#include "app/viewer/play/play_env.h"

namespace quillory::play::hold::test {

using state::test::play_record;

class RecordingEnv : public PlayEnv {
 public:
  using PlayEnv::PlayEnv;
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  bool clipboard_seen(std::uint32_t xfer, std::optional<std::uint64_t>) override {
    std::lock_guard lock(mu);
    return seen_xfers.contains(xfer);
  }
  void sharebox_remove(std::uint64_t play) override { note("sharebox_remove " + std::to_string(play)); }
  void files_window_close(std::uint64_t play) override { note("files_window_close " + std::to_string(play)); }
  void terminal_close(std::uint64_t play) override { note("terminal_close " + std::to_string(play)); }
  void terminal_on_msg(std::uint64_t, const wire::DataMsg&) override { note("terminal_on_msg"); }
  void remember_rate(std::string_view peer, std::uint32_t kbps) override {
    note("remember " + std::string(peer) + " " + std::to_string(kbps));
  }

  std::vector<std::pair<std::string, std::string>> taken_events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> taken_calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
  std::vector<std::string> calls;                           // guarded by mu
  std::set<std::uint32_t> seen_xfers;                       // guarded by mu

 private:
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

// The renderer's standard input as a pipe; the test reads what was written.
class FakeRenderer {
 public:
  FakeRenderer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = quillory_base::proc::Fd(fds[0]);
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      std::lock_guard lock(input->mu);
      input->value = quillory_base::proc::Fd(fds[1]);
    }
  }
  // Every complete line so far, without its line feed.
  std::vector<std::string> lines() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at;
    while ((at = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, at));
      pending_.erase(0, at + 1);
    }
    return lines_;
  }
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<RenderInput> input = std::make_shared<RenderInput>();

 private:
  quillory_base::proc::Fd read_;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace quillory::play::hold::test
