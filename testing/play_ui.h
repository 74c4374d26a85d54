#pragma once

// A play UI that records what the play code asks of the shell, for tests of
// the start, its guard, the renderer pool and the stop without a display.
//
//   auto ui = std::make_shared<quillory_testing::RecordingUi>();
//   ui->window = 0x400001;                        // the main window's X11 id
//   … play code …
//   EXPECT_EQ(ui->calls(), (std::vector<std::string>{"destroy 3"}));
//
// Thread-safety: every member from any thread.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/viewer/play/play_ui.h"
#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory_testing {

class RecordingUi final : public quillory::play::PlayUi {
 public:
  // Answers of the queries; a container's id is container_base + play id.
  std::optional<std::uint64_t> window;
  std::uint64_t container_base = 0x1000;
  bool surface_ok = false;

  void destroy_native_container(std::uint64_t id) override { note("destroy " + std::to_string(id)); }
  void rename_native_container(std::uint64_t from, std::uint64_t to) override {
    note("rename " + std::to_string(from) + " " + std::to_string(to));
  }
  void set_container_visible(std::uint64_t id, bool visible) override {
    note((visible ? "show " : "hide ") + std::to_string(id));
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> window_xid() override { co_return window; }
  boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(std::uint64_t id) override {
    note("create " + std::to_string(id));
    if (!window) co_return std::nullopt;
    co_return container_base + id;
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(std::uint64_t id) override {
    if (!window) co_return std::nullopt;
    co_return container_base + id;
  }
  boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(std::uint64_t id,
                                                                                 std::string) override {
    note("surface " + std::to_string(id));
    if (surface_ok) co_return std::expected<void, std::string>{};
    co_return std::unexpected(std::string("no surface"));
  }
  boost::asio::awaitable<void> teardown_single_surface(std::uint64_t id) override {
    note("teardown " + std::to_string(id));
    co_return;
  }
  void emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }

  boost::asio::awaitable<std::uint32_t> auto_fps() override { co_return 60; }
  // Status lines become events of this recorder.
  std::shared_ptr<quillory::native_view::render_stats::StatusSink> status_sink() override {
    struct Sink final : quillory::native_view::render_stats::StatusSink {
      RecordingUi* ui;
      explicit Sink(RecordingUi* u) : ui(u) {}
      void emit(std::string_view name, std::string payload) override { ui->emit(name, std::move(payload)); }
      void engage_render() override {}
      void set_render_focused(bool) override {}
    };
    return std::make_shared<Sink>(this);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;                            // guarded by mu_
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
};

// How a stand-in renderer takes SIGTERM.
enum class OnTerm { Exit, Ignore };

// A stand-in renderer: appends every control line of its standard input
// (a pipe) to `log`, and "term" when SIGTERM ends it (OnTerm::Exit, exit
// status 0) or ignores SIGTERM until SIGKILL (OnTerm::Ignore).
inline quillory_base::proc::Child spawn_fake_renderer(const std::string& log, OnTerm on_term = OnTerm::Exit) {
  proc::Command cmd("sh");
  if (on_term == OnTerm::Exit) {
    // The trap runs between two short sleeps; cat (reading the copied stdin) ends with it.
    cmd.args({"-c",
              "trap 'echo term >> \"$1\"; kill $c; exit 0' TERM; exec 3<&0; cat <&3 >> \"$1\" & c=$!; "
              "while :; do sleep 0.01; done",
              "sh", log});
  } else {
    cmd.args({"-c", "trap '' TERM; exec cat >> \"$1\"", "sh", log});
  }
  cmd.stdin_from(proc::Stdio::Pipe).die_with_parent();
  auto child = proc::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

}  // namespace quillory_testing
