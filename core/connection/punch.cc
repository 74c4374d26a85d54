// Probe bursts, the IPv6 send with a temporary hop limit, and the receive
// path's handling of punches and their acknowledgements.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/punch.h"
#include "proto/probe.h"

namespace quillory_core::connection::node {

namespace proto = quillory_proto;
using asio::ip::udp;

namespace {

asio::awaitable<void> send_bare(udp::socket& s, const Endpoint& dest, std::span<const std::uint8_t> data) {
  for (;;) {
    boost::system::error_code ec;
    s.send_to(asio::buffer(data.data(), data.size()), dest, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    co_await s.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

std::vector<Endpoint> destinations(const Endpoint& primary, const candidates::Candidates& cands) {
  std::vector<Endpoint> out{primary};
  for (const auto& c : cands.iter()) out.push_back(c);
  return out;
}

asio::awaitable<void> responder_burst(std::weak_ptr<UdpSocket> weak, std::uint64_t session, Endpoint primary,
                                      candidates::Candidates cands, std::optional<crypto::Session> signing,
                                      rt::Clock& clock) {
  const auto dests = destinations(primary, cands);
  for (std::uint32_t r = 0; r < Node::kProbeRounds; ++r) {
    {
      auto socket = weak.lock();
      if (!socket || !socket->is_open()) co_return;
      const Bytes packet = punch::probe_packet(session, r, signing);
      for (const auto& d : dests) co_await send_bare(*socket, d, packet);
    }
    co_await rt::sleep_for(clock, Node::kPunchInterval);
  }
}

asio::awaitable<void> v6_punch(std::weak_ptr<Node> weak, std::uint64_t session, Endpoint dest,
                               crypto::Session signing, bool full, rt::Clock& clock) {
  for (std::uint32_t r = 0; r < Node::kProbeRounds; ++r) {
    {
      auto node = weak.lock();
      if (!node) co_return;
      const auto packet = proto::probe::signed_punch_packet(session, r, signing.punch_tag(crypto::Session::kPunchProbe, r));
      (void)co_await node->send6(dest, packet, Node::kV6PunchHopLimit);
      if (full) (void)co_await node->send6(dest, packet, std::nullopt);
    }
    co_await rt::sleep_for(clock, Node::kPunchInterval);
  }
}

}  // namespace

}  // namespace quillory_core::connection::node

namespace quillory_core::connection::punch {

using node::Bytes;
using node::Endpoint;
using node::Node;
namespace proto = quillory_proto;

Bytes probe_packet(std::uint64_t session, std::uint32_t round, const std::optional<crypto::Session>& signing) {
  if (signing) {
    const auto p = proto::probe::signed_punch_packet(session, round, signing->punch_tag(crypto::Session::kPunchProbe, round));
    return Bytes(p.begin(), p.end());
  }
  const auto p = proto::probe::punch_packet(session, round);
  return Bytes(p.begin(), p.end());
}

asio::awaitable<void> send_probes(std::shared_ptr<Node> node, std::function<Bytes(std::uint32_t)> packet,
                                  Endpoint primary, candidates::Candidates cands, rt::Clock::duration interval) {
  const auto dests = node::destinations(primary, cands);
  for (std::uint32_t r = 0; r < Node::kProbeRounds; ++r) {
    const Bytes bytes = packet(r);
    for (const auto& d : dests) (void)co_await node->send_to(d, bytes);
    co_await rt::sleep_for(node->clock(), interval);
  }
}

namespace {
// Notes a notification; a wait that was cancelled has taken nothing.
asio::awaitable<void> note_notified(rt::Notify& n, bool* woke) {
  co_await n.notified();
  *woke = true;
}
}  // namespace

asio::awaitable<bool> send_probes_until(std::shared_ptr<Node> node,
                                        std::function<Bytes(std::uint32_t)> packet, Endpoint primary,
                                        candidates::Candidates cands, rt::Clock::duration interval,
                                        rt::Notify& answered) {
  bool woke = false;
  std::vector<asio::awaitable<void>> race;
  race.push_back(send_probes(std::move(node), std::move(packet), primary, std::move(cands), interval));
  race.push_back(note_notified(answered, &woke));
  (void)co_await rt::first_of(std::move(race));
  co_return woke;
}

}  // namespace quillory_core::connection::punch

namespace quillory_core::connection::node {

void Node::spawn_responder_punch(std::uint64_t session, Endpoint primary, candidates::Candidates cands,
                                 std::optional<crypto::Session> signing) {
  tasks_.spawn(responder_burst(socket_, session, primary, std::move(cands), std::move(signing), clock_),
               "responder_punch");
}

void Node::spawn_v6_punch(std::uint64_t session, Endpoint destination, crypto::Session signing, bool full) {
  tasks_.spawn(v6_punch(weak_from_this(), session, destination, std::move(signing), full, clock_), "v6_punch");
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Node::send6(Endpoint destination,
                                                                         std::span<const std::uint8_t> data,
                                                                         std::optional<int> hop_limit) {
  if (!socket6_) co_return std::unexpected(std::make_error_code(std::errc::address_not_available));
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    {
      std::lock_guard lock(v6_send_mu_);
      const int fd = socket6_->native_handle();
      int old = 64;
      if (hop_limit) {
        socklen_t len = sizeof old;
        if (::getsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &old, &len) != 0) old = 64;
        const int want = *hop_limit;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &want, sizeof want);
      }
      n = socket6_->send_to(asio::buffer(data.data(), data.size()), destination, 0, ec);
      if (hop_limit) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &old, sizeof old);
    }
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(ec);
    co_await socket6_->async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
}

std::optional<Bytes> Node::on_probe(const Endpoint& source, const proto::PeerMsg& msg) {
  std::lock_guard lock(inner_mu_);
  auto& inner = inner_;
  if (const auto* p = std::get_if<proto::peer::Punch>(&msg)) {
    auto it = inner.sessions.find(p->session);
    if (it == inner.sessions.end() && !inner.outbound.pending_salt(p->session)) return std::nullopt;
    // A probe proves the path; only acknowledgements wake a punching connect.
    if (it != inner.sessions.end()) (void)it->second.adopt_direct_path(source);
    const auto ack = proto::probe::punch_ack_packet(p->session, p->seq);
    return Bytes(ack.begin(), ack.end());
  }
  if (const auto* p = std::get_if<proto::peer::PunchAck>(&msg)) {
    auto it = inner.sessions.find(p->session);
    if (it != inner.sessions.end() && it->second.adopt_direct_path(source)) {
      inner.outbound.notify_punch(p->session, it->second.delivery);
    }
    return std::nullopt;
  }
  if (const auto* p = std::get_if<proto::peer::PunchSigned>(&msg)) {
    auto it = inner.sessions.find(p->session);
    if (it == inner.sessions.end()) return std::nullopt;
    if (!it->second.crypto.check_punch_tag(crypto::Session::kPunchProbe, p->seq, p->tag)) return std::nullopt;
    if (it->second.adopt_signed_path(source)) inner.outbound.notify_punch(p->session, it->second.delivery);
    const auto ack = proto::probe::signed_punch_ack_packet(
        p->session, p->seq, it->second.crypto.punch_tag(crypto::Session::kPunchAck, p->seq));
    return Bytes(ack.begin(), ack.end());
  }
  if (const auto* p = std::get_if<proto::peer::PunchAckSigned>(&msg)) {
    auto it = inner.sessions.find(p->session);
    if (it == inner.sessions.end()) return std::nullopt;
    if (!it->second.crypto.check_punch_tag(crypto::Session::kPunchAck, p->seq, p->tag)) return std::nullopt;
    if (it->second.adopt_signed_path(source)) inner.outbound.notify_punch(p->session, it->second.delivery);
  }
  return std::nullopt;
}

}  // namespace quillory_core::connection::node
