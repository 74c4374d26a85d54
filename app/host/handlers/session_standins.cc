#include "app/host/handlers/session_standins.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

namespace quillory::host::handlers::session_standins {

namespace {

struct Noted {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};
Noted& noted() {
  static Noted n;
  return n;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

void note_text(const std::string& text) {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.text = text;
}

std::optional<std::string> noted_text() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  return n.text;
}

void audit_host_privacy(std::uint64_t, bool) {}

std::optional<std::string> data_url(std::span<const std::uint8_t> image) {
  if (image.empty()) return std::nullopt;
  std::string_view type = "image/png";
  if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) type = "image/jpeg";
  if (image.size() >= 12 && std::memcmp(image.data(), "RIFF", 4) == 0 &&
      std::memcmp(image.data() + 8, "WEBP", 4) == 0)
    type = "image/webp";
  if (image.size() >= 4 && std::memcmp(image.data(), "GIF8", 4) == 0) type = "image/gif";
  return "data:" + std::string(type) + ";base64," + base64(image);
}

void note_press() {}

}  // namespace quillory::host::handlers::session_standins
