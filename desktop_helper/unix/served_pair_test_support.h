#pragma once

// For tests of one of the daemon's connection loops in this process: the loop
// runs on one end of a socket pair, on a thread of its own, for the peer
// admitted there (this process) with the seat user the test gives; the test
// speaks on the other end. When the loop returns, its end is closed, as the
// daemon closes a connection.
//
//   ServedPair s(seat, [&](const unix::Stream& conn, const unix::AdmittedPeer& client) {
//     return privacy::lock_loop(conn, client, options);
//   });
//   s.send(protocol::State{});
//   EXPECT_EQ(s.reply(), R"({"r":"ok"})");
//   EXPECT_TRUE(s.end());
//
// The test's end hangs up when the ServedPair goes, which ends a loop still
// waiting for a request; the destructor waits for the loop.

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::testing {

class ServedPair {
 public:
  using Result = std::expected<void, unix::IoError>;
  using Serve = std::function<Result(const unix::Stream& conn, const unix::AdmittedPeer& client)>;

  ServedPair(unix::SeatUser seat, Serve serve) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    service_ = unix::Stream(fds[0]);
    app_ = unix::Stream(fds[1]);
    ended_ = std::async(std::launch::async, [this, seat = std::move(seat), serve = std::move(serve)]() -> Result {
      auto client = unix::AdmittedPeer::of(service_, seat);
      if (!client) return std::unexpected(client.error());
      auto r = serve(service_, *client);
      service_.reset();  // the daemon closes the connection
      return r;
    });
  }
  ~ServedPair() {
    app_.reset();
    if (ended_.valid()) ended_.wait();
  }
  ServedPair(const ServedPair&) = delete;
  ServedPair& operator=(const ServedPair&) = delete;

  void send(const protocol::Request& r) { ASSERT_TRUE(unix::send(app_, r)); }
  // The next reply as its JSON, or "closed" when the loop closed its end.
  std::string reply() {
    auto r = unix::recv<protocol::Reply>(app_, std::chrono::seconds(20));
    if (!r) return r.error().kind() == unix::ErrorKind::UnexpectedEof ? "closed" : r.error().message();
    return protocol::write(*r);
  }
  // What the loop returned; waits for it. Once.
  Result end() { return ended_.get(); }

 private:
  unix::Stream service_, app_;
  std::future<Result> ended_;
};

}  // namespace quillory_desktop_helper::testing
