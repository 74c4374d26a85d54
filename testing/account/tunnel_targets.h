#pragma once

// Local targets behind a tunnel, for the tests of the tunnel carriers (the
// app's and the service's): a TCP service on loopback, plain or TLS with a
// given certificate, that answers an HTTP request, answers after the
// client's end, or stays silent; a proxy that alters the signature of a TLS
// 1.2 server's key exchange; a port where nothing listens.
//
//   quillory_testing::account::TargetServer web(TargetServer::Mode::Http);
//   quillory_testing::account::TargetServer nas(TargetServer::Mode::Http, TestCa::self_signed("nas.local"));
//   SignatureFlipper flipper(nas12.port(), /*flip=*/true);   // connect to flipper.port()
//
// Thread-safety: each object serves on threads of its own; destroying it
// ends them.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/short_names.h"
#include "proto/wire.h"
#include "testing/account/test_ca.h"

namespace quillory_testing::account {

using tcp = boost::asio::ip::tcp;

// A listener on a free loopback port, with the sockets its threads block on:
// shut() marks the end and shuts the listener and those sockets, so that the
// threads return and can be joined.
class LoopbackListener {
 public:
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

 protected:
  LoopbackListener() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  ~LoopbackListener() = default;

  void shut() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::mutex mu_;  // guards stopping_, fds_ and what a derived class says
  bool stopping_ = false;
  std::vector<int> fds_;

 private:
  std::uint16_t port_ = 0;
};

// A local service behind a tunnel, on its own threads.
class TargetServer : public LoopbackListener {
 public:
  enum class Mode {
    Http,            // reads a request head, answers 200 with what it saw, closes
    AnswerAfterEnd,  // reads until the client's end, then answers how much came
    Silent,          // never says anything
  };

  explicit TargetServer(Mode mode, std::optional<Issued> tls = std::nullopt, bool tls12_only = false) : mode_(mode) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      if (tls12_only) SSL_CTX_set_max_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TargetServer() {
    shut();
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::size_t accepted() const { return accepted_.load(); }
  // Bytes a Silent target has read: more than none once a TLS client's hello
  // came, that is once its handshake (and not its connect) is under way.
  std::size_t received() const { return received_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_ || ec) return;
      ++accepted_;
      fds_.push_back(socket->native_handle());
      connections_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  template <class Stream>
  void answer(Stream& s) {
    boost::system::error_code ec;
    std::string got;
    std::array<char, 4096> buf;
    if (mode_ == Mode::Silent) {
      while (!ec) received_ += s.read_some(asio::buffer(buf), ec);
      return;
    }
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      got.append(buf.data(), n);
      if (ec || (mode_ == Mode::Http && got.find("\r\n\r\n") != std::string::npos)) break;
    }
    std::string reply;
    if (mode_ == Mode::Http) {
      const std::string body = "target saw: " + got.substr(0, got.find("\r\n"));
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      reply = "got " + std::to_string(got.size()) + " bytes";
    }
    asio::write(s, asio::buffer(reply), ec);
  }

  void serve(tcp::socket& socket) {
    if (tls_) {
      asio::ssl::stream<tcp::socket&> tls(socket, *tls_);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) answer(tls);
      tls.shutdown(ec);
    } else {
      answer(socket);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Mode mode_;
  std::optional<asio::ssl::context> tls_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> received_{0};
  std::vector<std::thread> connections_;  // guarded by mu_
  std::thread thread_;
};

// Sits between the carrier and a TLS 1.2 target and, when told to, changes
// one byte of the signature in the server's key exchange, as an attacker on
// the path could: the certificate stays as it is, only the proof of its key
// no longer holds.
class SignatureFlipper : public LoopbackListener {
 public:
  SignatureFlipper(std::uint16_t target_port, bool flip) : target_port_(target_port), flip_(flip) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignatureFlipper() {
    shut();
    thread_.join();
  }
  bool flipped() const { return flipped_.load(); }

 private:
  void run() {
    tcp::socket client(io_), server(io_);
    boost::system::error_code ec;
    acceptor_.accept(client, ec);
    if (!ec) server.connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port_), ec);
    {
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      fds_ = {client.native_handle(), server.native_handle()};
    }
    std::thread up([&] { copy(client, server); });
    relay_records(server, client);
    up.join();
  }
  static void copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }
  // The server's TLS records, one at a time; in a handshake record the last
  // byte of a ServerKeyExchange (the end of its signature) is changed.
  void relay_records(tcp::socket& from, tcp::socket& to) {
    boost::system::error_code ec;
    for (;;) {
      std::array<std::uint8_t, 5> head;
      asio::read(from, asio::buffer(head), ec);
      if (ec) break;
      std::vector<std::uint8_t> body(quillory_proto::wire::get_be16(&head[3]));
      asio::read(from, asio::buffer(body), ec);
      if (ec) break;
      if (flip_ && head[0] == 22) flip_key_exchange(body);
      asio::write(to, asio::buffer(head), ec);
      if (!ec) asio::write(to, asio::buffer(body), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }
  void flip_key_exchange(std::vector<std::uint8_t>& record) {
    constexpr std::uint8_t kServerKeyExchange = 12;
    std::size_t at = 0;
    while (at + 4 <= record.size()) {
      const std::size_t len = (record[at + 1] << 16) | (record[at + 2] << 8) | record[at + 3];
      if (at + 4 + len > record.size()) return;
      if (record[at] == kServerKeyExchange && len > 0) {
        record[at + 4 + len - 1] ^= 0x01;
        flipped_ = true;
      }
      at += 4 + len;
    }
  }

  std::uint16_t target_port_;
  bool flip_;
  std::atomic<bool> flipped_{false};
  std::thread thread_;
};

// A port where nothing listens.
inline std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace quillory_testing::account
