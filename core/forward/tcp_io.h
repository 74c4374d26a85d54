#pragma once

// A connected TCP socket as a forwarded connection's local end (forward::Io),
// with Nagle's algorithm off: the viewer's accepted connections and the
// host's dialled ones.
//
//   client.open("web", forward::tcp_io(std::move(accepted)));
//
// The write direction runs on a duplicate of the socket's descriptor, so the
// pipe's reader and writer never touch one socket object at once; shutting
// the write direction down ends the connection's sending side for both.
// Thread-safety: as forward::Io.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/forward/forward.h"

namespace quillory_core::forward {

// Null when the descriptor cannot be duplicated (the socket is then closed).
std::unique_ptr<Io> tcp_io(boost::asio::ip::tcp::socket socket);

}  // namespace quillory_core::forward
