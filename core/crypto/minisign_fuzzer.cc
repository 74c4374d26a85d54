// Signature files come with downloads: read any text as one and check it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = quillory_core::crypto::minisign;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)minisign::read_public_key(text);
  auto sig = minisign::read_signature(text);
  // A key that signed nothing here: no input may pass as its signature.
  if (sig && minisign::verify(minisign::PublicKey{.key_id = sig->key_id}, *sig, {data, size})) __builtin_trap();
  return 0;
}
