#include "proto/device_id.h"

#include <cstdio>

namespace quillory_proto {

std::optional<DeviceId> DeviceId::create(uint32_t value) {
  if (value < kMin || value > kMax) return std::nullopt;
  return DeviceId(value);
}

std::optional<DeviceId> DeviceId::parse(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (__builtin_mul_overflow(v, 10u, &v)) return std::nullopt;
    if (__builtin_add_overflow(v, static_cast<uint32_t>(c - '0'), &v)) return std::nullopt;
  }
  return create(v);
}

std::string DeviceId::grouped() const { return quillory_proto::grouped(value_); }

std::string grouped(uint32_t value) {
  if (value < DeviceId::kMin || value > DeviceId::kMax) return std::to_string(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u %03u %03u", value / 1'000'000, (value / 1000) % 1000, value % 1000);
  return buf;
}

}  // namespace quillory_proto
