#include "app/viewer/play/viewer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell/gtk/assets.h"
#include "base/log/log.h"
#include "base/net/accept.h"
#include "base/net/websocket.h"
#include "base/proc/proc.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/crypto/secret.h"

namespace quillory::play::viewer {

namespace net = quillory_base::net;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char kLoopback[] = "127.0.0.1";

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::viewer");
  return log;
}

// Whether an upgrade asks for this play's path from the app's page. The
// token is compared in constant time.
bool admitted(const ws::UpgradeRequest& r, const std::string& path) {
  if (r.origin != std::optional<std::string>(std::string(shell::assets::kOrigin))) return false;
  const auto as_bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return quillory_core::crypto::ct_equal(as_bytes(r.target), as_bytes(path));
}

// Receives datagrams until the socket fails. After each wake-up it takes
// every datagram already queued without waiting again. The socket is
// connected to `sender`; a datagram of another source can only be one queued
// before that connect, and is dropped.
asio::awaitable<void> pump(udp::socket socket, udp::endpoint sender, DatagramSender tx) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto [wec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if (wec == asio::error::operation_aborted) throw boost::system::system_error(wec);
    if (wec) co_return;
    for (;;) {
      error_code ec;
      udp::endpoint from;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return;
      if (from != sender) continue;
      tx.send(std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + static_cast<long>(n)));
    }
  }
}

// Sends every datagram of the channel to the page (or what `message` makes
// of it) until the channel closes or a send fails.
asio::awaitable<void> forward(ws::Connection& conn, rt::BroadcastReceiver<Datagram>& rx, const PageMessage& message) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind != rt::BroadcastRecvError::Lagged) co_return;
      logger()->warn("viewer ws lagged — dropped {} datagrams", next.error().lost);
      continue;
    }
    const auto& bytes = **next;
    if (!message) {
      if (!co_await conn.send_binary(std::as_bytes(std::span(bytes)))) co_return;
      continue;
    }
    auto made = message(bytes);
    if (made && !co_await conn.send_binary(std::as_bytes(std::span(*made)))) co_return;
  }
}

// Reads and ignores the page's messages until it closes or the read fails.
asio::awaitable<void> drain(ws::Connection& conn) {
  for (;;) {
    auto m = co_await conn.read();
    if (!m) co_return;
  }
}

// A connection's place among its listener's connections still upgrading,
// given back when the upgrade ended, however it ended (its task cancelled
// included). The count is shared with the accept loop, which alone adds.
class UpgradeSlot {
 public:
  explicit UpgradeSlot(std::shared_ptr<std::atomic<std::size_t>> upgrading) : upgrading_(std::move(upgrading)) {
    upgrading_->fetch_add(1);
  }
  UpgradeSlot(UpgradeSlot&&) noexcept = default;
  UpgradeSlot& operator=(UpgradeSlot&&) = delete;
  ~UpgradeSlot() { release(); }
  void release() {
    if (upgrading_) std::exchange(upgrading_, nullptr)->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> upgrading_;
};

asio::awaitable<void> client(tcp::socket socket, rt::BroadcastReceiver<Datagram> rx, std::string path,
                             PageMessage message, rt::Clock& clock, UpgradeSlot slot) {
  // Each message goes out at once rather than waiting for the page's
  // acknowledgement of the one before.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto admit = [path = std::move(path)](const ws::UpgradeRequest& r) { return admitted(r, path); };
  auto conn = co_await rt::timeout(clock, kUpgradeLimit, ws::handshake(std::move(socket), std::move(admit)));
  slot.release();
  if (!conn || !*conn) co_return;
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (forward(**conn, rx, message) || drain(**conn));
  } catch (const asio::multiple_exceptions& e) {
    // Both halves were cancelled together (the relay is going away): end
    // as one cancelled task, not as a failure.
    std::rethrow_exception(e.first_exception());
  }
}

// ---- Who may wait for an upgrade --------------------------------------------

// False when `fd`, just accepted, is one of the last kDescriptorHeadroom
// below the soft limit. A new descriptor is the lowest free one, so every
// number below it is taken: at most the limit minus `fd` are then left.
bool descriptors_to_spare(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  return static_cast<rlim_t>(fd) + kDescriptorHeadroom < limit.rlim_cur;
}

// The owner of the IPv4 TCP socket whose own end is `local` and whose other
// end is `remote`, asked of the kernel's socket table (NETLINK_SOCK_DIAG) on
// interface `ifindex` (0: a socket bound to no device); none when the table
// cannot be asked or holds no such socket.
std::optional<uid_t> socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote, unsigned ifindex) {
  quillory_base::proc::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its addresses
  ask.header.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(local.port());
  ask.req.id.idiag_dport = htons(remote.port());
  const auto src = local.address().to_v4().to_bytes(), dst = remote.address().to_v4().to_bytes();
  std::memcpy(ask.req.id.idiag_src, src.data(), src.size());
  std::memcpy(ask.req.id.idiag_dst, dst.data(), dst.size());
  ask.req.id.idiag_if = ifindex;
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The kernel answers within the send.
  alignas(nlmsghdr) std::array<char, 1024> answer{};
  const ssize_t n = ::recv(nl.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_seq != 1 ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

// Whether the other end of `s`, a connection to this loopback listener,
// belongs to another user than this process's. Its socket is found by its
// addresses, bound to no device or to the loopback device; one the table
// does not show counts as this user's (it has gone, or the table cannot be
// asked): the upgrade cap still bounds what it holds.
bool of_another_user(const tcp::socket& s) {
  error_code ec;
  const auto here = s.local_endpoint(ec);
  const auto there = ec ? tcp::endpoint() : s.remote_endpoint(ec);
  if (ec || !here.address().is_v4() || !there.address().is_v4()) return false;
  auto owner = socket_owner(there, here, 0);
  if (!owner) owner = socket_owner(there, here, ::if_nametoindex("lo"));
  return owner && *owner != ::geteuid();
}

// Why a connection just accepted is closed at once, if it is.
enum class Refusal { None, Descriptors, OtherUser, Busy };

std::string_view refusal_name(Refusal r) {
  switch (r) {
    case Refusal::Descriptors: return "descriptors running low";
    case Refusal::OtherUser: return "another user's connection";
    case Refusal::Busy: return "too many connections upgrading";
    case Refusal::None: break;
  }
  return "none";
}

Refusal refusal(tcp::socket& s, std::size_t upgrading) {
  if (!descriptors_to_spare(s.native_handle())) return Refusal::Descriptors;
  if (of_another_user(s)) return Refusal::OtherUser;
  if (upgrading >= kMaxUpgrading) return Refusal::Busy;
  return Refusal::None;
}

asio::awaitable<void> accept_loop(ws::Listener listener, DatagramSender tx, std::string path, PageFilter filter,
                                  rt::Clock& clock) {
  rt::TaskSet clients(co_await asio::this_coro::executor);
  auto upgrading = std::make_shared<std::atomic<std::size_t>>(0);
  bool failing = false;  // the last accept failed with a passing error, and that was logged
  bool refusing = false;  // a connection was refused since the last one admitted, and that was logged
  for (;;) {
    auto socket = co_await listener.accept();
    if (!socket && net::accept_error_passes(socket.error())) {
      if (!std::exchange(failing, true))
        logger()->warn("viewer ws: accept failed, retrying error={}", socket.error().message());
      co_await rt::sleep_for(clock, net::kAcceptBackoff);
      continue;
    }
    if (!socket) {
      logger()->warn("viewer ws: accept failed, no more pages error={}", socket.error().message());
      co_return;  // the clients end with `clients`
    }
    failing = false;
    clients.reap();
    if (const Refusal r = refusal(*socket, upgrading->load()); r != Refusal::None) {
      if (!std::exchange(refusing, true)) logger()->warn("viewer ws: refusing connections reason={}", refusal_name(r));
      continue;  // closed as it goes out of scope
    }
    refusing = false;
    // Subscribed at the accept: the page gets what arrives from now on.
    clients.spawn(client(std::move(*socket), tx.subscribe(), path, filter ? filter() : PageMessage{}, clock,
                         UpgradeSlot(upgrading)),
                  "viewer ws client");
  }
}

// The relay's UDP socket on 127.0.0.1, connected to `sender`.
std::expected<udp::socket, std::string> open_udp(const asio::any_io_executor& ex, const udp::endpoint& sender) {
  udp::socket socket(ex);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::make_address_v4(kLoopback), 0), ec);
  if (!ec) socket.connect(sender, ec);
  if (ec) return std::unexpected(ec.message());
  return socket;
}

}  // namespace

std::string new_token() {
  std::array<std::uint8_t, kTokenBytes> raw{};
  quillory_core::crypto::random_bytes(raw);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(kTokenBytes, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), kVariant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  quillory_core::crypto::secure_zero(raw);
  return out;
}

std::expected<Relay, std::string> relay(rt::TaskSet& tasks, std::string token, std::uint16_t sender_port,
                                        PageFilter filter) {
  return relay_on(rt::system_clock(), tasks, std::move(token), sender_port, std::move(filter));
}

std::expected<Relay, std::string> relay_on(rt::Clock& clock, rt::TaskSet& tasks, std::string token,
                                           std::uint16_t sender_port, PageFilter filter) {
  const auto& ex = tasks.executor();
  const udp::endpoint sender(asio::ip::make_address_v4(kLoopback), sender_port);
  auto socket = open_udp(ex, sender);
  if (!socket) return std::unexpected(socket.error());
  error_code ec;
  const std::uint16_t udp_port = socket->local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  auto listener = ws::Listener::bind(ex, kLoopback, 0);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t ws_port = listener->port();

  auto [tx, first] = rt::Broadcast<Datagram>::make(kChannelCapacity);
  first = rt::BroadcastReceiver<Datagram>();  // pages subscribe as they come
  tasks.spawn(pump(std::move(*socket), sender, tx), "viewer relay pump");
  tasks.spawn(accept_loop(std::move(*listener), tx, "/" + std::move(token), std::move(filter), clock),
              "viewer relay accept");
  return Relay{udp_port, ws_port, std::move(tx)};
}

}  // namespace quillory::play::viewer
