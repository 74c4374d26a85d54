#pragma once

// The binary encoding of every relay and peer datagram: fixed-width
// little-endian integers, u32 variant tags, u64 length prefixes, one-byte
// option flags and booleans, no names, no padding. Plus the fixed-offset
// big- and little-endian helpers (end of this file) for every other format of
// the tree: handshake blob ports, service and FEC frames, tunnel frames,
// gateway answers, nonces.
//
// Encoding is two passes over the same field code: a Counter measures the exact
// size, then a Writer fills a buffer allocated once at that size.
//
//   template <class W> void put(W& w, const Heartbeat& m) { w.tag(1); w.u32(m.id); w.fixed(m.token); }
//   std::vector<uint8_t> out = wire::encode_with([&](auto& w) { put(w, msg); });
//
// Decoding reads through a Reader that latches the first error: after a failed
// read every further read returns zero or an empty view and the error stays.
// Length prefixes are checked against the bytes left before anything is
// allocated or viewed, so a hostile length costs nothing. Bytes after a
// complete message are ignored.
//
//   wire::Reader r(datagram);
//   uint32_t id = r.u32();
//   auto token = r.fixed<16>();
//   if (!r.ok()) return std::unexpected(*r.error());
//
// Thread-safety: none needed; every object is used by one thread at a time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quillory_proto::wire {

using ByteView = std::span<const uint8_t>;

// Why a datagram failed to decode. The texts are for tests and debug logs;
// undecodable input is dropped without telling the sender anything.
enum class DecodeError : uint8_t {
  Truncated,  // ended before a field was complete, or a length ran past the end
  BadTag,     // variant tag or option flag out of range
  BadBool,    // a bool byte other than 0 or 1
  BadUtf8,    // a text that is not UTF-8
};

std::string_view error_text(DecodeError e);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF): text::is_valid_utf8 on the bytes.
bool is_utf8(ByteView bytes);

// Measures the encoded size of the fields written to it.
class Counter {
 public:
  void u8(uint8_t) { size_ += 1; }
  void u16(uint16_t) { size_ += 2; }
  void u32(uint32_t) { size_ += 4; }
  void u64(uint64_t) { size_ += 8; }
  void boolean(bool) { size_ += 1; }
  void flag(bool) { size_ += 1; }
  void tag(uint32_t) { size_ += 4; }
  void fixed(ByteView b) { size_ += b.size(); }
  void bytes(ByteView b) { size_ += 8 + b.size(); }
  void text(std::string_view t) { size_ += 8 + t.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes fields into a caller-sized buffer. Writing past its end is a
// programming error (the size comes from a Counter) and throws std::logic_error.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}

  void u8(uint8_t v) { put_le(v, 1); }
  void u16(uint16_t v) { put_le(v, 2); }
  void u32(uint32_t v) { put_le(v, 4); }
  void u64(uint64_t v) { put_le(v, 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Presence flag of an optional value; the value follows when `present`.
  void flag(bool present) { u8(present ? 1 : 0); }
  void tag(uint32_t v) { u32(v); }
  void fixed(ByteView b);
  void bytes(ByteView b) {
    u64(b.size());
    fixed(b);
  }
  void text(std::string_view t) { bytes(ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size())); }

  std::size_t written() const { return pos_; }

 private:
  void put_le(uint64_t v, std::size_t n);
  void need(std::size_t n) const;

  std::span<uint8_t> out_;
  std::size_t pos_ = 0;
};

// Runs `fields` once with a Counter and once with a Writer into a vector
// allocated at exactly the counted size.
template <class Fields>
std::vector<uint8_t> encode_with(Fields&& fields) {
  Counter c;
  fields(c);
  std::vector<uint8_t> out(c.size());
  Writer w(out);
  fields(w);
  if (w.written() != out.size()) throw std::logic_error("protocol messages are always serializable");
  return out;
}

// Runs `fields` with a Writer into an array of exactly N bytes; a different
// size is a programming error.
template <std::size_t N, class Fields>
std::array<uint8_t, N> encode_fixed_with(Fields&& fields) {
  std::array<uint8_t, N> out{};
  Writer w(out);
  fields(w);
  if (w.written() != N) throw std::logic_error("fixed peer wire size changed");
  return out;
}

// Reads fields from a datagram, latching the first error (see the header comment).
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  uint8_t u8() { return static_cast<uint8_t>(get_le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(get_le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get_le(4)); }
  uint64_t u64() { return get_le(8); }
  // A bool byte; anything but 0 or 1 fails with BadBool.
  bool boolean();
  // An option's presence flag; anything but 0 or 1 fails with BadTag.
  bool flag();
  // A u32 variant tag; `count` or more fails with BadTag (and returns `count`).
  uint32_t tag(uint32_t count);

  template <std::size_t N>
  std::array<uint8_t, N> fixed() {
    std::array<uint8_t, N> out{};
    ByteView b = take(N);
    if (!b.empty()) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  // A length-prefixed byte string, viewed in place.
  ByteView bytes();
  // A length-prefixed UTF-8 text, viewed in place; invalid UTF-8 fails with BadUtf8.
  std::string_view text();

  bool ok() const { return !error_.has_value(); }
  std::optional<DecodeError> error() const { return error_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  // Marks the read as failed (first error wins).
  void fail(DecodeError e) {
    if (!error_) error_ = e;
  }

 private:
  uint64_t get_le(std::size_t n);
  // The next n bytes, or an empty view after failing with Truncated.
  ByteView take(std::size_t n);

  ByteView in_;
  std::size_t pos_ = 0;
  std::optional<DecodeError> error_;
};

// Fixed-offset helpers for layouts that are not read field by field (packet
// headers, nonces, handshake blobs). The caller guarantees the bytes are
// there; nothing is checked. With the Writer and Reader above they are the
// byte-order code of every target that links proto (the renderer links only
// base): a format that needs another width or order gets its helper here.
//
//   wire::put_be16(&packet[2], seq);          // bytes 2-3, high byte first
//   uint32_t ts = wire::get_be32(&packet[4]);
//   wire::append_be32(frame, id);             // four bytes pushed onto a vector

// Big-endian (network order): the most significant byte first.
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t get_be64(const uint8_t* p) {
  return (uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}

// The big-endian bytes of `v` appended to `out`, for frames built front to back.
inline void append_be16(std::vector<uint8_t>& out, uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  put_be16(out.data() + at, v);
}
inline void append_be32(std::vector<uint8_t>& out, uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_be32(out.data() + at, v);
}

// Little-endian: the least significant byte first (the order of the Writer
// and Reader above, for fixed offsets outside a message).
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t get_le64(const uint8_t* p) { return uint64_t{get_le32(p)} | (uint64_t{get_le32(p + 4)} << 32); }

}  // namespace quillory_proto::wire
