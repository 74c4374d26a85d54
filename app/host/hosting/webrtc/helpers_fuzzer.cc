// Feeds arbitrary bytes to the readers of what a browser and a STUN server
// send: the offer's lines and codecs, the STUN entries and the STUN answer
// (the RTP reader has its own target beside it). The results must stay
// inside their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "app/host/hosting/webrtc/webrtc.h"

namespace webrtc = quillory::host::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)webrtc::media_lines(text);
  (void)webrtc::choose_lines(text);
  if (webrtc::without_mdns_candidates(text).size() > size) std::abort();
  const std::string entry(text);
  const boost::asio::ip::address allowed = boost::asio::ip::make_address_v4("127.0.0.1");
  if (webrtc::allowed_stun(std::span(&entry, 1), std::span(&allowed, 1)).size() > 1) std::abort();
  webrtc::TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  (void)webrtc::binding_answer(bytes, id);
  return 0;
}
