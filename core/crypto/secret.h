#pragma once

// Byte values that must not outlive their use: keys, scalars, shared secrets.
// A SecretBytes zeroes its storage when it is destroyed or overwritten, has no
// stream or format operator, and compares only in constant time.
//
//   crypto::SecretBytes<32> key;
//   crypto::random_bytes(key.span());
//   if (crypto::ct_equal(tag, expected)) { … }
//
// Thread-safety: plain values; the free functions may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quillory_core::crypto {

// Zeroes `bytes` in a way the compiler may not elide.
void secure_zero(std::span<std::uint8_t> bytes);

// True when `a` and `b` have the same length and contents. The time taken
// depends only on the lengths, never on where the contents differ.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// True when every byte of `bytes` is zero; constant time over all bytes.
bool ct_is_zero(std::span<const std::uint8_t> bytes);

// Fills `out` from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> from) { std::memcpy(bytes_.data(), from.data(), N); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) std::memcpy(bytes_.data(), other.bytes_.data(), N);
    return *this;
  }
  ~SecretBytes() { secure_zero(bytes_); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

  // Constant-time comparison; there is deliberately no operator==.
  bool ct_equals(const SecretBytes& other) const { return ct_equal(bytes_, other.bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace quillory_core::crypto
