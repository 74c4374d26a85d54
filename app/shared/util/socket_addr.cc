#include "app/shared/util/socket_addr.h"

#include <string>
#include "base/short_names.h"

namespace quillory::util {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<ip::address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<ip::udp::endpoint> parse_socket_addr(std::string_view s) {
  if (s.starts_with('[')) {
    const auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto a = parse_ip(s.substr(1, close - 1));
    const auto port = parse_port(s.substr(close + 2));
    if (!a || !a->is_v6() || !port) return std::nullopt;
    return ip::udp::endpoint(*a, *port);
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = parse_ip(s.substr(0, colon));
  const auto port = parse_port(s.substr(colon + 1));
  if (!a || !a->is_v4() || !port) return std::nullopt;
  return ip::udp::endpoint(*a, *port);
}

}  // namespace quillory::util
