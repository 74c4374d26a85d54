#pragma once

// One side of a session whose data messages travel as lines over a stream
// socket to another process: "data <DataMsg JSON>" for a data message, any
// (the session's own frame bytes, in hex, so binary chunks travel too), any
// other line for the test's own notes (a replayed key, what the host's
// clipboard held when it was injected). Incoming file transfers go to a real
// Inbox whose clipboard hooks reach the given claim table, and the
// FileAck and FileResend of this side's own sends go to the real file sender;
// every other data message, and every note, goes to the owner's handlers.
//
//   LinePeer peer(runtime, sends, slots, std::move(socket), saves, spool, on_data, on_note);
//   peer.start();                                  // reads until the other side closes
//   (void)co_await peer.tx().send(wire::DataMsg(data::ClipWatch{true}));
//   peer.note("key 47 1");

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shared/clipboard/xfer.h"
#include "app/shared/file_send/send.h"
#include "app/shared/files/inbox.h"
#include "base/json/json.h"
#include "base/overload.h"
#include "base/proc/proc.h"
#include "base/rt/rt.h"
#include "base/rt/task_set.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/service/client.h"
#include "core/service/data_msg.h"
#include "core/service/frame.h"
#include "testing/spool_check.h"

namespace quillory::clipboard::testing_support {

namespace wire = quillory_core::service::wire;
namespace data = wire::data;

// FNV-1a of `bytes`: a digest both processes compute alike.
inline std::uint64_t digest(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

class LinePeer {
 public:
  using OnData = std::function<void(wire::DataMsg msg)>;
  using OnNote = std::function<void(std::string line)>;

  // `sends` sends this side's parts and hears their answers; `slots` is the
  // claim table of this side's pulls. Both outlive the runtime.
  LinePeer(rt::Runtime& runtime, file_send::Service& sends, xfer::Slots& slots, quillory_base::proc::Fd socket,
           std::filesystem::path saves, std::filesystem::path spool, OnData on_data, OnNote on_note)
      : socket_(std::move(socket)),
        on_data_(std::move(on_data)),
        on_note_(std::move(on_note)),
        sends_(&sends),
        tasks_(runtime.executor()) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(256);
    tx_ = std::move(tx);
    inbox_.emplace(files::receive::InboxEnv{
        .peer = "peer",
        .emit = {},
        .offer = [tx = tx_](wire::DataMsg m) mutable { (void)tx.try_send(std::move(m)); },
        .clipboard_seen = [slots = &slots](std::uint32_t id, std::optional<std::uint64_t> bytes) {
          return slots->seen(id, bytes.value_or(0));
        },
        .clipboard_claim = [slots = &slots, tx = tx_](std::uint32_t id) { return slots->claim(tx, id); },
        .may_save = {},
        .announce_begin = true,
        .session_sid = std::nullopt,
        .save_dir = std::move(saves),
        .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = std::move(spool)},
        .saves = &quillory_testing::save_limiter(),
        .limits = {},
        .executor = runtime.executor(),
        .clock = &rt::system_clock(),
    });
    writer_ = rt::spawn(runtime.executor(), write_loop(std::move(rx)), "line-peer-out");
  }
  ~LinePeer() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    reader_ = {};
    writer_ = {};
    std::lock_guard lock(mu_);
    tasks_ = rt::TaskSet(tasks_.executor());
  }

  // Reads the other side's lines on a thread of its own until it closes.
  void start() {
    reader_ = rt::Thread("line-peer-in", [this] { read_loop(); });
  }

  rt::Sender<wire::DataMsg> tx() const { return tx_; }

  // Blocks until the other side has closed the socket.
  void wait_closed() { closed_.get_future().wait(); }

  // A note line to the other side.
  void note(std::string_view line) { write_line(std::string(line)); }

 private:
  void write_line(std::string line) {
    line += '\n';
    std::lock_guard lock(write_mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  boost::asio::awaitable<void> write_loop(rt::Receiver<wire::DataMsg> rx) {
    while (auto m = co_await rx.recv()) {
      quillory_core::service::Message framed = quillory_core::service::msg::Data{std::move(*m)};
      const auto frame = quillory_core::service::into_frame(std::move(framed));
      write_line("data " + quillory_base::text::hex_encode(frame));
    }
  }

  void read_loop() {
    quillory_base::proc::LineReader lines(quillory_base::proc::Fd(::dup(socket_.get())), 8 * 1024 * 1024);
    for (;;) {
      auto line = lines.next_raw_line();
      if (!line || !*line) {
        closed_.set_value();
        return;
      }
      if ((*line)->starts_with("data ")) {
        auto bytes = quillory_base::text::hex_decode(std::string_view(**line).substr(5));
        if (!bytes) continue;
        if (auto m = quillory_core::service::client::decode_data(*bytes)) dispatch(std::move(*m));
      } else if (on_note_) {
        on_note_(std::move(**line));
      }
    }
  }

  void dispatch(wire::DataMsg m) {
    const bool handled =
        std::visit(quillory_base::Overload{
                       [&](data::FileBegin& b) { return inbox_->on_begin(b), true; },
                       [&](data::FileChunk& c) { return inbox_->on_chunk(std::move(c)), true; },
                       [&](data::FileEnd& e) { return inbox_->on_end(e), true; },
                       [&](data::FileAck& a) {
                         return sends_->on_ack(tx_, a.id, a.got, a.high, std::move(a.missing)), true;
                       },
                       [&](data::FileResend& r) {
                         std::lock_guard lock(mu_);
                         tasks_.reap();
                         tasks_.spawn(
                             [](file_send::Service* sends, rt::Sender<wire::DataMsg> tx,
                                data::FileResend r) -> boost::asio::awaitable<void> {
                               (void)co_await sends->resend(std::move(tx), r.id, std::move(r.missing));
                             }(sends_, tx_, std::move(r)),
                             "line-peer-resend");
                         return true;
                       },
                       [](auto&) { return false; },
                   },
                   static_cast<wire::DataMsg::variant&>(m));
    if (!handled && on_data_) on_data_(std::move(m));
  }

  quillory_base::proc::Fd socket_;
  OnData on_data_;
  OnNote on_note_;
  file_send::Service* sends_;
  rt::Sender<wire::DataMsg> tx_;
  std::mutex write_mu_;  // one line at a time on the socket; a leaf lock
  std::mutex mu_;        // guards tasks_
  rt::TaskSet tasks_;
  std::optional<files::receive::Inbox> inbox_;
  rt::Task<void> writer_;
  std::promise<void> closed_;
  rt::Thread reader_;  // last: it calls into everything above
};

}  // namespace quillory::clipboard::testing_support
