// Feeds arbitrary datagrams to every decoder of outside input. The encoding is
// canonical, so whatever decodes must re-encode to exactly the bytes it was
// read from (the rest of the datagram is ignored trailing data).

#include <cstdlib>
#include <cstring>

#include "proto/device_id.h"
#include "proto/messages.h"
#include "proto/v6.h"

namespace {

void check_canonical(const std::vector<uint8_t>& again, const uint8_t* data, size_t size) {
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillory_proto;
  const ByteView in(data, size);
  if (auto f = decode_relay_frame(in)) check_canonical(encode(*f), data, size);
  if (auto m = decode_peer_msg(in)) check_canonical(encode(*m), data, size);
  if (auto c = decode_client_msg(in)) check_canonical(encode(*c), data, size);
  if (auto t = v6::direct_tail(in); t && t->message.size() > v6::kMaxMessage) std::abort();
  if (auto t = v6::relay_tail(in); t && t->message.size() > v6::kMaxMessage) std::abort();
  if (auto id = DeviceId::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (!DeviceId::parse(id->grouped()) || DeviceId::parse(id->grouped())->value() != id->value()) std::abort();
  }
  return 0;
}
