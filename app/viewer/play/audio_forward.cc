#include "app/viewer/play/audio_forward.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include "base/short_names.h"

namespace quillory::play::viewer {

using udp = asio::ip::udp;

namespace {

asio::awaitable<void> forward_to(rt::BroadcastReceiver<Datagram> rx, std::uint16_t port) {
  boost::system::error_code ec;
  udp::socket socket(co_await asio::this_coro::executor);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return;
  const udp::endpoint decoder(asio::ip::address_v4::loopback(), port);
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Lagged) continue;  // the oldest held comes next
      co_return;  // closed: the relay ended
    }
    if (!*next) continue;
    // A full socket buffer or a decoder not listening yet loses the datagram.
    socket.send_to(asio::buffer(**next), decoder, 0, ec);
  }
}

}  // namespace

void forward_audio_to_loopback(rt::TaskSet& tasks, const DatagramSender& audio, std::uint16_t port) {
  tasks.spawn(forward_to(audio.subscribe(), port), "audio-forward");
}

}  // namespace quillory::play::viewer
