#include "core/tunnel/socket.h"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory_core::tunnel::socket {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::tunnel::socket");
  return log;
}

struct Ending {
  std::optional<std::string> reason;
};

asio::awaitable<void> read_loop(ws::Connection& socket, mux::Mux& mux, rt::Clock& clock, const OnIncoming& on_incoming,
                                rt::Clock::time_point& last, Ending& end) {
  for (;;) {
    auto reading = socket.read();
    auto got = co_await std::move(reading);
    if (!got) {
      end.reason = got.error().closed ? std::string("the server closed it") : got.error().text;
      co_return;
    }
    last = clock.now();
    if (!got->binary) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(got->data.data());
    auto incoming = mux.on_frame(std::span<const std::uint8_t>(bytes, got->data.size()));
    if (incoming) on_incoming(std::move(*incoming));
  }
}

asio::awaitable<void> silence_watch(rt::Clock& clock, std::chrono::seconds silence, const rt::Clock::time_point& last,
                                    Ending& end) {
  for (;;) {
    const auto due = last + silence;
    if (clock.now() >= due) {
      end.reason = fmt::format("no frame from the server for {} s", silence.count());
      co_return;
    }
    co_await rt::sleep_until(clock, due);
  }
}

asio::awaitable<void> write_loop(ws::Connection& socket, mux::Outbox& outbox, rt::Clock& clock,
                                 std::optional<std::chrono::seconds> ping_every, Ending& end) {
  auto fail = [&](const ws::Error& e) { end.reason = e.text; };
  std::optional<rt::Clock::time_point> next_ping;
  if (ping_every) {
    auto pinging = socket.ping();
    if (auto sent = co_await std::move(pinging); !sent) co_return fail(sent.error());
    next_ping = clock.now() + *ping_every;
  }
  bool control_open = true;
  bool data_open = true;
  for (;;) {
    if (!control_open && !data_open) {
      end.reason = "the streams stopped";
      co_return;
    }
    // A closed queue is always ready: it leaves the watch.
    std::array<rt::Ready, 2> sources{control_open ? rt::Ready(outbox.control) : rt::Ready(),
                                     data_open ? rt::Ready(outbox.data) : rt::Ready()};
    std::optional<std::size_t> which;
    if (next_ping) {
      which = co_await rt::first_ready(sources, clock, *next_ping);
    } else {
      which = co_await rt::first_ready(sources);
    }
    if (!which) {
      *next_ping += *ping_every;
      auto again = socket.ping();
      if (auto sent = co_await std::move(again); !sent) co_return fail(sent.error());
      continue;
    }
    // Control frames first, so that a full data queue never holds up an answer.
    auto frame = outbox.control.try_recv();
    if (!frame) {
      if (frame.error() == rt::TryRecvError::Closed) control_open = false;
      frame = outbox.data.try_recv();
      if (!frame) {
        if (frame.error() == rt::TryRecvError::Closed) data_open = false;
        continue;
      }
    }
    auto sending = socket.send_binary(std::as_bytes(std::span(*frame)));
    if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  }
}

asio::awaitable<void> ends_with(asio::awaitable<std::string> op, Ending& end) {
  end.reason = co_await std::move(op);
}

}  // namespace

asio::awaitable<std::string> serve(ws::Connection& socket, mux::Mux& mux, mux::Outbox& outbox, Options options,
                                   rt::Clock& clock, OnIncoming on_incoming,
                                   std::vector<asio::awaitable<std::string>> also) {
  rt::Clock::time_point last = clock.now();  // of the last message, ping or pong received
  socket.on_control([&last, &clock] {
    last = clock.now();
    logger()->debug("tunnels: a control frame from the server");
  });
  Ending end;
  // Reading, writing, the silence watch and the owner's own ends, until the
  // first of them ends.
  std::vector<asio::awaitable<void>> loops;
  loops.push_back(read_loop(socket, mux, clock, on_incoming, last, end));
  loops.push_back(write_loop(socket, outbox, clock, options.ping_every, end));
  loops.push_back(silence_watch(clock, options.silence, last, end));
  for (auto& op : also) loops.push_back(ends_with(std::move(op), end));
  (void)co_await rt::first_of(std::move(loops));
  socket.on_control({});
  co_return end.reason.value_or("the server closed it");
}

}  // namespace quillory_core::tunnel::socket
