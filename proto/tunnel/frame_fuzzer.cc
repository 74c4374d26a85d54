// Arbitrary messages into the frame decoder: whatever decodes must encode back
// to exactly the message (frames have no slack), and nothing else may crash.

#include <cstdlib>
#include <cstring>

#include "proto/tunnel/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillory_proto::tunnel;
  auto f = Frame::decode(std::span<const uint8_t>(data, size));
  if (!f) return 0;
  const auto again = f->encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
