#include "core/portmap/gateway.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proto/wire.h"

namespace quillory_core::portmap::gateway {

namespace {

constexpr std::uint16_t kRouteGatewayFlag = 0x0002;
constexpr std::string_view kDefaultDestination = "00000000";

template <class T>
std::optional<T> parse_hex(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_routes(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column header
  while (std::getline(in, line)) {
    const auto f = fields_of(line);
    if (f.size() < 4) continue;
    const auto flags = parse_hex<std::uint16_t>(f[3]);
    if (!flags || !(*flags & kRouteGatewayFlag) || f[1] != kDefaultDestination) continue;
    const auto gw = parse_hex<std::uint32_t>(f[2]);
    if (!gw || *gw == 0) continue;
    // The kernel writes the address in host (little-endian) byte order.
    boost::asio::ip::address_v4::bytes_type b;
    quillory_proto::wire::put_le32(b.data(), *gw);
    return boost::asio::ip::address_v4(b);
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::address_v4> read() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return parse_routes(text.str());
}

}  // namespace quillory_core::portmap::gateway
