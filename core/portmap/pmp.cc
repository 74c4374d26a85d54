#include "core/portmap/pmp.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/rt/time.h"
#include "base/short_names.h"
#include "proto/wire.h"

namespace quillory_core::portmap::pmp {

using asio::ip::address_v4;
using asio::ip::udp;
using quillory_proto::wire::get_be16;
using quillory_proto::wire::get_be32;
using quillory_proto::wire::put_be16;
using quillory_proto::wire::put_be32;

namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpOpMap = 1;
constexpr std::uint8_t kAnswerBit = 0x80;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kPmpOpMapUdp = 1;
constexpr std::uint8_t kPmpOpAddress = 0;
constexpr std::size_t kPmpMapAnswerSize = 16;
constexpr std::size_t kPmpAddressAnswerSize = 12;

template <class T>
using AnswerTest = std::function<Verdict<T>(Bytes)>;

// IPv4-mapped IPv6: ten zero bytes, FF FF, the four address bytes.
void put_mapped(std::uint8_t* p, address_v4 ip) {
  std::fill(p, p + 10, 0);
  p[10] = 0xff;
  p[11] = 0xff;
  const auto b = ip.to_bytes();
  std::copy(b.begin(), b.end(), p + 12);
}
std::optional<address_v4> get_mapped(Bytes b, std::size_t at) {
  for (std::size_t i = 0; i < 10; ++i)
    if (b[at + i] != 0) return std::nullopt;
  if (b[at + 10] != 0xff || b[at + 11] != 0xff) return std::nullopt;
  return address_v4({b[at + 12], b[at + 13], b[at + 14], b[at + 15]});
}

bool is_loopback(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// Waits for one datagram; the error code instead of an exception.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_one(udp::socket& socket,
                                                                               std::vector<std::uint8_t>& buf) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// One request: up to three sends, each followed by its wait, until a
// datagram passes `test`.
template <class T>
asio::awaitable<std::expected<T, PmpError>> exchange(rt::Clock& clock, udp::socket& socket, Bytes request,
                                                     AnswerTest<T> test) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (const auto wait : kAttemptWaits) {
    auto [send_ec, sent] =
        co_await socket.async_send(asio::buffer(request.data(), request.size()), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_ec) co_return std::unexpected(PmpError::other(send_ec.message()));
    const auto deadline = clock.now() + wait;
    for (;;) {
      const auto left = deadline - clock.now();
      if (left <= rt::Clock::duration::zero()) break;
      auto got = co_await rt::timeout(clock, left, receive_one(socket, buf));
      if (!got) break;
      if (got->first) co_return std::unexpected(PmpError::no_answer());
      auto verdict = test(Bytes(buf.data(), got->second));
      if (verdict) co_return std::move(*verdict);
    }
  }
  co_return std::unexpected(PmpError::no_answer());
}

}  // namespace

Verdict<Granted> pcp_answer(Bytes b, const Nonce& nonce, std::uint16_t internal_port) {
  if (b.size() <= 3) return std::nullopt;
  if (b[0] == 0) return std::unexpected(PmpError::unsupported_version());
  if (b.size() < kPcpRequestSize || b[0] != kPcpVersion || b[1] != (kAnswerBit | kPcpOpMap)) return std::nullopt;
  if (!std::equal(nonce.begin(), nonce.end(), b.begin() + 24)) return std::nullopt;
  if (b[36] != kProtoUdp || get_be16(&b[40]) != internal_port) return std::nullopt;
  if (b[3] != 0) return std::unexpected(PmpError::refused(b[3]));
  const auto ip = get_mapped(b, 44);
  if (!ip) return std::nullopt;
  return Granted{{*ip, get_be16(&b[42])}, get_be32(&b[4])};
}

Verdict<Granted> pmp_map_answer(Bytes b, std::uint16_t internal_port) {
  if (b.size() < kPmpMapAnswerSize || b[0] != 0 || b[1] != (kAnswerBit | kPmpOpMapUdp)) return std::nullopt;
  if (get_be16(&b[8]) != internal_port) return std::nullopt;
  if (const auto code = get_be16(&b[2]); code != 0) return std::unexpected(PmpError::refused(code));
  return Granted{{address_v4::any(), get_be16(&b[10])}, get_be32(&b[12])};
}

Verdict<address_v4> pmp_address_answer(Bytes b) {
  if (b.size() < kPmpAddressAnswerSize || b[0] != 0 || b[1] != (kAnswerBit | kPmpOpAddress)) return std::nullopt;
  if (const auto code = get_be16(&b[2]); code != 0) return std::unexpected(PmpError::refused(code));
  return address_v4({b[8], b[9], b[10], b[11]});
}

std::string PmpError::to_string() const {
  switch (kind) {
    case Kind::NoAnswer:
      return "no answer";
    case Kind::UnsupportedVersion:
      return "unsupported version";
    case Kind::Refused:
      return fmt::format("refused (result {})", code);
    case Kind::Other:
      return text;
  }
  return text;
}

asio::awaitable<std::expected<udp::socket, PmpError>> socket_to(udp::endpoint gateway) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto local = is_loopback(gateway) ? address_v4::loopback() : address_v4::any();
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(local, 0), ec);
  if (!ec) socket.connect(gateway, ec);
  if (ec) co_return std::unexpected(PmpError::other(ec.message()));
  co_return std::move(socket);
}

std::array<std::uint8_t, kPcpRequestSize> pcp_request(std::uint32_t lifetime, address_v4 client, const Nonce& nonce,
                                                      std::uint16_t internal_port, SocketV4 suggested) {
  std::array<std::uint8_t, kPcpRequestSize> r{};
  r[0] = kPcpVersion;
  r[1] = kPcpOpMap;
  put_be32(&r[4], lifetime);
  put_mapped(&r[8], client);
  std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
  r[36] = kProtoUdp;
  put_be16(&r[40], internal_port);
  put_be16(&r[42], suggested.port);
  put_mapped(&r[44], suggested.ip);
  return r;
}

asio::awaitable<std::expected<Granted, PmpError>> pcp_map(rt::Clock& clock, udp::endpoint gateway, Nonce nonce,
                                                          std::uint32_t lifetime, std::uint16_t internal_port,
                                                          SocketV4 suggested) {
  auto socket = co_await socket_to(gateway);
  if (!socket) co_return std::unexpected(socket.error());
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(PmpError::other(ec.message()));
  if (!local.address().is_v4()) co_return std::unexpected(PmpError::other("not IPv4"));
  const auto request = pcp_request(lifetime, local.address().to_v4(), nonce, internal_port, suggested);
  AnswerTest<Granted> test = [nonce, internal_port](Bytes b) { return pcp_answer(b, nonce, internal_port); };
  co_return co_await exchange<Granted>(clock, *socket, request, std::move(test));
}

asio::awaitable<std::expected<Granted, PmpError>> pmp_map(rt::Clock& clock, udp::endpoint gateway,
                                                          std::uint32_t lifetime, std::uint16_t internal_port,
                                                          std::uint16_t suggested_port) {
  auto socket = co_await socket_to(gateway);
  if (!socket) co_return std::unexpected(socket.error());
  std::array<std::uint8_t, 12> request{};
  request[1] = kPmpOpMapUdp;
  put_be16(&request[4], internal_port);
  put_be16(&request[6], suggested_port);
  put_be32(&request[8], lifetime);
  AnswerTest<Granted> map_test = [internal_port](Bytes b) { return pmp_map_answer(b, internal_port); };
  auto mapped = co_await exchange<Granted>(clock, *socket, request, std::move(map_test));
  if (!mapped) co_return std::unexpected(mapped.error());
  if (lifetime == 0) co_return Granted{};
  const std::array<std::uint8_t, 2> address_request{0, kPmpOpAddress};
  AnswerTest<address_v4> address_test = [](Bytes b) { return pmp_address_answer(b); };
  auto address = co_await exchange<address_v4>(clock, *socket, address_request, std::move(address_test));
  if (!address) co_return std::unexpected(address.error());
  mapped->external.ip = *address;
  co_return *mapped;
}

}  // namespace quillory_core::portmap::pmp
