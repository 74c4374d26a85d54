#pragma once

// Both connected ends of a new Unix stream socket pair, for a fuzzer or a
// benchmark that plays the app and the service on the app–service socket in
// one process. It aborts when the system gives no pair: nothing such a run
// measured or found would mean anything then.
//
//   StreamPair p;
//   unix::send(p.a, request);
//   auto got = unix::recv<protocol::Request>(p.b, std::chrono::seconds(1));

#include <sys/socket.h>

#include <cstdlib>

#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::testing {

struct StreamPair {
  unix::Stream a, b;
  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = unix::Stream(fds[0]);
    b = unix::Stream(fds[1]);
  }
};

}  // namespace quillory_desktop_helper::testing
