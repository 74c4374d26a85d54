// Drives a terminal client with arbitrary host messages (read as session
// payloads, as the session loop hands them over) mixed with the
// application's calls, and checks what the application relies on: at most
// four terminals, for each terminal at most one Opened and one Closed,
// nothing after its Closed, and an Opened never after the Closed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/service/dec.h"
#include "core/terminal/client.h"

namespace {

namespace client = quillory_core::terminal::client;
namespace service = quillory_core::service;

struct Seen {
  bool opened = false, closed = false;
};

void check(const std::vector<client::ClientEvent>& events, std::map<std::uint32_t, Seen>& seen) {
  for (const auto& e : events) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          Seen& s = seen[ev.id];
          if (s.closed) __builtin_trap();  // nothing after Closed
          if constexpr (std::is_same_v<T, client::ClientEvent::Opened>) {
            if (s.opened) __builtin_trap();
            s.opened = true;
          } else if constexpr (std::is_same_v<T, client::ClientEvent::Closed>) {
            s.closed = true;
          }
        },
        e.event);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::TerminalClient c(data != nullptr && size > 0 ? data[0] : 1);
  std::map<std::uint32_t, Seen> seen;
  std::vector<std::uint32_t> ids;
  std::uint64_t now = 0;
  std::size_t pos = 1;
  auto byte = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    const std::uint8_t op = byte();
    now += byte();
    const std::uint32_t id = ids.empty() ? byte() : ids[byte() % ids.size()];
    switch (op % 8) {
      case 0: {
        const std::uint8_t cols = byte();
        const std::uint8_t rows = byte();
        if (auto r = c.open(cols, rows, now)) ids.push_back(*r);
        break;
      }
      case 1: {
        const std::uint8_t n = byte();
        const std::size_t len = std::min<std::size_t>(n, size - pos);
        (void)c.write(id, std::span(data + pos, len));
        pos += len;
        break;
      }
      case 2: {
        const std::uint8_t cols = byte();
        const std::uint8_t rows = byte();
        c.resize(id, cols, rows, now);
        break;
      }
      case 3:
        c.consume(id, byte() * 97u, now);
        break;
      case 4:
        c.close(id, now);
        break;
      case 5: {
        // One payload from the host: a length, then its bytes.
        const std::uint8_t low = byte();
        const std::uint8_t high = byte();
        const std::size_t len = std::min<std::size_t>(low | (high << 8), size - pos);
        auto msg = service::dec(std::span(data + pos, len));
        pos += len;
        if (msg) {
          if (auto* d = std::get_if<service::msg::Data>(&*msg)) c.on_msg(std::move(d->data), now);
        }
        break;
      }
      case 6:
        c.close_all(now);
        break;
      default: {
        auto [msgs, events] = c.poll(now);
        check(events, seen);
        if (auto wake = c.next_wake(now); wake && *wake < now) __builtin_trap();
        break;
      }
    }
    if (c.size() > client::kMaxTerminals) __builtin_trap();
  }
  check(c.poll(now + 20000).second, seen);
  return 0;
}
