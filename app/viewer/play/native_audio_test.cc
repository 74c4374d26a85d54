#include "app/viewer/play/native_audio.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/udp.hpp>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace viewer = quillory::play::viewer;
namespace native_audio = quillory::play::native_audio;
using udp = asio::ip::udp;

std::string sdp_port(const std::filesystem::path& sdp) {
  const std::string name = sdp.filename().string();  // audio-<port>.sdp
  return name.substr(6, name.size() - 10);
}

TEST(NativeAudio, StartsThePlayerListsItsSdpAndForwardsTheRelay) {
  quillory_testing::TempDir dir;
  quillory_testing::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  const auto decoder = dir.path() / "decoder";
  std::ofstream(decoder) << "#!/bin/sh\nexec /bin/sleep 600\n";  // binds nothing: the test takes its port
  ::chmod(decoder.c_str(), 0755);

  rt::Runtime runtime({.worker_threads = 1, .name = "audio"});
  viewer::Viewer relays(runtime.executor());
  auto [tx, keep] = rt::Broadcast<viewer::Datagram>::make(64);
  relays.audio = tx;
  auto files = quillory::state::make_locked<std::vector<std::filesystem::path>>();
  rt::ThreadSet readers;  // the player's thread, joined once the decoder has gone
  quillory::private_tmp::PrivateTmp tmp(rt::system_clock());
  auto launch = native_audio::start(tmp, relays, *files, decoder.string(), readers);
  ASSERT_TRUE(launch);
  ASSERT_TRUE((*launch)->sdp);
  {
    std::lock_guard lock(files->mu);
    EXPECT_EQ(files->value, std::vector<std::filesystem::path>(1, *(*launch)->sdp));
  }
  const int port = std::stoi(sdp_port(*(*launch)->sdp));
  EXPECT_EQ(port % 2, 0);

  asio::io_context io;
  udp::socket at_decoder(io, udp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(at_decoder.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The forwarder may still be starting: send until one arrives.
  std::array<std::uint8_t, 16> buf{};
  boost::system::error_code ec;
  std::size_t n = 0;
  for (int i = 0; i < 50 && n == 0; ++i) {
    tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x80, 97, 1, 2}));
    timeval short_wait{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(at_decoder.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    n = at_decoder.receive(asio::buffer(buf), 0, ec);
    if (ec) n = 0;
  }
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(buf[1], 97);

  const auto sdp = *(*launch)->sdp;
  launch->reset();
  EXPECT_FALSE(std::filesystem::exists(sdp));
}

}  // namespace
