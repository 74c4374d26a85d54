#include "core/discovery/discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_core::discovery {

using asio::ip::udp;

namespace {

uint64_t random_nonce() {
  if (sodium_init() < 0) throw std::runtime_error("discovery: libsodium failed to initialise");
  uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// One short-lived socket per LAN address, so each network gets the
// announcement on its own interface whatever the routing table says.
void send_on_each(const std::vector<asio::ip::address_v4>& ifaces, const udp::endpoint& group,
                  const std::vector<uint8_t>& bytes) {
  for (const auto& iface : ifaces) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    in_addr addr{};
    addr.s_addr = htonl(iface.to_uint());
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) == 0) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, group.data(), group.size());
    }
    ::close(fd);
  }
}

bool ignorable(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

using Received = std::tuple<boost::system::error_code, std::size_t>;

asio::awaitable<void> recv_loop(std::weak_ptr<Discovery> weak, std::shared_ptr<udp::socket> socket, rt::Clock& clock) {
  std::vector<uint8_t> buf(kRecvBuffer);
  udp::endpoint from;
  for (;;) {
    auto got = co_await rt::timeout(clock, kIdleCheck,
                                    socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)));
    if (!got) {
      if (weak.expired()) co_return;
      continue;
    }
    auto [ec, n] = *got;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (ignorable(ec)) continue;
      quillory_base::log::get("quillory_core::discovery")
          ->warn("discovery recv_loop: unexpected socket error e={}", ec.message());
      co_await rt::sleep_for(clock, kErrorPause);
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->on_datagram(std::span<const uint8_t>(buf.data(), n), from);
  }
}

}  // namespace

asio::awaitable<void> announce_loop(std::weak_ptr<Discovery> weak, rt::Clock& clock) {
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      const auto bytes = self->encoded_announce();
      if (!self->ifaces_.empty()) {
        send_on_each(self->ifaces_, self->group_, bytes);
      } else {
        // No LAN address: let the default multicast route pick the interface.
        ::sendto(self->socket_->native_handle(), bytes.data(), bytes.size(), 0, self->group_.data(),
                 self->group_.size());
      }
    }
    co_await rt::sleep_for(clock, kAnnouncePeriod);
  }
}

Discovery::Discovery(Private, std::vector<asio::ip::address_v4> ifaces, udp::endpoint group,
                     std::shared_ptr<udp::socket> socket, Announce own, rt::Clock& clock)
    : ifaces_(std::move(ifaces)),
      group_(group),
      socket_(std::move(socket)),
      clock_(clock),
      own_(std::move(own)),
      table_(own_.nonce, own_.pubkey) {}

Discovery::~Discovery() = default;

std::expected<std::shared_ptr<Discovery>, std::error_code> Discovery::start(const asio::any_io_executor& ex,
                                                                            std::string_view name,
                                                                            std::optional<uint32_t> id,
                                                                            const Pubkey& pubkey, uint16_t node_port,
                                                                            rt::Clock& clock) {
  return start_on(ex, udp::endpoint(kGroupAddress, kGroupPort), name, id, pubkey, node_port, clock);
}

std::expected<std::shared_ptr<Discovery>, std::error_code> Discovery::start_on(
    const asio::any_io_executor& ex, const udp::endpoint& group, std::string_view name, std::optional<uint32_t> id,
    const Pubkey& pubkey, uint16_t node_port, rt::Clock& clock) {
  auto ifaces = lan_ifaces_v4();
  auto bound = bind_multicast(ex, group.address().to_v4(), group.port(), ifaces);
  if (!bound) return std::unexpected(bound.error());
  auto socket = std::make_shared<udp::socket>(std::move(*bound));
  Announce own{.id = id, .name = clip_name(name), .node_port = node_port, .pubkey = pubkey, .nonce = random_nonce()};
  auto d = std::make_shared<Discovery>(Private{}, std::move(ifaces), group, socket, std::move(own), clock);
  d->announce_task_ = rt::spawn(ex, announce_loop(d, clock), "discovery-announce");
  d->recv_task_ = rt::spawn(ex, recv_loop(d, socket, clock), "discovery-recv");
  return d;
}

void Discovery::set_id(std::optional<uint32_t> id) {
  std::lock_guard lock(mu_);
  own_.id = id;
}

std::vector<DiscoveredPeer> Discovery::peers() {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  return table_.list(now);
}

void Discovery::on_datagram(std::span<const uint8_t> bytes, const udp::endpoint& from) {
  auto a = decode_announce(bytes);
  if (!a) return;
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  table_.offer(*a, from.address(), now);
}

Announce Discovery::own_announce() {
  std::lock_guard lock(mu_);
  return own_;
}

std::vector<uint8_t> Discovery::encoded_announce() {
  std::lock_guard lock(mu_);
  return encode_announce(own_);
}

std::vector<asio::ip::address_v4> lan_ifaces_v4() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const asio::ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    const auto b = addr.to_bytes();
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

std::expected<udp::socket, std::error_code> bind_multicast(const asio::any_io_executor& ex,
                                                           const asio::ip::address_v4& group, uint16_t port,
                                                           const std::vector<asio::ip::address_v4>& ifaces) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  auto fail = [&]() -> std::unexpected<std::error_code> {
    boost::system::error_code ignored;
    socket.close(ignored);
    return std::unexpected(std::error_code(ec));
  };
  socket.open(udp::v4(), ec);
  if (ec) return fail();
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail();
  const int on = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return fail();
  }
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return fail();
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail();
  socket.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4::any()), ec);
  if (ec) return fail();
  for (const auto& iface : ifaces) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::multicast::join_group(group, iface), ignored);
  }
  socket.non_blocking(true, ec);
  if (ec) return fail();
  return socket;
}

namespace {

bool blank(std::string_view s) { return quillory_base::text::trim(s).empty(); }

std::optional<std::string> account_field(bool full_name) {
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  const char* raw = full_name ? pw.pw_gecos : pw.pw_name;
  if (raw == nullptr) return std::nullopt;
  std::string s(raw);
  // The full name is the first comma-separated field of the comment.
  if (full_name) s = s.substr(0, s.find(','));
  if (!quillory_base::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::string os_display_name() {
  std::string name = account_field(true).or_else([] { return account_field(false); }).value_or("Unknown");
  if (!blank(name)) return name;
  name = account_field(false).value_or("unknown");
  return blank(name) ? "Quillory" : name;
}

}  // namespace quillory_core::discovery
