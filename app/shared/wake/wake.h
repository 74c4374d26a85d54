#pragma once

// Wake-on-LAN: this machine's wake card for the device report (the hardware
// addresses of its physical Ethernet-type cards and the broadcast addresses of
// the private IPv4 networks on them), and the magic packets that wake another
// machine of the account, for a "wake" frame of the account link or the
// account server's answer to a wake request.
//
//   card["wake"] = wake::report().json();                       // blocking
//   wake::on_link_frame(executor, frame);                       // returns at once
//   auto sent = co_await wake::send_answer(answer);             // datagrams, or the error text
//
// Packets go to 255.255.255.255 first, then to the private broadcast
// addresses given and those of this machine's card, each on port 9 and then
// port 7. Only private broadcast addresses are ever accepted from outside:
// a wake request cannot aim packets at a public network.
//
// Thread-safety: no state is kept; report() and send() block (interface list,
// small file reads, socket calls) and run on the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/wake/wake.h"

namespace quillory::wake {

using Mac = quillory_core::wake::Mac;
using quillory_core::wake::parse_mac;
using Ipv4 = boost::asio::ip::address_v4;

// At most this many addresses of each kind are taken from a frame or an
// answer, and listed on this machine's card: one send then aims at no more
// than 17 addresses (34 destinations) and sends at most 272 datagrams.
inline constexpr std::size_t kMaxEach = 8;
// The destination ports of every address, in this order.
inline constexpr std::array<std::uint16_t, 2> kPorts = {9, 7};
// Netmask prefixes whose network has a broadcast address worth aiming at.
inline constexpr int kMinPrefix = 8;
inline constexpr int kMaxPrefix = 30;
// The folder of the network interfaces, one sub-folder per interface name.
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// True for 10/8, 172.16/12, 192.168/16 and 169.254/16.
bool is_private(const Ipv4& address);

// The address of `text` trimmed of white space at both ends: four decimal
// numbers 0–255 joined by dots and nothing else (a number with a leading
// zero is refused). None for any other text and for an address outside the
// private ranges.
std::optional<Ipv4> parse_broadcast(std::string_view text);

// The addresses of the array `member` of `value` (a frame or an answer):
// elements that are not strings, and strings that do not parse, are
// skipped; the first kMaxEach valid ones in array order. A missing or
// non-array member gives none.
std::vector<Mac> read_macs(const json::Value& value, std::string_view member = "macs");
std::vector<Ipv4> read_broadcasts(const json::Value& value, std::string_view member = "broadcasts");

// This machine's wake card.
struct Report {
  std::vector<std::string> macs;        // MAC texts, at most kMaxEach, ascending text order
  std::vector<std::string> broadcasts;  // dotted decimal, at most kMaxEach, ascending numeric order
  bool operator==(const Report&) const = default;

  // {"macs": [...], "broadcasts": [...]}.
  json::Value json() const;
};

constexpr auto json_shape(json::Tag<Report>) {
  return json::record("Report", json::req("macs", &Report::macs), json::req("broadcasts", &Report::broadcasts));
}

// One entry of the system's interface-address list, as the card reads it.
struct Entry {
  enum class Kind : std::uint8_t {
    None,  // no address, or one of a family the card does not use
    Link,  // a link-layer address (AF_PACKET)
    Inet,  // an IPv4 address (AF_INET)
  };
  std::string name{};                // empty: the entry has no name
  bool loopback = false;             // IFF_LOOPBACK
  Kind kind = Kind::None;
  std::vector<std::uint8_t> hardware{};  // Link: the hardware address bytes
  Ipv4 address{};                    // Inet
  std::optional<Ipv4> netmask{};     // Inet: none when the system gives none
};

// The system's interface-address list (getifaddrs); empty when it cannot be read.
std::vector<Entry> system_entries();

// The card of `entries`: per interface (by name, loopback skipped) the last
// 6-byte link-layer address and the IPv4 addresses with a netmask; only
// physical interfaces count, those whose `net_root`/<name>/type reads "1"
// (trimmed) and that have a "device" entry there. Their unicast MACs and,
// for private addresses with a contiguous netmask of kMinPrefix–kMaxPrefix
// bits, the network's broadcast address, each sorted, without duplicates,
// the first kMaxEach.
Report report(const std::vector<Entry>& entries, const std::filesystem::path& net_root);
// The card of this machine: system_entries() and kSysClassNet. Never fails;
// nothing readable gives empty lists. Blocks.
Report report();

// Sends each MAC's magic packet once to every destination: 255.255.255.255,
// then `broadcasts` in order, then the card's broadcast addresses (texts that
// do not read are skipped), each address once, each on kPorts in order; no
// pause between datagrams, no repeats. The number of datagrams the system
// accepted (0 with no MAC), or the error "cannot open a UDP socket: …",
// "cannot turn on broadcast: …", or, when not one datagram went out, "the
// magic packet did not go out (<address>:<port>: <system text>)" naming the
// last destination that failed. Blocks; the callers limit the list sizes.
std::expected<unsigned, std::string> send(const std::vector<Mac>& macs, const std::vector<Ipv4>& broadcasts,
                                          const Report& card);
// The same with this machine's card (report()).
std::expected<unsigned, std::string> send(const std::vector<Mac>& macs, const std::vector<Ipv4>& broadcasts);

// A "wake" frame of the account link: with at least one valid MAC in
// "macs", sends for them (and "broadcasts") in a task of its own on the
// blocking pool of `executor`'s runtime and logs the outcome ("wake: sent
// the magic packet for the server" with the device and the count, or "wake:
// the magic packet failed" with the error); "device" names the account device
// in the log only. Without a valid MAC nothing is sent and nothing logged.
// Does not block; nothing is answered to the server.
void on_link_frame(const boost::asio::any_io_executor& executor, const json::Value& frame);

// The account server's answer to this machine's wake request, read like a
// frame: 0 without a valid MAC (nothing sent); else the result of send() run
// on the blocking pool, or the text of the blocking task's failure.
boost::asio::awaitable<std::expected<unsigned, std::string>> send_answer(json::Value answer);

}  // namespace quillory::wake
