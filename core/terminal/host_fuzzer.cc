// Feeds a terminal host arbitrary viewer payloads (read as the session loop
// hands them over: service::dec, then the data message), with the clock
// moving between them, and checks what the application relies on: at most
// four terminals open at once, for each id at most one Opened, a Closed only
// after it, a Refused never for an open terminal, and every opened terminal
// reported closed once the host is dropped. Shells are real `cat`s for the
// opens whose column count is 127, so the streams carry bytes; other opens
// fail to start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/dec.h"
#include "core/terminal/host.h"

namespace {

namespace host = quillory_core::terminal::host;
namespace pty = quillory_core::terminal::pty;
using namespace quillory_base::short_names;
namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;

constexpr std::uint16_t kRealShellCols = 127;

struct Tally {
  std::mutex mu;  // guards everything below
  std::map<std::uint32_t, int> state;  // 1 open, 2 closed
  int open_now = 0;

  void on(const host::HostEvent& e) {
    std::lock_guard lock(mu);
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          int& s = state[ev.id];
          if constexpr (std::is_same_v<T, host::HostEvent::Opened>) {
            if (s != 0) __builtin_trap();
            s = 1;
            if (++open_now > static_cast<int>(host::kMaxTerminals)) __builtin_trap();
          } else if constexpr (std::is_same_v<T, host::HostEvent::Closed>) {
            if (s != 1) __builtin_trap();
            s = 2;
            --open_now;
          } else {
            if (s == 1) __builtin_trap();
          }
        },
        e.event);
  }
};

// Waits until every sender of the session channel is gone: the host's
// task has ended and released what it held.
boost::asio::awaitable<void> drain(rt::Receiver<wire::DataMsg> rx) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rt::Runtime runtime({.worker_threads = 2, .name = "fuzz"});
  rt::ManualClock clock;
  auto tally = std::make_shared<Tally>();
  auto [session_tx, session_rx] = rt::Channel<wire::DataMsg>::unbounded();
  {
    auto h = host::TerminalHost::start(
        runtime.executor(),
        {.policy = [] { return std::optional<std::string>(); },
         .spawn =
             [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake)
             -> std::expected<pty::PtyProc, std::string> {
           if (cols != kRealShellCols) return std::unexpected("not started");
           return pty::PtyProc::spawn(pty::ShellSpec{"/bin/cat", {}, {}, std::nullopt}, cols, rows, std::move(wake));
         },
         .event = [tally](host::HostEvent e) { tally->on(e); }},
        std::move(session_tx), clock);
    std::size_t pos = 0;
    while (pos + 3 <= size) {
      clock.advance(std::chrono::milliseconds(data[pos]));
      const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
      pos += 3;
      auto msg = service::dec(std::span(data + pos, len));
      pos += len;
      if (msg) {
        if (auto* d = std::get_if<service::msg::Data>(&*msg)) h.on_msg(std::move(d->data));
      }
    }
  }
  // Dropped: once its task has ended, every terminal that opened is reported closed.
  runtime.block_on(drain(std::move(session_rx)));
  std::lock_guard lock(tally->mu);
  if (tally->open_now != 0) __builtin_trap();
  return 0;
}
