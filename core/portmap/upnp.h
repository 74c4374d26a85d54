#pragma once

// UPnP IGD client for routers without PCP or NAT-PMP: SSDP search for the
// router's description URL, the description fetched over a small HTTP/1.1
// client for IPv4 literal URLs, the WAN IP (else PPP) connection service
// picked with a tag scanner, and its SOAP actions GetExternalIPAddress,
// AddPortMapping and DeletePortMapping.
//
//   auto mapped = co_await upnp::map(clock, ssdp_dest, lan_ip, port);
//   if (mapped) … mapped->control, mapped->external, mapped->lease
//   else log->debug("UPnP: {}", mapped.error().to_string());   // "no UPnP router"
//
// No name is ever resolved. Every HTTP exchange owns its connection and runs
// under kHttpLimit; answers are read whole, at most kMaxAnswer bytes. All waits
// run on `clock`, which must outlive the call. Nothing here keeps state
// between calls; any executor, any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "core/portmap/status.h"

namespace quillory_core::portmap::upnp {

// Whole HTTP exchange: a LAN router answers in milliseconds; a hung one must
// not hold the mapping attempt.
inline constexpr std::chrono::seconds kHttpLimit{3};
// Largest accepted HTTP answer; descriptions are a few KiB.
inline constexpr std::size_t kMaxAnswer = 262144;
inline constexpr std::size_t kReadChunk = 8192;
// Elements of the searched name open at once while a description is scanned.
// A router's description nests none in itself (a service holds no service);
// every close tag is compared with each open one, so this bound keeps the scan
// of a hostile answer linear, and an answer that goes past it is refused.
inline constexpr std::size_t kMaxOpenElements = 16;
// Random fallback ports after a conflict, away from well-known and ephemeral ranges.
inline constexpr std::uint16_t kRandomPortLow = 20000;
inline constexpr std::uint16_t kRandomPortHigh = 59999;
inline constexpr int kRandomPorts = 3;
inline constexpr std::uint16_t kConflictInMappingEntry = 718;
inline constexpr std::uint16_t kOnlyPermanentLeasesSupported = 725;
// Listening window after the last M-SEARCH; routers answer within MX = 1 s.
inline constexpr std::chrono::milliseconds kSearchWindow{1500};
inline constexpr std::size_t kSsdpBuffer = 2048;
// Lease asked for new mappings and renewals; renewed at half of it.
inline constexpr std::uint32_t kLease = 3600;
inline constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};

struct HttpUrl {
  boost::asio::ip::address_v4 host;
  std::uint16_t port = 80;
  std::string path = "/";  // begins with "/", query included
  bool operator==(const HttpUrl&) const = default;

  // "http://a.b.c.d[:port][/path]" after trimming; none for anything else
  // (host names, IPv6 literals, https, a bad or too large port).
  static std::optional<HttpUrl> parse(std::string_view text);
};

// The control point of the chosen WAN connection service.
struct Control {
  HttpUrl url;
  std::string service_type;  // "urn:schemas-upnp-org:service:WANIPConnection:1"
  bool operator==(const Control&) const = default;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced
};

struct UpnpError {
  enum class Kind : std::uint8_t {
    NoRouter,  // no router answered the search
    Soap,      // a SOAP fault with errorCode `code`
    Other,     // described by `text`
  };
  Kind kind = Kind::Other;
  std::uint16_t code = 0;
  std::string text;

  static UpnpError no_router() { return {Kind::NoRouter, 0, {}}; }
  static UpnpError soap(std::uint16_t c) { return {Kind::Soap, c, {}}; }
  static UpnpError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  // "no UPnP router", "UPnP error N", or `text`.
  std::string to_string() const;
  bool operator==(const UpnpError&) const = default;
};

// The description URL of an SSDP answer from `sender`: its first LOCATION
// line, only when the sender is a private or loopback IPv4 address and the
// URL's host is the sender's address. None otherwise.
std::optional<HttpUrl> ssdp_location(std::string_view answer, const boost::asio::ip::udp::endpoint& sender);

// One HTTP/1.1 exchange over its own connection, read until the server
// closes. Errors: "the router did not answer" (kHttpLimit passed), "the answer
// is too large", "a bad HTTP answer", or the system's connect/write/read text.
boost::asio::awaitable<std::expected<HttpAnswer, std::string>> http(
    quillory_base::rt::Clock& clock, std::string method, HttpUrl url,
    std::vector<std::pair<std::string, std::string>> headers, std::string body);

// Status and body of a whole answer (chunked bodies decoded); none when the
// head, the status or the chunking is bad.
std::optional<HttpAnswer> parse_http(std::string_view bytes);

// Decodes a chunked body; none when a size line or a chunk is bad or cut short.
std::optional<std::string> dechunk(std::string_view bytes);

// Inner texts of the elements with local name `name` (namespace prefix
// ignored), in document order, nested ones included, as views into `text`.
// An element's text ends at the first close tag of its full name after it;
// one never closed gives nothing. One pass over `text`; nothing at all when
// more than kMaxOpenElements of them would be open at once.
std::vector<std::string_view> elements(std::string_view text, std::string_view name);

// The WANIPConnection (else WANPPPConnection) control point of a device
// description fetched from `description_url`; none when no service qualifies.
std::optional<Control> parse_description(std::string_view text, const HttpUrl& description_url);

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;".
std::string escape(std::string_view text);
// "<name>escaped value</name>" for each pair, nothing between.
std::string soap_body(const std::vector<std::pair<std::string, std::string>>& args);

// Calls SOAP action `name` on `control`; the answer body on HTTP 200.
boost::asio::awaitable<std::expected<std::string, UpnpError>> action(
    quillory_base::rt::Clock& clock, Control control, std::string name,
    std::vector<std::pair<std::string, std::string>> args);

struct Mapping {
  Control control;
  SocketV4 external;
  std::uint32_t lease = 0;  // 0: permanent
};

// Maps UDP `internal` (LAN address and port) on the router: the preferred
// external port (else the internal port), then three random ones after
// conflicts (718); a refused lease (725) is retried once as permanent.
boost::asio::awaitable<std::expected<Mapping, UpnpError>> map_on(quillory_base::rt::Clock& clock, Control control,
                                                                  SocketV4 internal,
                                                                  std::optional<std::uint16_t> preferred,
                                                                  std::uint32_t lease);

boost::asio::awaitable<std::expected<void, UpnpError>> add_mapping(quillory_base::rt::Clock& clock,
                                                                    const Control& control,
                                                                    std::uint16_t external_port, SocketV4 internal,
                                                                    std::uint32_t lease);
boost::asio::awaitable<std::expected<void, UpnpError>> delete_mapping(quillory_base::rt::Clock& clock,
                                                                       const Control& control,
                                                                       std::uint16_t external_port);

// SSDP search on `destination` (the multicast group, or a loopback address in
// tests): the description URLs heard within kSearchWindow after the last
// M-SEARCH, without repeats, in order of arrival. Empty on any socket failure.
boost::asio::awaitable<std::vector<HttpUrl>> search(quillory_base::rt::Clock& clock,
                                                    boost::asio::ip::udp::endpoint destination);

// search(), then each description in turn until one maps `lan_ip`:`port`
// with lease 3600. NoRouter when nobody answered; else the last URL's error.
boost::asio::awaitable<std::expected<Mapping, UpnpError>> map(quillory_base::rt::Clock& clock,
                                                               boost::asio::ip::udp::endpoint destination,
                                                               boost::asio::ip::address_v4 lan_ip,
                                                               std::uint16_t port);

}  // namespace quillory_core::portmap::upnp
