// Reads arbitrary payloads with the frame decoder. Whatever decodes must
// frame back (binary or JSON) to a payload that decodes to the same message;
// a binary frame must come back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/media.h"

namespace service = quillory_core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto m = service::dec(payload);
  if (!m) return 0;
  const service::Frame frame = service::into_frame(*m);
  auto again = service::dec(frame);
  if (!again || !(*again == *m)) std::abort();
  const bool binary = size >= service::media::kServiceFrameHeader &&
                      (data[0] == service::media::kTermDataKind || data[0] == service::media::kFwdDataKind);
  if (binary && !std::equal(frame.begin(), frame.end(), payload.begin(), payload.end())) std::abort();
  return 0;
}
