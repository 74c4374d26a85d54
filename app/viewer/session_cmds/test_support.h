#pragma once

// The fixture of the control, respawn and monitor tests: a state holding
// plays whose queues the test reads, a recording shell, a manual clock and a
// stand-in renderer program that records its arguments and its input.
//
//   Plays f;
//   auto& q = f.add_play(3);               // q.restream_rx, q.data_rx, q.window_rx
//   f.run(session_cmds::set_play_fps(f.state, 3, 30));
//   EXPECT_EQ(f.take_restream(q), (std::vector<state::Restream>{state::restream::Fps{30}}));

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/state/state.h"
#include "app/viewer/session_cmds/context.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/files.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

namespace quillory::session_cmds::test {

namespace wire = quillory_core::service::wire;

// The test's ends of one play's queues.
struct Queues {
  rt::Receiver<state::Restream> restream_rx;
  rt::Receiver<wire::DataMsg> data_rx;
  rt::Receiver<state::WindowListReply> window_rx;
};

struct Plays {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .name = "cmds"}};
  state::AppState state;
  rt::ManualClock clock;
  std::shared_ptr<quillory_testing::RecordingUi> ui = std::make_shared<quillory_testing::RecordingUi>();
  quillory_testing::TempDir dir;
  std::map<std::uint64_t, Queues> queues;
  Context ctx;

  Plays() {
    // The play's SDP files go to this test's own directory.
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ctx.play = play::PlayContext{.state = &state, .executor = runtime.executor(), .ui = ui};
    ctx.clock = &clock;
    ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }

  // A play record with queues of `capacity` and a renderer-input holder
  // without a pipe.
  Queues& add_play(std::uint64_t id, std::size_t capacity = 8) {
    auto [rtx, rrx] = rt::Channel<state::Restream>::bounded(capacity);
    auto [dtx, drx] = rt::Channel<wire::DataMsg>::bounded(capacity);
    auto [wtx, wrx] = rt::Channel<state::WindowListReply>::bounded(capacity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the rest keep their defaults
    state::PlaySession p{.input_tx = {},
                         .data_tx = dtx,
                         .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
#pragma GCC diagnostic pop
    p.restream_tx = rtx;
    p.window_query_tx = wtx;
    {
      std::lock_guard lock(state.plays_mu);
      state.plays.insert_or_assign(id, std::move(p));
    }
    queues[id] = Queues{std::move(rrx), std::move(drx), std::move(wrx)};
    return queues[id];
  }

  // Runs `f(record)` on play `id`'s record under the plays lock.
  template <class F>
  void edit(std::uint64_t id, F f) {
    std::lock_guard lock(state.plays_mu);
    f(state.plays.at(id));
  }

  // Runs `f(value)` on a shared member of play `id` (picked by `member`)
  // under that member's own lock, after the plays lock is released.
  template <class M, class F>
  void edit_member(std::uint64_t id, M member, F f) {
    std::remove_reference_t<decltype(std::declval<state::PlaySession&>().*member)> holder;
    edit(id, [&](state::PlaySession& p) { holder = p.*member; });
    std::lock_guard lock(holder->mu);
    f(holder->value);
  }

  void remove(std::uint64_t id) { (void)state::take_entry(state.plays_mu, state.plays, id); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  static std::vector<state::Restream> drain(rt::Receiver<state::Restream>& rx) {
    std::vector<state::Restream> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
  }
  static std::vector<wire::DataMsg> drain(rt::Receiver<wire::DataMsg>& rx) {
    std::vector<wire::DataMsg> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
  }

  // A stand-in renderer program: its arguments go to "<program>.args" (one
  // run's line appended per start) and its input lines to "<program>.lines".
  fs::path fake_renderer(const std::string& name = "quillory-render") {
    const fs::path program = dir.path() / name;
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> \"$0.args\"\nexec cat >> \"$0.lines\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  // The SDP files in the private directory now.
  std::vector<fs::path> sdp_files_on_disk() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "quillory", ec)) {
      if (e.path().extension() == ".sdp") out.push_back(e.path());
    }
    return out;
  }
  static std::string slurp_or_empty(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return "";
    return quillory_testing::slurp(p);
  }
};

}  // namespace quillory::session_cmds::test
