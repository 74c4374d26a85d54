#pragma once

// `DeviceId`: the nine-digit device number the relay assigns. Parsed from what
// users type (digits with any separators), shown in three groups of three,
// stored and logged as plain decimal.
//
//   auto id = DeviceId::parse("123 456-789");   // 123456789
//   id->grouped();                              // "123 456 789"
//   id->to_string();                            // "123456789"
//
// Thread-safety: a plain value.

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quillory_proto {

class DeviceId {
 public:
  static constexpr uint32_t kMin = 100'000'000;  // nine digits, no leading zero
  static constexpr uint32_t kMax = 999'999'999;

  // The id for `value`, or none when it is not nine digits.
  static std::optional<DeviceId> create(uint32_t value);
  // Takes the ASCII digits of `text` in order and skips every other byte;
  // none when the number overflows 32 bits or is not nine digits.
  static std::optional<DeviceId> parse(std::string_view text);

  uint32_t value() const { return value_; }
  // "123 456 789"; the second and third groups zero-padded.
  std::string grouped() const;
  // Plain decimal.
  std::string to_string() const { return std::to_string(value_); }

  auto operator<=>(const DeviceId&) const = default;

 private:
  explicit DeviceId(uint32_t v) : value_(v) {}
  uint32_t value_;
};

inline std::ostream& operator<<(std::ostream& os, const DeviceId& id) { return os << id.value(); }

// The grouped form of any u32: grouped for a valid id, plain decimal otherwise.
std::string grouped(uint32_t value);

}  // namespace quillory_proto
