#include "app/viewer/play/audio_forward.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.h"
#include "base/short_names.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>

namespace {

using namespace quillory_base::short_names;
namespace viewer = quillory::play::viewer;
using udp = asio::ip::udp;

viewer::Datagram datagram(std::uint8_t n) { return std::make_shared<const std::vector<std::uint8_t>>(3, n); }

// A decoder's port on loopback; receive() gives the first byte of each datagram.
struct Decoder {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Decoder() {
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::uint16_t port() { return socket.local_endpoint().port(); }
  int receive() {
    std::array<std::uint8_t, 64> buf{};
    boost::system::error_code ec;
    const auto n = socket.receive(asio::buffer(buf), 0, ec);
    return ec || n != 3 ? -1 : buf[0];
  }
};

TEST(AudioForward, AForwarderThatFallsBehindSkipsAndGoesOn) {
  Decoder decoder;
  asio::io_context io;  // not run yet: the forwarder cannot take anything before the burst
  auto [tx, first] = rt::Broadcast<viewer::Datagram>::make(4);
  {
    rt::TaskSet tasks(io.get_executor());
    viewer::forward_audio_to_loopback(tasks, tx, decoder.port());
    for (std::uint8_t i = 0; i < 10; ++i) tx.send(datagram(i));  // 0..5 are overwritten
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    for (int want = 6; want < 10; ++want) EXPECT_EQ(decoder.receive(), want);
    asio::post(io, [sender = tx]() mutable { sender.send(datagram(42)); });
    EXPECT_EQ(decoder.receive(), 42);
    tx = rt::BroadcastSender<viewer::Datagram>();  // the relay ends: the channel closes
    { auto drop = std::move(first); }
    EXPECT_TRUE(quillory_testing::eventually([&] { return tasks.reap() == 1; }));  // ended by itself
    work.reset();
    runner.join();
  }
}

}  // namespace
