#include "app/shared/wake/wake.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::wake {

namespace core_wake = quillory_core::wake;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory::wake"); }

// One decimal number of a dotted quad: 1 to 3 digits, no leading zero.
std::optional<std::uint8_t> octet(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Ipv4> dotted_quad(std::string_view s) {
  Ipv4::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = s.find('.');
    const bool last = i + 1 == bytes.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto value = octet(s.substr(0, dot));
    if (!value) return std::nullopt;
    bytes[i] = *value;
    s = last ? std::string_view() : s.substr(dot + 1);
  }
  return Ipv4(bytes);
}

// The strings of the array `member`, each parsed; the first kMaxEach that parse.
template <class T, class Parse>
std::vector<T> read_list(const json::Value& value, std::string_view member, Parse parse) {
  std::vector<T> out;
  if (!value.is_object()) return out;
  auto it = value.find(member);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (out.size() == kMaxEach) break;
    if (!element.is_string()) continue;
    if (auto parsed = parse(element.get_ref<const std::string&>())) out.push_back(*parsed);
  }
  return out;
}

// The interface's card as it is built.
struct Card {
  std::vector<std::pair<Ipv4, Ipv4>> addresses;  // (address, netmask) in list order
  std::optional<Mac> hardware;
  bool physical = false;
};

// A physical Ethernet-type card: "type" reads 1 and a "device" entry is there.
bool physical(const fs::path& net_root, const std::string& name) {
  const fs::path folder = net_root / name;
  std::ifstream in(folder / "type");
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text::trim(content) != "1") return false;
  std::error_code ec;
  return fs::exists(folder / "device", ec) && !ec;
}

// The prefix length of a contiguous netmask (ones, then zeros); none otherwise.
std::optional<int> prefix_of(const Ipv4& mask) {
  const std::uint32_t bits = mask.to_uint();
  const int ones = std::countl_one(bits);
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;
  return ones;
}

std::vector<Ipv4> all_targets(const std::vector<Ipv4>& broadcasts, const Report& card) {
  std::vector<Ipv4> targets{Ipv4::broadcast()};
  const auto add = [&](const Ipv4& a) {
    if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
  };
  for (const auto& b : broadcasts) add(b);
  for (const auto& text_form : card.broadcasts) {
    if (auto b = dotted_quad(text_form)) add(*b);
  }
  return targets;
}

// Closes the socket when the send is done.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_private(const Ipv4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::optional<Ipv4> parse_broadcast(std::string_view input) {
  auto address = dotted_quad(text::trim(input));
  if (!address || !is_private(*address)) return std::nullopt;
  return address;
}

std::vector<Mac> read_macs(const json::Value& value, std::string_view member) {
  return read_list<Mac>(value, member, [](std::string_view s) { return parse_mac(s); });
}

std::vector<Ipv4> read_broadcasts(const json::Value& value, std::string_view member) {
  return read_list<Ipv4>(value, member, [](std::string_view s) { return parse_broadcast(s); });
}

json::Value Report::json() const { return json::to_value(*this); }

std::vector<Entry> system_entries() {
  std::vector<Entry> entries;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return entries;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    Entry e;
    if (at->ifa_name != nullptr) e.name = at->ifa_name;
    e.loopback = (at->ifa_flags & IFF_LOOPBACK) != 0;
    if (at->ifa_addr != nullptr && at->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
      e.kind = Entry::Kind::Link;
      const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      e.hardware.assign(ll->sll_addr, ll->sll_addr + len);
    } else if (at->ifa_addr != nullptr && at->ifa_addr->sa_family == AF_INET) {
      e.kind = Entry::Kind::Inet;
      e.address = Ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr));
      if (at->ifa_netmask != nullptr && at->ifa_netmask->sa_family == AF_INET)
        e.netmask = Ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr.s_addr));
    }
    entries.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return entries;
}

Report report(const std::vector<Entry>& entries, const fs::path& net_root) {
  // Gather the cards by interface name; a card's physical flag is fixed when
  // the name is first seen.
  std::map<std::string, Card> cards;
  for (const auto& e : entries) {
    if (e.name.empty() || e.kind == Entry::Kind::None || e.loopback) continue;
    auto [it, fresh] = cards.try_emplace(e.name);
    Card& card = it->second;
    if (fresh) card.physical = physical(net_root, e.name);
    if (e.kind == Entry::Kind::Link && e.hardware.size() == Mac{}.size()) {
      Mac mac{};
      std::copy(e.hardware.begin(), e.hardware.end(), mac.begin());
      card.hardware = mac;
    } else if (e.kind == Entry::Kind::Inet && e.netmask) {
      card.addresses.emplace_back(e.address, *e.netmask);
    }
  }

  // The physical cards' unicast MACs and private networks' broadcast addresses.
  std::set<std::string> macs;
  std::set<std::uint32_t> broadcasts;
  for (const auto& [name, card] : cards) {
    if (!card.physical) continue;
    if (card.hardware && core_wake::is_unicast(*card.hardware)) macs.insert(core_wake::mac_text(*card.hardware));
    for (const auto& [address, mask] : card.addresses) {
      const auto prefix = prefix_of(mask);
      if (!is_private(address) || !prefix || *prefix < kMinPrefix || *prefix > kMaxPrefix) continue;
      broadcasts.insert(address.to_uint() | ~mask.to_uint());
    }
  }

  Report out;
  for (const auto& m : macs) {
    if (out.macs.size() == kMaxEach) break;
    out.macs.push_back(m);
  }
  for (std::uint32_t b : broadcasts) {
    if (out.broadcasts.size() == kMaxEach) break;
    out.broadcasts.push_back(Ipv4(b).to_string());
  }
  return out;
}

Report report() { return report(system_entries(), fs::path(kSysClassNet)); }

std::expected<unsigned, std::string> send(const std::vector<Mac>& macs, const std::vector<Ipv4>& broadcasts,
                                          const Report& card) {
  const std::vector<Ipv4> addresses = all_targets(broadcasts, card);

  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (sock.fd < 0 || ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected("cannot open a UDP socket: " + sys::errno_text(errno));
  const int on = 1;
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return std::unexpected("cannot turn on broadcast: " + sys::errno_text(errno));
  if (macs.empty()) return 0u;

  unsigned sent = 0;
  std::optional<std::string> last_failure;
  for (const Mac& mac : macs) {
    const auto packet = core_wake::magic_packet(mac);
    for (const Ipv4& address : addresses) {
      for (std::uint16_t port : kPorts) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address.to_uint());
        if (::sendto(sock.fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0) {
          ++sent;
        } else {
          last_failure = fmt::format("{}:{}: {}", address.to_string(), port, sys::errno_text(errno));
        }
      }
    }
  }
  if (sent > 0 || !last_failure) return sent;
  return std::unexpected("the magic packet did not go out (" + *last_failure + ")");
}

std::expected<unsigned, std::string> send(const std::vector<Mac>& macs, const std::vector<Ipv4>& broadcasts) {
  return send(macs, broadcasts, report());
}

namespace {

boost::asio::awaitable<void> send_for_server(std::vector<Mac> macs, std::vector<Ipv4> broadcasts, std::string device) {
  auto job = [macs = std::move(macs), broadcasts = std::move(broadcasts)] { return send(macs, broadcasts); };
  auto sent = co_await quillory_base::rt::spawn_blocking(std::move(job));
  if (sent) {
    logger()->info("wake: sent the magic packet for the server (device: {}, datagrams: {})", device, *sent);
  } else {
    logger()->warn("wake: the magic packet failed (device: {}, error: {})", device, sent.error());
  }
}

}  // namespace

void on_link_frame(const boost::asio::any_io_executor& executor, const json::Value& frame) {
  auto macs = read_macs(frame);
  if (macs.empty()) return;
  std::string device;
  if (frame.is_object()) {
    if (auto it = frame.find("device"); it != frame.end() && it->is_string()) device = it->get<std::string>();
  }
  // The send is not waited for and nothing goes back to the server; the
  // runtime ends it if the app quits first. Left to the runtime: it keeps
  // only copies of the frame's values, and the link frame that asks for it,
  // its only starter, is over before it is.
  quillory_base::rt::spawn(executor, send_for_server(std::move(macs), read_broadcasts(frame), std::move(device)),
                           "wake-send")
      .detach();
}

boost::asio::awaitable<std::expected<unsigned, std::string>> send_answer(json::Value answer) {
  auto macs = read_macs(answer);
  if (macs.empty()) co_return 0u;
  auto job = [macs = std::move(macs), broadcasts = read_broadcasts(answer)] { return send(macs, broadcasts); };
  try {
    co_return co_await quillory_base::rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("the wake-on-LAN send failed: ") + e.what());
  }
}

}  // namespace quillory::wake
