// Router answers are outside input: SSDP answers, HTTP answers (chunked or
// not), device descriptions and control URLs. Run with inputs up to the
// answer cap (testdata/fuzz/quillory_core_portmap_upnp_fuzzer.options), where
// a slow description scan shows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/portmap/upnp.h"

namespace upnp = quillory_core::portmap::upnp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > upnp::kMaxAnswer) return 0;  // http() refuses a larger answer
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const boost::asio::ip::udp::endpoint sender(boost::asio::ip::make_address_v4("192.168.1.1"), 1900);
  (void)upnp::ssdp_location(text, sender);
  (void)upnp::HttpUrl::parse(text);
  (void)upnp::dechunk(text);
  if (auto answer = upnp::parse_http(text)) {
    const upnp::HttpUrl url{boost::asio::ip::make_address_v4("192.168.1.1"), 5000, "/desc/root.xml"};
    (void)upnp::parse_description(answer->body, url);
    (void)upnp::elements(answer->body, "errorCode");
  }
  (void)upnp::parse_description(text, upnp::HttpUrl{});
  return 0;
}
